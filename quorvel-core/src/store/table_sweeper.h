// Clearing the index in a time that does not grow with its rows: the two
// tables are renamed out of the way and created anew in one transaction, and
// the renamed tables are emptied and dropped afterwards by a thread of the
// store, a few rows per transaction. Internal to the store.
#pragma once

#include "base/thread_annotations.h"
#include "quorvel/chunk.h"
#include "quorvel/result.h"
#include "store/store_impl.h"
#include "store/vector_list.h"

#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

struct sqlite3;

namespace quorvel {

namespace store {

// In one transaction: renames `embeddings` and `chunks` to
// "cleared_embeddings_<n>" and "cleared_chunks_<n>" (n one past the largest
// such n in the file) and creates both tables again, empty, as the schema
// does. A crash leaves either the old tables or the empty ones. The error is
// SQLite's text; on failure nothing changed.
Status swap_in_empty_tables(sqlite3* db, const char* create_tables);

}  // namespace store

// Removes the renamed tables of earlier clears, through the store's own
// connection (so that its commits leave the store current), each step with
// the store's connection lock held for a few milliseconds only: a writer
// of the store waits at most one step. Also frees, off the caller's thread,
// the in-memory lists a clear dropped. Destroying it stops the thread after
// its current step; what is left is found again by the next start.
// Its own mutex is taken by clear_index with the store's lists lock held,
// and never together with the connection lock.
class TableSweeper {
public:
    explicit TableSweeper(VectorStore::Impl& store);
    ~TableSweeper();
    TableSweeper(const TableSweeper&) = delete;
    TableSweeper& operator=(const TableSweeper&) = delete;

    // Hands the store's sweeper (made on first use) lists to free, and
    // (re)starts its thread when it has ended. Without memory or a thread
    // for it, the lists are freed here and the renamed tables stay in the
    // file until the next start or clear.
    static void start_on(VectorStore::Impl& store, std::vector<Chunk> chunks, VectorList vectors) noexcept;
    // Waits until no renamed table is left and the thread has ended (tests).
    void wait_idle() EXCLUDES(mutex_);

private:
    enum class Step { progress, busy, done, failed };
    void start(std::vector<Chunk> chunks, VectorList vectors) EXCLUDES(mutex_);
    void run() EXCLUDES(mutex_);
    bool sweep_once() EXCLUDES(mutex_);
    Step step() EXCLUDES(store_.conn);
    void free_dropped_lists() EXCLUDES(mutex_);

    VectorStore::Impl& store_;
    const std::string path_;  // the file, for checkpoints; empty for a private database

    Mutex mutex_ ACQUIRED_AFTER(store_.lists);
    std::condition_variable_any changed_;
    bool running_ GUARDED_BY(mutex_) = false;
    bool again_ GUARDED_BY(mutex_) = false;
    bool stop_ GUARDED_BY(mutex_) = false;
    struct Dropped {
        std::vector<Chunk> chunks;
        VectorList vectors;
    };
    std::vector<Dropped> dropped_ GUARDED_BY(mutex_);
    std::thread thread_ GUARDED_BY(mutex_);
};

}  // namespace quorvel
