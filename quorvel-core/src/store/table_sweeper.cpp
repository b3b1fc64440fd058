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

using namespace store_internal;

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

namespace store_internal {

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

}  // namespace store_internal

VectorStore::Sweeper::Sweeper(sqlite3* db, std::mutex& conn, const std::atomic<int>& log_pages)
    : db_(db), conn_(conn), log_pages_(log_pages), path_([db] {
          const char* file = sqlite3_db_filename(db, "main");
          return std::string(file ? file : "");
      }()) {}

VectorStore::Sweeper::~Sweeper() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void VectorStore::Sweeper::start_on(VectorStore& store, std::vector<Chunk> chunks, VectorList vectors) noexcept {
    try {
        if (!store.sweeper_) {
            VectorStore::Currency& c = *store.currency_;
            store.sweeper_.reset(new Sweeper(store.conn_.get(), c.conn, c.log_pages));
        }
        store.sweeper_->start(std::move(chunks), std::move(vectors));
    } catch (const std::exception&) {
    }
}

void VectorStore::Sweeper::start(std::vector<Chunk> chunks, VectorList vectors) {
    std::lock_guard lock(mutex_);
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

void VectorStore::Sweeper::wait_idle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !running_; });
}

void VectorStore::Sweeper::free_dropped_lists() {
    std::vector<Dropped> freeing;
    {
        std::lock_guard lock(mutex_);
        freeing.swap(dropped_);
    }
}

void VectorStore::Sweeper::run() {
    for (;;) {
        free_dropped_lists();
        const Step done = step();
        std::unique_lock lock(mutex_);
        if (stop_) break;
        // A failing file (full disk, I/O error) keeps its renamed tables for
        // the next clear or start.
        if (done == Step::failed) break;
        if (done == Step::done) {
            if (again_ || !dropped_.empty()) {
                again_ = false;
                continue;
            }
            break;
        }
        if (done == Step::progress && log_pages_.load(std::memory_order_relaxed) >= kCheckpointPages &&
            !path_.empty()) {
            lock.unlock();
            // Should it fail, SQLite's own checkpoint within a later commit
            // still keeps the log short.
            (void)checkpoint_index(path_);
            lock.lock();
        }
        changed_.wait_for(lock, done == Step::busy ? kRetry : kPause, [this] { return stop_; });
        if (stop_) break;
    }
    std::lock_guard lock(mutex_);
    running_ = false;
    changed_.notify_all();
}

VectorStore::Sweeper::Step VectorStore::Sweeper::step() {
    std::lock_guard using_conn(conn_);
    // A file another process is writing is left for the next try rather
    // than waited for with the connection's lock held.
    sqlite3_busy_timeout(db_, 0);
    struct RestoreTimeout {
        sqlite3* db;
        ~RestoreTimeout() { sqlite3_busy_timeout(db, kBusyTimeoutMs); }
    } restore{db_};

    std::string table;
    {
        Statement next;
        if (prepare(db_, kNextClearedTable, next) != SQLITE_OK) return Step::failed;
        const int rc = sqlite3_step(next.stmt);
        if (rc == SQLITE_DONE) return Step::done;
        if (rc != SQLITE_ROW) return (rc & 0xff) == SQLITE_BUSY ? Step::busy : Step::failed;
        table = reinterpret_cast<const char*>(sqlite3_column_text(next.stmt, 0));
    }
    // Rows go in small deletes within one transaction, until the step has
    // taken its time: as many rows as the machine and the rows' size allow.
    const std::string remove = fmt::format("DELETE FROM {0} WHERE rowid IN (SELECT rowid FROM {0} LIMIT {1})",
                                           quoted(table), kRowsPerDelete);
    const auto failure = [this] { return (sqlite3_errcode(db_) & 0xff) == SQLITE_BUSY ? Step::busy : Step::failed; };
    if (!exec(db_, "BEGIN IMMEDIATE", nullptr)) return failure();
    TransactionGuard guard{db_};
    const auto step_end = std::chrono::steady_clock::now() + kStepTime;
    bool emptied = false;
    do {
        if (!exec(db_, remove.c_str(), nullptr)) return failure();
        emptied = sqlite3_changes(db_) == 0;
    } while (!emptied && std::chrono::steady_clock::now() < step_end);
    if (emptied) {
        const std::string drop = "DROP TABLE " + quoted(table);
        if (!exec(db_, drop.c_str(), nullptr)) return failure();
    }
    if (!exec(db_, "COMMIT", nullptr)) return failure();
    return Step::progress;
}

}  // namespace quorvel
