// Helpers of the store's tests: a plain second connection on the index file,
// chunks to insert, and small checks.
#pragma once

#include "testing/scratch_dir.h"
#include "quorvel/vector_store.h"
#include "store/vector_list.h"
#include "store/store_testing.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

namespace quorvel::store {

namespace fs = std::filesystem;
using TempDir = quorvel::testing::ScratchDir;

// A second, plain connection on the same file, for setting up and inspecting rows.
class RawDb {
public:
    // Opens the file as a second connection. An open failure is only recorded, so the test goes on
    // with whatever handle SQLite returned. The busy timeout lets its statements wait up to five
    // seconds for the store's connection instead of failing at once with SQLITE_BUSY.
    explicit RawDb(const fs::path& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(db_);
        sqlite3_busy_timeout(db_, 5000);
    }
    ~RawDb() { sqlite3_close(db_); }
    // A failing statement is recorded as a non-fatal test failure naming the SQL, and the test
    // continues.
    void exec(const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << (err ? err : "?");
        }
        sqlite3_free(err);
    }
    // Gives the first column of the first row. When preparing fails or no row comes back, it
    // records a failure and returns -1, which is indistinguishable from a stored -1.
    std::int64_t integer(const std::string& sql) {
        sqlite3_stmt* s = nullptr;
        std::int64_t v = -1;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW) {
            v = sqlite3_column_int64(s, 0);
        } else {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
        }
        sqlite3_finalize(s);
        return v;
    }
    std::string text(const std::string& sql) {
        sqlite3_stmt* s = nullptr;
        std::string v;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW) {
            // Read as a blob so that every byte, embedded zeros included, is kept; the length
            // comes from sqlite3_column_bytes, called after the blob as SQLite requires.
            const void* p = sqlite3_column_blob(s, 0);
            v.assign(static_cast<const char*>(p), sqlite3_column_bytes(s, 0));
        } else {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
        }
        sqlite3_finalize(s);
        return v;
    }

private:
    sqlite3* db_ = nullptr;
};

// The whole file as raw bytes; empty when it cannot be opened.
inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline Chunk make_chunk(int n, std::string source_type = "text") {
    Chunk c;
    c.id = 999;  // ignored by insert_chunk
    c.source_type = std::move(source_type);
    c.file_path = "docs/file" + std::to_string(n) + ".txt";
    c.chunk_index = n;
    c.content = "内容 " + std::to_string(n);
    c.ingested_at = "1700000000";
    return c;
}

// Returns a value, so it cannot use ASSERT; it records the error and throws so that the test stops
// instead of using a failed store.
inline VectorStore open_ok(const std::string& path) {
    auto store = open_vector_store(path);
    EXPECT_TRUE(store.ok()) << store.error();
    if (!store.ok()) throw std::runtime_error(store.error());
    return std::move(store).value();
}

// ASSERT_TRUE here returns only from this helper; the calling test continues unless it checks
// HasFatalFailure.
inline void insert_ok(VectorStore& store, Chunk chunk, std::vector<float> v) {
    Status s = insert_chunk(store, std::move(chunk), std::move(v));
    ASSERT_TRUE(s.ok()) << s.error();
}

inline std::vector<std::int64_t> ids(const VectorStore& store) {
    std::vector<std::int64_t> out;
    for (const Chunk& c : store.chunks()) out.push_back(c.id);
    return out;
}

// Compares bit patterns: 0.0 and -0.0 differ, and two identical NaNs are equal, unlike with ==.
inline bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace quorvel::store
