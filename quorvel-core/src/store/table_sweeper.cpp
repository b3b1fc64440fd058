// The renamed tables of a clear: made in one transaction, removed afterwards
// a few rows at a time.
#include "store/table_sweeper.h"

#include "store/sqlite_helpers.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace quorvel {

using namespace store;

namespace {

constexpr char kClearedTables[] =
    "SELECT name FROM sqlite_schema WHERE type = 'table'"
    " AND (name GLOB 'cleared_embeddings_[0-9]*' OR name GLOB 'cleared_chunks_[0-9]*')";

// Vectors before chunks, so that no foreign key points into a table whose
// rows are deleted.
constexpr char kNextClearedTable[] =
    "SELECT name FROM sqlite_schema WHERE type = 'table'"
    " AND (name GLOB 'cleared_embeddings_[0-9]*' OR name GLOB 'cleared_chunks_[0-9]*')"
    " ORDER BY name GLOB 'cleared_chunks_*', name LIMIT 1";

// A step deletes rows in groups of this many until it has run this long,
// then commits: a writer of the store waits at most about that long.
constexpr int kRowsPerDelete = 64;
constexpr std::chrono::milliseconds kStepTime{3};
// The pause between two steps, in which the store's writers take the connection.
constexpr std::chrono::milliseconds kPause{2};
// After a busy file, the wait before the next try.
constexpr std::chrono::milliseconds kRetry{500};
// The write-ahead log's length (pages) past which the sweeper checkpoints
// between two steps, as the insertion loop does.
constexpr int kCheckpointPages = 500;
// The store's own busy timeout, restored after every step.
constexpr int kBusyTimeoutMs = 5000;

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

}  // namespace

namespace store {

Status swap_in_empty_tables(sqlite3* db, const char* create_tables) {
    std::string error;
    if (!exec(db, "PRAGMA foreign_keys=ON; BEGIN IMMEDIATE", &error)) return Error{error};
    TransactionGuard guard{db};

    // The number of this clear: one past that of any renamed table still there.
    long long largest = 0;
    {
        Statement names;
        if (prepare(db, kClearedTables, names) != SQLITE_OK) return Error{db_error(db)};
        int rc;
        while ((rc = sqlite3_step(names.stmt)) == SQLITE_ROW) {
            const char* name = reinterpret_cast<const char*>(sqlite3_column_text(names.stmt, 0));
            const char* digits = name ? std::strrchr(name, '_') : nullptr;
            if (digits) largest = std::max(largest, std::atoll(digits + 1));
        }
        if (rc != SQLITE_DONE) return Error{db_error(db)};
    }
    // The vectors' table first: renaming `chunks` then rewrites its foreign
    // key to follow, so the renamed pair stays apart from the new one.
    const std::string swap = fmt::format(
        "ALTER TABLE embeddings RENAME TO cleared_embeddings_{0};"
        " ALTER TABLE chunks RENAME TO cleared_chunks_{0}; {1}; COMMIT",
        largest + 1, create_tables);
    if (!exec(db, swap.c_str(), &error)) return Error{error};
    return ok_status();
}

}  // namespace store

namespace {

// The file the store's connection is on; empty for a private database.
std::string file_of(const VectorStore::Impl& store) {
    MutexLock<Mutex> using_conn(store.conn);
    const char* file = sqlite3_db_filename(store.connection(), "main");
    return std::string(file ? file : "");
}

}  // namespace

TableSweeper::TableSweeper(VectorStore::Impl& store) : store_(store), path_(file_of(store)) {}

