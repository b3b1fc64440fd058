// libFuzzer target: the ID3v2 tag reader must accept any bytes without
// crashing, and give valid UTF-8 texts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ingest/id3.h"
#include "quorvel/text_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto frames = quorvel::ingest::parse_id3_tag(input);
    if (frames) {
        for (const auto& f : *frames) {
            if (!quorvel::is_valid_utf8(f.text) || !quorvel::is_valid_utf8(f.description)) __builtin_trap();
        }
    }
    return 0;
}
