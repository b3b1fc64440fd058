// SQLite database files (extensions "db", "sqlite", "sqlite3") as text.
//
// read_sqlite_database writes every table (type 'table' in sqlite_master, in
// ascending name order, the engine's own tables included) as
//   "## Table: {name}\n", "Columns: {c1} | {c2} ...\n" (when it has columns),
//   one line per row (format_sqlite_row), then "\n".
// The columns are those SELECT * returns (generated columns included, the
// hidden columns of virtual tables not), in table order. Rows come in the
// order the engine returns them. The file is opened read-write (file names in
// SQLite URI form are accepted, a missing file is never created) with a
// 5000 ms busy timeout, only read, and closed before the function returns.
//
// Errors, each ending with the engine's text: "SQLite database file not
// found: {path}" (checked before anything is opened, so nothing is created),
// "Failed to open SQLite database: {}" (also for a named pipe, socket or
// device, which is never opened), "Failed to query tables: {}",
// "Failed to collect table names: {}", "Failed to get table schema: {}",
// "Failed to collect columns: {}", "Failed to query table: {}",
// "Failed to collect rows: {}" (also for a value or a text beyond
// kFileTextBudget: "... the database's text exceeds the limit of 256 MiB").
// Any failure gives no text at all.
//
// Any thread may call these; each call has its own connection.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "quorvel/result.h"

struct sqlite3_stmt;

namespace quorvel::ingest {

Result<std::string> read_sqlite_database(const std::filesystem::path& path);

// The current row of `row` as one line (no line break): for each column name
// the value at its position, joined with " | ". Integers in decimal, REAL
// values in their shortest round-trip decimal form (plain_decimal: 3.5, 0.1,
// 2 for 2.0), UTF-8 text as it stands; BLOB, NULL, text that is not UTF-8
// and missing positions all read "NULL". Positions beyond the names are not
// shown.
std::string format_sqlite_row(sqlite3_stmt* row, const std::vector<std::string>& column_names);

}  // namespace quorvel::ingest
