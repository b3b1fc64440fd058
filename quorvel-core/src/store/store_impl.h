// The state behind a VectorStore: its connection, its two in-memory lists,
// what tells whether they still equal the file, and its locks. Internal to
// the store; its sources reach it through VectorStore::impl().
#pragma once

#include "base/thread_annotations.h"
#include "quorvel/chunk.h"
#include "quorvel/vector_store.h"
#include "store/vector_list.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <sys/types.h>

struct sqlite3;

namespace quorvel {

class TableSweeper;

// Whether the store's memory still equals its file: what makes a store
// current (vector_store.h).
struct FileMatch {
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
};

class VectorStore::Impl {
public:
    // Takes the connection; it is closed with the store.
    explicit Impl(sqlite3* db);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // `lists` is held exclusively by insert_chunk and clear_index (and the
    // load) for their whole run, and shared by the *_if_current calls of
    // other threads. `conn` is held by whoever uses the connection: the
    // writers, the readers' data_version, the sweeper's steps.
    mutable SharedMutex lists ACQUIRED_BEFORE(conn);
    mutable Mutex conn ACQUIRED_AFTER(lists);

    sqlite3* connection() const REQUIRES(conn) { return db_.get(); }

private:
    struct ConnCloser {
        void operator()(sqlite3* db) const noexcept;
    };
    std::unique_ptr<sqlite3, ConnCloser> db_;

public:
    // The statements insert_chunk runs, prepared on its first call and kept
    // (after the connection, so that they are finalised before it closes).
    struct InsertStatements;
    std::unique_ptr<InsertStatements> insert GUARDED_BY(conn);

    // The two lists are parallel: vectors position i is the vector of
    // chunks[i], so both always have the same length. The load, insert_chunk
    // and clear_index keep it (they grow by one pair at a time, or empty
    // both); search relies on it.
    std::vector<Chunk> chunks GUARDED_BY(lists);
    VectorList vectors GUARDED_BY(lists);
    FileMatch match GUARDED_BY(lists);

    // Pages in the write-ahead log after the last commit through the
    // connection (its commit hook writes it); read by any thread.
    std::atomic<int> log_pages{0};

    // Removes what clear_index left behind; made by the first clear (or
    // resume_index_clearing) on the owner's thread. Last: it stops before
    // the rest goes.
    std::unique_ptr<TableSweeper> sweeper;
};

namespace store {

// search_chunks over two parallel lists.
std::vector<SearchHit> search_lists(const std::vector<Chunk>& chunks, const VectorList& vectors,
                                    std::span<const float> query, std::uint64_t top_k, float score_threshold);

}  // namespace store

}  // namespace quorvel
