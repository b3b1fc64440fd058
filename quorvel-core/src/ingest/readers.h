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

namespace quorvel::ingest {

// Source kind of a lower-case extension: "text", "pdf", "spreadsheet",
// "sqlite_dump", "sqlite", "audio", "image", "video", or "unknown".
std::string source_type_for_extension(std::string_view ext);


// What one file may give, so that a hostile or huge file is refused instead
// of exhausting memory or time: one budget for the text of any file,
// counted while the text is produced (a text or CSV file, an SQL dump: the
// file's size; a PDF: the bytes its content streams inflate to and the text
// its pages show; a SQLite file: each value and the rendered rows; a
// workbook: the text of all sheets and each part inflated from it).
inline constexpr std::uint64_t kFileTextBudget = std::uint64_t{256} << 20;
// Markdown and HTML files are parsed into a tree that takes many times the
// size of the file, at worst (measured: cmark about 190 times for runs of
// emphasis and link markers, gumbo about 90 times for runs of short
// elements) far more than the budget; the file sizes below keep the worst
// tree under 1.4 GB (measured at the caps: 0.9 and 0.7 GB). Neither parser
// may run out of memory: cmark ends the process when an allocation fails,
// gumbo writes through the null pointer.
inline constexpr std::uint64_t kMaxMarkdownBytes = std::uint64_t{4} << 20;
inline constexpr std::uint64_t kMaxHtmlBytes = std::uint64_t{16} << 20;

// The one wording of a refusal for text beyond the budget:
// "{what} exceeds the limit of 256 MiB".
std::string text_budget_exceeded(std::string_view what);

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

}  // namespace quorvel::ingest

// Readers of spreadsheets, SQL dumps, SQLite files, audio tags and video.
#include "ingest/media.h"
#include "ingest/spreadsheet.h"
#include "ingest/sqlite_db.h"
#include "ingest/sqlite_dump.h"
