#include "ingest/sqlite_db.h"

#include <sys/stat.h>

#include <algorithm>

#include <sqlite3.h>

#include <fmt/format.h>

#include "ingest/readers.h"
#include "quorvel/text_util.h"

namespace quorvel::ingest {

namespace {

constexpr int kBusyTimeoutMs = 5000;

struct Connection {
    sqlite3* db = nullptr;
    ~Connection() { sqlite3_close_v2(db); }
};

struct Statement {
    sqlite3_stmt* stmt = nullptr;
    ~Statement() { sqlite3_finalize(stmt); }
};

std::string engine_error(sqlite3* db) { return sqlite3_errmsg(db); }

// A table name as an SQL identifier: in double quotes, inner quotes doubled.
std::string quoted_identifier(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

// Column `col` of the current row as UTF-8 text, or nothing when it is not.
bool column_text(sqlite3_stmt* stmt, int col, std::string& out) {
    const unsigned char* p = sqlite3_column_text(stmt, col);
    int n = sqlite3_column_bytes(stmt, col);
    std::string_view bytes = p == nullptr ? std::string_view() :
        std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
    if (!is_valid_utf8(bytes)) return false;
    out.assign(bytes);
    return true;
}

// Steps `stmt` through all rows, taking column `col` of each as UTF-8 text;
// rows for which `skip` says so are passed over. `what` is the message that a
// failing step or a non-text value gets.
Result<std::vector<std::string>> collect_texts(sqlite3* db, sqlite3_stmt* stmt, int col,
                                               std::string_view what,
                                               bool (*skip)(sqlite3_stmt*) = nullptr) {
    std::vector<std::string> texts;
    for (;;) {
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return fail("{}: {}", what, engine_error(db));
        if (skip != nullptr && skip(stmt)) continue;
        std::string text;
        if (sqlite3_column_type(stmt, col) != SQLITE_TEXT || !column_text(stmt, col, text)) {
            return fail("{}: column {} of a row is not UTF-8 text", what, col);
        }
        texts.push_back(std::move(text));
    }
    return texts;
}

Error over_budget() { return fail("Failed to collect rows: {}", text_budget_exceeded("the database's text")); }

// The bytes a row's text values will take in its line, with the separators.
std::uint64_t row_text_bytes(sqlite3_stmt* row, std::size_t columns) {
    const int present = std::min(sqlite3_column_count(row), static_cast<int>(columns));
    std::uint64_t bytes = 3 * columns;
    for (int col = 0; col < present; ++col) {
        if (sqlite3_column_type(row, col) == SQLITE_TEXT) bytes += static_cast<std::uint64_t>(sqlite3_column_bytes(row, col));
    }
    return bytes;
}

// Appends the table's text to `out`; `out` and the rows rendered so far are
// held to kFileTextBudget, each row counted before it is copied.
Status append_table(sqlite3* db, const std::string& table, std::string& out) {
    out += fmt::format("## Table: {}\n", table);
    const std::string ident = quoted_identifier(table);

    // table_xinfo rather than table_info: table_info leaves out generated
    // columns, which SELECT * returns, so every value after one would stand
    // under the wrong name and the last would vanish. Its hidden columns of
    // virtual tables (hidden = 1) are left out, as SELECT * leaves them out.
    Statement info;
    const std::string pragma = "PRAGMA table_xinfo(" + ident + ")";
    if (sqlite3_prepare_v2(db, pragma.c_str(), -1, &info.stmt, nullptr) != SQLITE_OK) {
        return fail("Failed to get table schema: {}", engine_error(db));
    }
    constexpr int kHiddenColumn = 6;
    Result<std::vector<std::string>> columns =
        collect_texts(db, info.stmt, 1, "Failed to collect columns", [](sqlite3_stmt* row) {
            return sqlite3_column_int(row, kHiddenColumn) == 1;
        });
    QUORVEL_RETURN_IF_ERROR(columns);
    if (!columns->empty()) {
        out += "Columns: ";
        for (std::size_t i = 0; i < columns->size(); ++i) {
            if (i > 0) out += " | ";
            out += (*columns)[i];
        }
        out += '\n';
    }

    Statement rows;
    const std::string select = "SELECT * FROM " + ident;
    if (sqlite3_prepare_v2(db, select.c_str(), -1, &rows.stmt, nullptr) != SQLITE_OK) {
        return fail("Failed to query table: {}", engine_error(db));
    }
    std::vector<std::string> lines;
    std::uint64_t used = out.size();
    for (;;) {
        int rc = sqlite3_step(rows.stmt);
        if (rc == SQLITE_DONE) break;
        // A value longer than the engine's length limit (the budget), such
        // as a generated column that renders gigabytes, stops the step.
        if (rc == SQLITE_TOOBIG) return over_budget();
        if (rc != SQLITE_ROW) return fail("Failed to collect rows: {}", engine_error(db));
        if (used + row_text_bytes(rows.stmt, columns->size()) > kFileTextBudget) return over_budget();
        lines.push_back(format_sqlite_row(rows.stmt, *columns));
        used += lines.back().size() + 1;
        if (used > kFileTextBudget) return over_budget();
    }
    for (const std::string& line : lines) {
        out += line;
        out += '\n';
    }
    out += '\n';
    return ok_status();
}

}  // namespace

std::string format_sqlite_row(sqlite3_stmt* row, const std::vector<std::string>& column_names) {
    const int present = sqlite3_column_count(row);
    std::string line;
    for (std::size_t i = 0; i < column_names.size(); ++i) {
        if (i > 0) line += " | ";
        const int col = static_cast<int>(i);
        std::string text;
        if (col >= present) {
            line += "NULL";
        } else if (sqlite3_column_type(row, col) == SQLITE_INTEGER) {
            line += fmt::format("{}", sqlite3_column_int64(row, col));
        } else if (sqlite3_column_type(row, col) == SQLITE_FLOAT) {
            // Prices and measurements keep their value: the shortest decimal
            // that reads back as the stored double.
            line += plain_decimal(sqlite3_column_double(row, col));
        } else if (sqlite3_column_type(row, col) == SQLITE_TEXT && column_text(row, col, text)) {
            line += text;
        } else {
            line += "NULL";
        }
    }
    return line;
}

Result<std::string> read_sqlite_database(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return fail("SQLite database file not found: {}", path_text(path));
    }
    // The engine would open a named pipe it may not write with a blocking
    // read-only open, waiting for a writer that never comes; pipes, sockets
    // and devices hold no database anyway.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        return fail("Failed to open SQLite database: not a regular file");
    }
    const std::string& name = path.native();
    if (name.find('\0') != std::string::npos) {
        return fail("Failed to open SQLite database: the path holds a NUL character");
    }
    if (!is_valid_utf8(name)) {
        return fail("Failed to open SQLite database: the path is not valid Unicode");
    }

