// AppState: everything the commands share, behind one mutex.
//
// Built once at start-up (app_main) and never replaced; it lives until the
// process ends. Every read or write of any field happens with `mutex` held.
// That mutex is the only lock of the program's own code: it is not
// re-entrant, no code path takes it twice, and it is never held across a
// model load, a network request, a folder walk or an index load (the ingest
// command's insertion loop, which writes the database, is the one long hold).
// One reach past it: query and chat search `store` under the store's own
// read lock (see view_index), which insert_chunk and clear_index also take,
// so that a retrieval neither waits for the mutex nor loads a second copy.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

#include "quorvel/config.h"
#include "quorvel/embedder.h"
#include "quorvel/llm.h"
#include "quorvel/records.h"
#include "quorvel/vector_store.h"

namespace quorvel::ui {

struct AppState {
    AppState(Embedder embedder_, VectorStore store_, LlmClient llm_client_, AppConfig config_)
        : embedder(std::move(embedder_)),
          store(std::move(store_)),
          llm_client(std::move(llm_client_)),
          config(std::move(config_)) {}

    std::mutex mutex;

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
};

}  // namespace quorvel::ui