TableSweeper::~TableSweeper() {
    {
        MutexLock<Mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void TableSweeper::start_on(VectorStore::Impl& store, std::vector<Chunk> chunks, VectorList vectors) noexcept {
    try {
        if (!store.sweeper) store.sweeper = std::make_unique<TableSweeper>(store);
        store.sweeper->start(std::move(chunks), std::move(vectors));
    } catch (const std::exception&) {
    }
}

void TableSweeper::start(std::vector<Chunk> chunks, VectorList vectors) {
    MutexLock<Mutex> lock(mutex_);
    if (!chunks.empty() || !vectors.empty()) dropped_.push_back(Dropped{std::move(chunks), std::move(vectors)});
    if (running_) {
        again_ = true;
        return;
    }
    // An ended thread has nothing left to do but return.
    if (thread_.joinable()) thread_.join();
    running_ = true;
    again_ = false;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (...) {
        running_ = false;
        throw;
    }
}

void TableSweeper::wait_idle() {
    MutexLock<Mutex> lock(mutex_);
    changed_.wait(mutex_, [this]() REQUIRES(mutex_) { return !running_; });
}

void TableSweeper::free_dropped_lists() {
    std::vector<Dropped> freeing;
    {
        MutexLock<Mutex> lock(mutex_);
        freeing.swap(dropped_);
    }
}

void TableSweeper::run() {
    while (sweep_once()) {
    }
    MutexLock<Mutex> lock(mutex_);
    running_ = false;
    changed_.notify_all();
}

bool TableSweeper::sweep_once() {
    free_dropped_lists();
    const Step done = step();
    bool checkpoint = false;
    {
        MutexLock<Mutex> lock(mutex_);
        if (stop_) return false;
        // A failing file (full disk, I/O error) keeps its renamed tables for
        // the next clear or start.
        if (done == Step::failed) return false;
        if (done == Step::done) {
            if (!again_ && dropped_.empty()) return false;
            again_ = false;
            return true;
        }
        checkpoint = done == Step::progress && store_.log_pages.load(std::memory_order_relaxed) >= kCheckpointPages &&
                     !path_.empty();
    }
    // Should it fail, SQLite's own checkpoint within a later commit still
    // keeps the log short.
    if (checkpoint) (void)checkpoint_index(path_);
    MutexLock<Mutex> lock(mutex_);
    changed_.wait_for(mutex_, done == Step::busy ? kRetry : kPause, [this]() REQUIRES(mutex_) { return stop_; });
    return !stop_;
}

TableSweeper::Step TableSweeper::step() {
    MutexLock<Mutex> using_conn(store_.conn);
    sqlite3* const db = store_.connection();
    // A file another process is writing is left for the next try rather
    // than waited for with the connection's lock held.
    sqlite3_busy_timeout(db, 0);
    struct RestoreTimeout {
        sqlite3* db;
        ~RestoreTimeout() { sqlite3_busy_timeout(db, kBusyTimeoutMs); }
    } restore{db};

    std::string table;
    {
        Statement next;
        if (prepare(db, kNextClearedTable, next) != SQLITE_OK) return Step::failed;
        const int rc = sqlite3_step(next.stmt);
        if (rc == SQLITE_DONE) return Step::done;
        if (rc != SQLITE_ROW) return (rc & 0xff) == SQLITE_BUSY ? Step::busy : Step::failed;
        table = reinterpret_cast<const char*>(sqlite3_column_text(next.stmt, 0));
    }
    // Rows go in small deletes within one transaction, until the step has
    // taken its time: as many rows as the machine and the rows' size allow.
    const std::string remove = fmt::format("DELETE FROM {0} WHERE rowid IN (SELECT rowid FROM {0} LIMIT {1})",
                                           quoted(table), kRowsPerDelete);
    const auto failure = [db] { return (sqlite3_errcode(db) & 0xff) == SQLITE_BUSY ? Step::busy : Step::failed; };
    if (!exec(db, "BEGIN IMMEDIATE", nullptr)) return failure();
    TransactionGuard guard{db};
    const auto step_end = std::chrono::steady_clock::now() + kStepTime;
    bool emptied = false;
    do {
        if (!exec(db, remove.c_str(), nullptr)) return failure();
        emptied = sqlite3_changes(db) == 0;
    } while (!emptied && std::chrono::steady_clock::now() < step_end);
    if (emptied) {
        const std::string drop = "DROP TABLE " + quoted(table);
        if (!exec(db, drop.c_str(), nullptr)) return failure();
    }
    if (!exec(db, "COMMIT", nullptr)) return failure();
    return Step::progress;
}

}  // namespace quorvel
