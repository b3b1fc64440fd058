// libFuzzer target: a CSV file as the ingestion reads it, bytes through the
// text decoder, the record reader and the chunker. Any file gives chunks of
// valid UTF-8 or an error; each input is written to a scratch file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ingest/spreadsheet.h"
#include "quorvel/text_util.h"
#include "testing/scratch_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const quorvel::testing::ScratchDir dir;
    const auto path = dir.write("input.csv", std::string_view(reinterpret_cast<const char*>(data), size));
    // Small windows with an overlap, so that inputs of a few hundred bytes
    // already make several chunks.
    auto chunks = quorvel::ingest::read_spreadsheet(path, 64, 16);
    if (chunks) {
        for (const auto& c : *chunks) {
            if (!quorvel::is_valid_utf8(c.content) || c.content.empty()) __builtin_trap();
        }
    }
    return 0;
}
