// libFuzzer target: decode_text must accept any bytes without crashing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ingest/text.h"
#include "quorvel/text_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string out = quorvel::ingest::decode_text(input).value();
    if (!quorvel::is_valid_utf8(out)) __builtin_trap();
    return 0;
}
