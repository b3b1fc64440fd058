// AppState: everything the commands share, and the order of the system's locks.
//
// Built once at start-up (app_main) and never replaced; it lives until the
// process ends. Its lock is `mutex`, a FifoMutex: not re-entrant, never taken
// twice on one path, and never held across a model load, a network request,
// a folder walk or an index load. The ingest command's insertion loop takes
// it in short runs (a few milliseconds each) and the mutex is handed over in
// the order of arrival, so the window's thread, which runs the synchronous
// commands, waits at most about one run. The members it guards say so
// (GUARDED_BY), and so do the functions that need it held (REQUIRES) or must
// not hold it (EXCLUDES); a Clang build with -Wthread-safety checks them
// (scripts/thread_check.sh).
// One reach past it: query and chat search `store` under the store's own
// read lock (see view_index), which insert_chunk and clear_index also take,
// so that a retrieval neither waits for the mutex nor loads a second copy.
//
// Lock order. A thread takes these only in this order, and holds none of
// them while it waits for one above:
//   1. AppState::insertion_turn  an ingest's whole insertion loop
//   2. AppState::mutex           the state; insert_chunk, clear_index and
//                                count_by_source_type run under it
//   3. the store's lists lock    read-write, over its in-memory lists:
//                                exclusive in insert_chunk and clear_index,
//                                shared in store_empty_if_current,
//                                search_if_current and a snapshot's check
//   4. the store's connection    its SQLite connection, taken with the lists
//      lock                      lock held, or alone by the store's sweeper
//   5. the worker pool's mutex   its queue (base/worker_pool.h); a search
//                                under the lists lock submits its scan. It
//                                is never held while a job runs, so nothing
//                                is taken under it.
// The embedding model cache's mutex stands apart: an embedder is built with
// none of the locks above held, and the cache takes no other lock under its
// own. The store's further locks (its snapshot table, its loader, its
// sweeper's) stay inside the store. 1 before 2 is annotated here and 3
// before 4 in the store (ACQUIRED_BEFORE, checked by -Wthread-safety-beta);
// the steps from one class to another are beyond what the analysis relates,
// so this list is their one record.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "quorvel/config.h"
#include "quorvel/embedder.h"
#include "quorvel/llm.h"
#include "quorvel/records.h"
#include "base/thread_annotations.h"
#include "quorvel/vector_store.h"

namespace quorvel::ui {

// A mutex that lets its waiters in in the order they arrived: a thread that
// unlocks and locks again at once (the insertion loop between two runs) goes
// behind those already waiting instead of taking it back before they wake.
// Held for a scope with MutexLock<FifoMutex>.
class CAPABILITY("mutex") FifoMutex {
public:
    void lock() ACQUIRE() {
        MutexLock<Mutex> hold(tickets_);
        const std::uint64_t ticket = next_++;
        while (serving_ != ticket) tickets_.wait(turn_);
    }
    bool try_lock() TRY_ACQUIRE(true) {
        MutexLock<Mutex> hold(tickets_);
        if (next_ != serving_) return false;
        ++next_;
        return true;
    }
    void unlock() RELEASE() {
        {
            MutexLock<Mutex> hold(tickets_);
            ++serving_;
        }
        turn_.notify_all();
    }

private:
    Mutex tickets_;
    std::condition_variable turn_;
    std::uint64_t next_ GUARDED_BY(tickets_) = 0;     // the ticket the next locker draws
    std::uint64_t serving_ GUARDED_BY(tickets_) = 0;  // the ticket that holds the mutex (or may take it)
};

struct AppState {
    AppState(Embedder embedder_, VectorStore store_, LlmClient llm_client_, AppConfig config_)
        : embedder(std::move(embedder_)),
          store(std::move(store_)),
          llm_client(std::move(llm_client_)),
          config(std::move(config_)) {}

    FifoMutex mutex;
    // Held by an ingest for its whole insertion loop, so that the loops of
    // two ingests run one after the other and each call's chunks get
    // consecutive ids. It guards no data.
    Mutex insertion_turn ACQUIRED_BEFORE(mutex);

    // Built at start-up to prove that the model files load; no command uses
    // it (ingest, query and chat build their own).
    Embedder embedder GUARDED_BY(mutex);
    // The index that ingest appends to, reset_index clears and index_stats
    // counts; query looks at its in-memory list to see whether it is empty;
    // query and chat search it while it holds what the file holds.
    VectorStore store GUARDED_BY(mutex);
    // Built at start-up; no command uses it (query and chat build their own).
    LlmClient llm_client GUARDED_BY(mutex);
    // The whole configuration, its paths resolved. The program never changes
    // it (tests do, between commands); the commands copy what they need.
    AppConfig config GUARDED_BY(mutex);
    // Session id -> conversation. Empty at every start.
    std::unordered_map<std::string, Conversation> sessions GUARDED_BY(mutex);
    // Unguarded: set before the first command and never changed.
    // Automation only (--hold-storing): while this file exists, an ingest's
    // insertion loop waits between two runs of inserts, outside `mutex`, so
    // that a test can use the window while the index is half stored, however
    // fast the machine. Empty: never waits.
    std::string storing_hold_path;

    // `store` for view_index and search_index, which reach it without `mutex`
    // through calls that take the store's own read lock (the lock its
    // writers take too). That lock is private to the store, so the analysis
    // cannot see it here and does not check this one read.
    const VectorStore& store_under_its_read_lock() const NO_THREAD_SAFETY_ANALYSIS { return store; }
};

}  // namespace quorvel::ui
