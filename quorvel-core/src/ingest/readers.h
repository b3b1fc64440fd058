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

// The whole file as bytes. On failure the error message is the system's own
// text only ("No such file or directory"); the caller wraps it.
Result<std::string> read_whole_file(const std::filesystem::path& path);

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
