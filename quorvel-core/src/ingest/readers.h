// What the readers of the ingestion share, and the readers that the dispatch
// (ingest.cpp) calls. Readers run on the caller's thread and keep no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/chunk.h"
#include "quorvel/result.h"

namespace quorvel::ingestor {

// Upper bounds of what one file may give, so that a hostile or huge file is
// refused instead of exhausting memory. Plain text and CSV files are read
// whole up to 256 MiB; HTML and Markdown files up to 64 MiB, since their
// parsed tree takes 10 to 40 times the size of the file. A workbook's text
// (all sheets) and each XML part inflated from it are held to 256 MiB.
inline constexpr std::uint64_t kMaxPlainTextBytes = std::uint64_t{256} << 20;
inline constexpr std::uint64_t kMaxMarkupBytes = std::uint64_t{64} << 20;
inline constexpr std::uint64_t kMaxWorkbookTextBytes = std::uint64_t{256} << 20;
inline constexpr std::uint64_t kMaxWorkbookPartBytes = std::uint64_t{256} << 20;

// The whole file as bytes. On failure the error message is the system's own
// text only ("No such file or directory"), or "file too large: ..." for a
// file of more than `max_bytes`; the caller wraps it.
Result<std::string> read_whole_file(const std::filesystem::path& path,
                                    std::uint64_t max_bytes = std::uint64_t(-1));

// One Chunk per window, numbered from 0: id 0, the given source kind, the
// path's text, no page. The first form reads the clock once per chunk; the
// second stamps every chunk with `ingested_at`.
std::vector<Chunk> make_chunks(std::vector<std::string> windows, std::string_view source_type,
                               const std::filesystem::path& path);
std::vector<Chunk> make_chunks(std::vector<std::string> windows, std::string_view source_type,
                               const std::filesystem::path& path, const std::string& ingested_at);

// Audio tag text as exactly one chunk: untrimmed, uncut, chunk_index 0.
Chunk wrap_audio_text(std::string text, const std::filesystem::path& path);

// Always an error: "Image file not found: {}" when the path cannot be
// examined, otherwise "OCR processing not yet implemented for file: {}".
Result<std::vector<Chunk>> ingest_image(const std::filesystem::path& path);

}  // namespace quorvel::ingestor

// Readers of spreadsheets, SQL dumps, SQLite files, audio tags and video.
#include "ingest/media.h"
#include "ingest/spreadsheet.h"
#include "ingest/sqlite_db.h"
#include "ingest/sqlite_dump.h"
