// The synchronous command bodies, for the dispatcher. Not for use outside
// src/commands.
//
// The caller holds the AppState mutex for the whole call (REQUIRES), except
// for the retrieval pair, which runs without it (EXCLUDES). Each returns the
// command's JSON result, or the error the page is answered with.
#pragma once

#include <string>

#include "commands/commands.h"

namespace quorvel::ui {

// Session commands (session_commands.cpp).
ordered_json list_sessions(AppState& st) REQUIRES(st.mutex);
// A copy of the conversation's messages (none for an unknown id); the
// dispatcher writes their JSON form after the mutex is released.
std::vector<Message> get_messages(AppState& st, const std::string& id) REQUIRES(st.mutex);
Result<ordered_json> save_session(AppState& st, const std::string& id) REQUIRES(st.mutex);
Result<ordered_json> save_all_sessions(AppState& st) REQUIRES(st.mutex);
ordered_json delete_session(AppState& st, const std::string& id) REQUIRES(st.mutex);
ordered_json load_history(AppState& st) REQUIRES(st.mutex);
// The conversation as read, also put in memory; the dispatcher writes its
// JSON form (the records' own writer) after the mutex is released.
Result<Conversation> load_conversation(AppState& st, const std::string& id) REQUIRES(st.mutex);

// Retrieval for chat and query (index_commands.cpp), without the AppState
// mutex. An IndexView gives what a store freshly opened on the index file
// would give at that moment: the state's store, searched under that store's
// own read lock while it is current, or else a snapshot of the file shared
// between calls and loaded again only after the file changed. Failures are
// the store's error text, unchanged.
struct IndexView {
    std::shared_ptr<const VectorStore> snapshot;  // null: the state's store
    bool empty = true;
};
Result<IndexView> view_index(AppState& st, const std::string& db_path) EXCLUDES(st.mutex);
Result<std::vector<SearchHit>> search_index(AppState& st, const IndexView& view, const RagConfig& rag,
                                            const Embedding& query) EXCLUDES(st.mutex);

// Index commands (index_commands.cpp).
ordered_json index_stats(AppState& st) REQUIRES(st.mutex);
Result<ordered_json> reset_index(AppState& st) REQUIRES(st.mutex);

}  // namespace quorvel::ui
