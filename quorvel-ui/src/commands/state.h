// AppState: everything the commands share, behind one mutex.
//
// Built once at start-up (app_main) and never replaced; it lives until the
// process ends. Every read or write of any field happens with `mutex` held.
// That mutex is the only lock of the state: it is not re-entrant, no code
// path takes it twice, and it is never held across a model load, a network
// request, a folder walk or an index load. The ingest command's insertion
// loop takes it in short runs (a few milliseconds each), and the mutex is
// handed over in the order of arrival, so the window's thread, which runs the
// synchronous commands, waits at most about one run.
// One reach past it: query and chat search `store` under the store's own
// read lock (see view_index), which insert_chunk and clear_index also take,
// so that a retrieval neither waits for the mutex nor loads a second copy.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "quorvel/config.h"
#include "quorvel/embedder.h"
#include "quorvel/llm.h"
#include "quorvel/records.h"
#include "quorvel/vector_store.h"

namespace quorvel::ui {

// A mutex that lets its waiters in in the order they arrived: a thread that
// unlocks and locks again at once (the insertion loop between two runs) goes
// behind those already waiting instead of taking it back before they wake.
class StateMutex {
public:
    void lock() {
        std::unique_lock lock(mutex_);
        const std::uint64_t ticket = next_++;
        turn_.wait(lock, [&] { return serving_ == ticket; });
    }
    bool try_lock() {
        std::lock_guard lock(mutex_);
        if (next_ != serving_) return false;
        ++next_;
        return true;
    }
    void unlock() {
        {
            std::lock_guard lock(mutex_);
            ++serving_;
        }
        turn_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t next_ = 0;     // the ticket the next locker draws
    std::uint64_t serving_ = 0;  // the ticket that holds the mutex (or may take it)
};

struct AppState {
    AppState(Embedder embedder_, VectorStore store_, LlmClient llm_client_, AppConfig config_)
        : embedder(std::move(embedder_)),
          store(std::move(store_)),
          llm_client(std::move(llm_client_)),
          config(std::move(config_)) {}

    StateMutex mutex;
    // Held by an ingest for its whole insertion loop (taken before `mutex`,
    // never while holding it), so that the loops of two ingests run one after
    // the other and each call's chunks get consecutive ids. It guards no data.
    std::mutex insertion_turn;

    // Built at start-up to prove that the model files load; no command uses
    // it (ingest, query and chat build their own).
    Embedder embedder;
    // The index that ingest appends to, reset_index clears and index_stats
    // counts; query looks at its in-memory list to see whether it is empty;
    // query and chat search it while it holds what the file holds.
    VectorStore store;
    // Built at start-up; no command uses it (query and chat build their own).
    LlmClient llm_client;
    // The whole configuration, its paths resolved. Never changes.
    AppConfig config;
    // Session id -> conversation. Empty at every start.
    std::unordered_map<std::string, Conversation> sessions;
    // Automation only (--hold-storing): while this file exists, an ingest's
    // insertion loop waits between two runs of inserts, outside `mutex`, so
    // that a test can use the window while the index is half stored, however
    // fast the machine. Empty: never waits. Set before the first command and
    // never changed, so it is read without the mutex.
    std::string storing_hold_path;
};

}  // namespace quorvel::ui
