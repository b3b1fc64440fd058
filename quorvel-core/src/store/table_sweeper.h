// Clearing the index in a time that does not grow with its rows: the two
// tables are renamed out of the way and created anew in one transaction, and
// the renamed tables are emptied and dropped afterwards by a thread of the
// store, a few rows per transaction. Internal to the store.
#pragma once

#include "quorvel/chunk.h"
#include "quorvel/result.h"
#include "quorvel/vector_store.h"
#include "store/vector_list.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct sqlite3;

namespace quorvel {

namespace store_internal {

// In one transaction: renames `embeddings` and `chunks` to
// "cleared_embeddings_<n>" and "cleared_chunks_<n>" (n one past the largest
// such n in the file) and creates both tables again, empty, as the schema
// does. A crash leaves either the old tables or the empty ones. The error is
// SQLite's text; on failure nothing changed.
Status swap_in_empty_tables(sqlite3* db, const char* create_tables);

}  // namespace store_internal

// Removes the renamed tables of earlier clears, through the store's own
// connection (so that its commits leave the store current), each step with
// the store's connection lock held for a few milliseconds only: a writer
// of the store waits at most one step. Also frees, off the caller's thread,
// the in-memory lists a clear dropped. Destroying it stops the thread after
// its current step; what is left is found again by the next start.
struct VectorStore::Sweeper {
    Sweeper(sqlite3* db, std::mutex& conn, const std::atomic<int>& log_pages);
    ~Sweeper();
    Sweeper(const Sweeper&) = delete;
    Sweeper& operator=(const Sweeper&) = delete;

    // Hands the store's sweeper (made on first use) lists to free, and
    // (re)starts its thread when it has ended. Without memory or a thread
    // for it, the lists are freed here and the renamed tables stay in the
    // file until the next start or clear.
    static void start_on(VectorStore& store, std::vector<Chunk> chunks, VectorList vectors) noexcept;
    // Waits until no renamed table is left and the thread has ended (tests).
    void wait_idle();

private:
    enum class Step { progress, busy, done, failed };
    void start(std::vector<Chunk> chunks, VectorList vectors);
    void run();
    Step step();
    void free_dropped_lists();

    sqlite3* const db_;
    std::mutex& conn_;
    const std::atomic<int>& log_pages_;
    const std::string path_;  // the file, for checkpoints; empty for a private database

    std::mutex mutex_;
    std::condition_variable changed_;
    bool running_ = false;
    bool again_ = false;
    bool stop_ = false;
    struct Dropped {
        std::vector<Chunk> chunks;
        VectorList vectors;
    };
    std::vector<Dropped> dropped_;
    std::thread thread_;
};

}  // namespace quorvel
