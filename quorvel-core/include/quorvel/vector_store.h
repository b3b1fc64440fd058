// VectorStore: the knowledge index. A SQLite file with the tables `chunks`
// and `embeddings`, plus an in-memory copy of every stored chunk and vector
// that exhaustive cosine search scans.
//
// - open_vector_store creates the file's folder, the file and its tables when
//   missing and loads every chunk that has a vector, all or nothing.
// - insert_chunk and clear_index write to the file first and change memory only
//   when the file write succeeded; on failure memory is as it was.
// - count_by_source_type and search_chunks read memory only and cannot fail.
//
// Threads: one owner (the program's state, a benchmark, a test) holds the
// store and serialises insert_chunk, clear_index and resume_index_clearing
// with its own reads (chunks(), vectors(), count_by_source_type,
// search_chunks), which take no lock: only the owner writes.
// store_empty_if_current and search_if_current may run on any thread while
// the owner writes, and index_log_pages too. The store's locks, in the order
// they are taken: its read-write lock (exclusive in insert_chunk and
// clear_index, shared in the two *_if_current), then its connection lock,
// held by whoever uses the connection, the store's clearing thread included.
// Both are taken inside a call and released before it returns, so they come
// after any lock of the caller.
// open_vector_store and search_chunks spread a large index over the core's
// worker pool and the calling thread, and return when all is done.
// Several stores may be open on one file at the same time (write-ahead log,
// busy timeout 5000 ms); a store does not see rows others write after its load.
// clear_index returns once the file holds the empty tables; the old rows are
// removed afterwards by a thread of the store, through its connection, a few
// at a time (a writer of the store waits at most one such step).
//
// Snapshots: open_index_snapshot gives a read-only store of a file that is
// shared by every caller and loaded again only when the file has changed
// since (SQLite's data_version sees commits of every other connection and
// process; a file replaced on disk is seen by its identity). A snapshot is
// never written, so any number of threads may read it at once.
//
// Errors: Result messages "what failed: cause", with SQLite's text as cause:
// "Failed to create DB dir: {}", "Failed to open DB '{}': {}",
// "Failed to init DB schema: {}", "DB prepare failed: {}", "DB query failed: {}",
// "DB row error: {}", "Failed to insert chunk: {}",
// "Failed to insert embedding: {}", "Failed to clear DB: {}",
// "Failed to checkpoint DB: {}".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/chunk.h"
#include "quorvel/result.h"

namespace quorvel {

class VectorList;

// An open index: its connection and its in-memory chunks and vectors, the
// vector of chunks()[i] at position i of vectors(). Owns its connection
// (closed when the store is dropped); movable, not copyable.
class VectorStore {
public:
    // The store's state, defined beside its sources (store/store_impl.h).
    class Impl;

    // Made by open_vector_store, the one maker of an Impl.
    explicit VectorStore(std::unique_ptr<Impl> impl);
    VectorStore(VectorStore&&) noexcept;
    VectorStore& operator=(VectorStore&&) noexcept;
    VectorStore(const VectorStore&) = delete;
    VectorStore& operator=(const VectorStore&) = delete;
    ~VectorStore();

    // The owner's view of the lists (see Threads).
    const std::vector<Chunk>& chunks() const;
    const VectorList& vectors() const;

    // For the store's own sources: Impl is complete only there.
    Impl& impl() { return *impl_; }
    const Impl& impl() const { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// Opens (creating when missing) the index at db_path and loads it. ":memory:"
// gives a private, empty in-memory database; "file:" URIs are accepted (no
// folder is created for them). A row that does not convert fails the open.
Result<VectorStore> open_vector_store(const std::string& db_path);

// Stores the chunk and its vector and appends both to memory. The chunk's id
// on entry is ignored: it gets the number of chunks in memory, unless that id
// already belongs to a stored vector (rows written by another connection or
// by other means), in which case it gets one past the largest stored id. A
// stored chunk that has a vector is never replaced; a chunk row left without
// a vector by a failed insert is. The id is chosen and both rows written under
// one write lock; when the vector row fails, the chunk row is still committed
// and the next insert replaces it. Texts that are not valid UTF-8 are refused
// before anything is written (they would make the index unloadable).
Status insert_chunk(VectorStore& store, Chunk chunk, std::vector<float> vector);

// Deletes every stored chunk (their vectors go with them), then empties memory.
// The file's tables are replaced by empty ones in one transaction, whatever
// their size; a crash at any moment leaves either the old rows or none. The
// old rows' space is freed afterwards in the background (see Threads), and
// the old in-memory lists are freed there too.
Status clear_index(VectorStore& store);

// Resumes the background removal of what an interrupted clear left in the
// file (the process ended before it was done). Call on the store that
// writes the file; it changes no chunk.
void resume_index_clearing(VectorStore& store);

// Checkpoints. SQLite copies the write-ahead log into the file, and flushes
// both to disk, inside the commit that takes the log past 1000 pages: that
// commit takes as long as the disk needs. A writer whose commits others wait
// for (a lock held around insert_chunk) calls checkpoint_index between its
// commits instead, once index_log_pages says the log has grown, so that no
// commit of its own has to.

// Pages in the write-ahead log after the last commit through this store.
int index_log_pages(const VectorStore& store);

// A passive checkpoint of the index at db_path through a connection of its
// own: it waits for no reader or writer (what a reader still needs stays in
// the log) and changes no row, so stores of the file stay current. Any
// thread, without the store's owner's lock. Nothing to do for ":memory:".
Status checkpoint_index(const std::string& db_path);

struct SourceTypeCounts {
    std::size_t total = 0;
    // (source_type, count), largest count first; equal counts by name.
    std::vector<std::pair<std::string, std::size_t>> by_source_type;
};

SourceTypeCounts count_by_source_type(const VectorStore& store);

// The at most top_k best chunks by cosine similarity whose score reaches
// score_threshold, best first; equal scores in store order. The cut by top_k
// comes before the threshold. A vector whose length differs from the query's,
// or a zero vector, scores 0; scores are the exact floats described at
// VectorList::cosine_scores. A NaN score sorts after every number and is never
// returned.
std::vector<SearchHit> search_chunks(const VectorStore& store, std::span<const float> query,
                                     std::uint64_t top_k, float score_threshold);

// A store is current for db_path while its memory equals what
// open_vector_store(db_path) would load now: the file at db_path is the one
// the store opened, no other connection or process has committed to it since
// the store's load (or its last clear_index), and the store's chunks are in
// ascending id order (the order of a load). Stores of ":memory:" and of
// "file:" URIs never are.

// Whether a store current for db_path holds no chunk; nothing when it is not
// current.
std::optional<bool> store_empty_if_current(const VectorStore& store, const std::string& db_path);

// search_chunks on a store current for db_path, under its read lock; nothing
// when it is not current. The hits are those a freshly opened store would give.
std::optional<std::vector<SearchHit>> search_if_current(const VectorStore& store, const std::string& db_path,
                                                        std::span<const float> query,
                                                        std::uint64_t top_k, float score_threshold);

// A store of db_path holding what open_vector_store would load now, with the
// same errors. The process keeps the latest one per path and hands it out
// while it is current; callers that open the same path at once share one
// load. ":memory:" and "file:" URIs are opened afresh every time.
Result<std::shared_ptr<const VectorStore>> open_index_snapshot(const std::string& db_path);

}  // namespace quorvel
