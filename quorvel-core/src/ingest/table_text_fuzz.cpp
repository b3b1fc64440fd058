// libFuzzer target: the CSV, SQL dump and subtitle texts must accept any
// valid UTF-8 text without crashing, and give valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ingest/media.h"
#include "ingest/spreadsheet.h"
#include "ingest/sqlite_dump.h"
#include "quorvel/text_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    if (!quorvel::is_valid_utf8(input)) return 0;
    auto csv = quorvel::ingest::csv_text(input);
    if (csv && !quorvel::is_valid_utf8(*csv)) __builtin_trap();
    if (!quorvel::is_valid_utf8(quorvel::ingest::sql_dump_text(input))) __builtin_trap();
    if (!quorvel::is_valid_utf8(quorvel::ingest::subtitle_text(input))) __builtin_trap();
    return 0;
}
