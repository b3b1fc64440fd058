// SQLite helpers shared by the store's sources, and the record of whether a
// store's memory still equals its file. Internal to the store.
#pragma once

#include "quorvel/vector_store.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <sys/types.h>

#include <sqlite3.h>

namespace quorvel {

namespace store_internal {

// Grows a vector's capacity geometrically so that one push_back cannot throw.
template <typename T>
void make_room_for_one(std::vector<T>& v) {
    if (v.size() == v.capacity()) v.reserve(std::max<std::size_t>(16, v.capacity() * 2));
}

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

}  // namespace store_internal

// Whether the store's memory still equals its file. `lists` is held
// exclusively by insert_chunk and clear_index for their whole run, and shared
// by the searches of other threads; the fields below change only under it.
// Readers use the connection (for data_version) one at a time under `conn`.
struct VectorStore::Currency {
    mutable std::shared_mutex lists;
    mutable std::mutex conn;
    // A file path, not ":memory:" or a URI, with the identity of its file.
    bool watchable = false;
    dev_t device = 0;
    ino_t inode = 0;
    // data_version of the store's own connection when memory last equalled
    // the file; it changes with every commit of another connection. -1: unknown.
    std::int64_t baseline = -1;
    // Memory in ascending id order, as a load gives it.
    bool in_id_order = true;
    // False once rows were committed that memory could not take.
    bool matches_file = true;
    // Pages in the write-ahead log after the last commit through the store's
    // connection (its commit hook writes it).
    std::atomic<int> log_pages{0};
};

}  // namespace quorvel
