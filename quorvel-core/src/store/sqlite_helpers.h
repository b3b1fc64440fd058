// SQLite helpers shared by the store's sources. Internal to the store.
#pragma once

#include <cstdint>
#include <string>

#include <sqlite3.h>

namespace quorvel {

namespace store {

struct Statement {
    sqlite3_stmt* stmt = nullptr;
    Statement() = default;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { sqlite3_finalize(stmt); }
};

inline std::string db_error(sqlite3* db) { return sqlite3_errmsg(db); }

inline int prepare(sqlite3* db, const char* sql, Statement& out) {
    return sqlite3_prepare_v2(db, sql, -1, &out.stmt, nullptr);
}

// Resets a kept statement and drops its bindings (which point into the
// caller's texts) when the use ends.
struct StatementUse {
    sqlite3_stmt* stmt;
    ~StatementUse() {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    }
};

inline bool exec(sqlite3* db, const char* sql, std::string* error) {
    char* message = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return true;
    if (error) *error = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return false;
}

// The connection's data_version: it changes whenever another connection (of
// this process or another) has committed to the file since the last reading.
inline std::int64_t data_version(sqlite3* db) {
    Statement pragma;
    if (prepare(db, "PRAGMA data_version", pragma) != SQLITE_OK) return -1;
    if (sqlite3_step(pragma.stmt) != SQLITE_ROW) return -1;
    return sqlite3_column_int64(pragma.stmt, 0);
}

// Rolls back a transaction still open on the connection when it goes out of scope.
struct TransactionGuard {
    sqlite3* db;
    ~TransactionGuard() {
        if (sqlite3_get_autocommit(db) == 0) exec(db, "ROLLBACK", nullptr);
    }
};

}  // namespace store

}  // namespace quorvel
