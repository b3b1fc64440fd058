// Readers whose file kinds are recognised but not readable yet. Each fails
// with a message that says so, so that such a file is reported and skipped
// rather than silently giving nothing. A reader's real implementation takes
// the place of its entry here.
#include "ingestor/readers.h"

#include "quorvel/text_util.h"

namespace quorvel::ingestor {

namespace {

Error not_built(const std::filesystem::path& path, std::string_view kind) {
    return fail("Failed to read {}: the {} reader is not built yet", path_text(path), kind);
}

}  // namespace

Result<std::vector<Chunk>> read_spreadsheet(const std::filesystem::path& path, std::uint64_t,
                                            std::uint64_t) {
    return not_built(path, "spreadsheet");
}

Result<std::vector<Chunk>> parse_sql_dump(const std::filesystem::path& path, std::uint64_t,
                                          std::uint64_t) {
    return not_built(path, "SQL dump");
}

Result<std::string> read_sqlite_database(const std::filesystem::path& path) {
    return not_built(path, "SQLite database");
}

Result<std::string> read_audio_metadata(const std::filesystem::path& path) {
    return not_built(path, "audio tag");
}

Result<std::vector<Chunk>> read_video_info(const std::filesystem::path& path) {
    return not_built(path, "video");
}

}  // namespace quorvel::ingestor
