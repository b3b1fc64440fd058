// SQL dump files (extension "sql"): the table names of CREATE TABLE lines and
// the value lists of INSERT INTO lines, as text cut into windows.
//
// The dump is read line by line; no statement is followed across lines and
// quoting is not understood. A CREATE TABLE line (keyword in any case) gives
// "## Table: {name}\n", the first word after the keyword with backquotes and
// then double quotes stripped from its ends. An INSERT INTO line gives the
// text between the first "(" and the last ")" after its first VALUES, with
// NULL written "[NULL]" and \' written ', and a line break. Blank lines and
// lines that open a comment ("--", "/*") are skipped.
//
// Errors: "SQL dump file not found: {path}"; "Failed to read SQL dump file:
// {cause}" when the file cannot be read, is larger than kFileTextBudget
// ("file too large: ...") or is not valid UTF-8, or when its text exceeds
// the budget. A dump with no
// such lines gives no chunks and no error.
// Any thread may call it; it keeps no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/chunk.h"
#include "quorvel/result.h"

namespace quorvel::ingest {

// Chunks with source kind "sqlite_dump", numbered from 0.
Result<std::vector<Chunk>> parse_sql_dump(const std::filesystem::path& path,
                                          std::uint64_t chunk_size, std::uint64_t chunk_overlap);

// The text that the dump's lines give, before trimming and cutting. `dump`
// must be valid UTF-8.
std::string sql_dump_text(std::string_view dump);

}  // namespace quorvel::ingest