    Connection conn;
    // No SQLITE_OPEN_CREATE: a file removed since the check above fails to
    // open instead of coming back as an empty database.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI;
    if (sqlite3_open_v2(name.c_str(), &conn.db, flags, nullptr) != SQLITE_OK) {
        std::string cause = conn.db != nullptr ? engine_error(conn.db) : "out of memory";
        return fail("Failed to open SQLite database: {}", cause);
    }
    sqlite3_busy_timeout(conn.db, kBusyTimeoutMs);
    sqlite3_limit(conn.db, SQLITE_LIMIT_LENGTH, static_cast<int>(kFileTextBudget));

    Statement tables;
    if (sqlite3_prepare_v2(conn.db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name",
                           -1, &tables.stmt, nullptr) != SQLITE_OK) {
        return fail("Failed to query tables: {}", engine_error(conn.db));
    }
    Result<std::vector<std::string>> names =
        collect_texts(conn.db, tables.stmt, 0, "Failed to collect table names");
    QUORVEL_RETURN_IF_ERROR(names);

    std::string out;
    for (const std::string& table : *names) {
        // Headings and column lines count too.
        if (out.size() > kFileTextBudget) return over_budget();
        QUORVEL_RETURN_IF_ERROR(append_table(conn.db, table, out));
    }
    return out;
}

}  // namespace quorvel::ingest
