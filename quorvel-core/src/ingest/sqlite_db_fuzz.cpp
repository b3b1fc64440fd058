// libFuzzer target: SQLite database files as the ingestion reads them. Each
// input is written as the only file of a fresh scratch folder, so that no
// journal or write-ahead log of an earlier input is found beside it; any file
// gives text (valid UTF-8) or an error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ingest/sqlite_db.h"
#include "quorvel/text_util.h"
#include "testing/scratch_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const quorvel::testing::ScratchDir dir;
    const auto path = dir.write("input.db", std::string_view(reinterpret_cast<const char*>(data), size));
    auto text = quorvel::ingest::read_sqlite_database(path);
    if (text && !quorvel::is_valid_utf8(*text)) __builtin_trap();
    return 0;
}
