// Ingestion of one file: picks a reader by the file's extension, extracts its
// text, cuts it into windows and returns them as Chunk records.
//
// Readers by extension: md, txt, htm, html (text documents); pdf; csv, xlsx,
// ods (spreadsheets); sql (SQL dumps); db, sqlite, sqlite3 (SQLite files);
// mp3, m4a, flac, ogg, wav (audio tags, one chunk per file); mp4, mkv, mov,
// avi (video, one chunk per file); jpg, jpeg, png, tif, tiff, webp (images:
// always refused, there is no character recognition). Any other extension
// gives no chunks and no error.
//
// Thread-safety: no shared state; any thread may call these, concurrently
// for different files. Failure: the first reader error, as one message, and
// no partial list.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/chunk.h"
#include "quorvel/result.h"

namespace quorvel {

// The file's chunks, numbered from 0 in window order, each with the reader's
// kind as source_type ("text", "pdf", "spreadsheet", "sqlite_dump", "sqlite",
// "audio" or "video"). `ext` is the extension as file_extension gives it for
// `path`; it is compared byte for byte (an upper-case extension is unknown
// and yields nothing). The path is not checked here; the readers report a
// missing or unreadable file.
Result<std::vector<Chunk>> ingest_file(const std::filesystem::path& path, std::string_view ext,
                                       std::uint64_t chunk_size, std::uint64_t chunk_overlap);

// Lower-case extension of the path's file name without the dot, or "" when
// there is none (README, .env, a path ending in ".."); "notes." gives "" too.
// "archive.tar.gz" gives "gz", "..hidden" gives "hidden".
std::string file_extension(const std::filesystem::path& path);

}  // namespace quorvel
