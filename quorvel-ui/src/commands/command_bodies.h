// The synchronous command bodies, for the dispatcher. Not for use outside
// src/commands.
//
// The caller holds the AppState mutex for the whole call. Each returns the
// command's JSON result, or the error the page is answered with.
#pragma once

#include <string>

#include "commands/commands.h"

namespace quorvel::ui {

// Session commands (session_commands.cpp).
ordered_json list_sessions(AppState& st);
ordered_json get_messages(AppState& st, const std::string& id);
Result<ordered_json> save_session(AppState& st, const std::string& id);
Result<ordered_json> save_all_sessions(AppState& st);
ordered_json delete_session(AppState& st, const std::string& id);
ordered_json load_history(AppState& st);
Result<ordered_json> load_conversation(AppState& st, const std::string& id);

// Index commands (index_commands.cpp).
ordered_json index_stats(AppState& st);
Result<ordered_json> reset_index(AppState& st);

}  // namespace quorvel::ui
