// The twelve commands of the page and the save at exit.
//
// invoke_handler runs on the main thread (the shell calls it for every page
// request). It checks the arguments first: a missing key or a value of the
// wrong type is answered with an argument error and no body runs. The nine
// synchronous commands run at once with the AppState mutex held for their
// whole body; ingest, query and chat are started on the TaskRunner and answer
// their Reply themselves from a worker thread. Command failures are answered
// with the error's text; nothing here writes a diagnostic for an error it
// returns.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/bridge.h"
#include "quorvel/result.h"
#include "commands/state.h"

namespace quorvel::ui {

using ordered_json = nlohmann::ordered_json;

struct CommandContext {
    AppState& state;
    EventSink& events;
    TaskRunner& tasks;
};

// Returns false, leaving `reply` untouched, when `cmd` is none of the twelve
// names (compared byte for byte); otherwise `reply` has been taken over and
// is answered exactly once, now or later.
bool invoke_handler(CommandContext& app, std::string_view cmd, const nlohmann::json& args, Reply& reply)
    EXCLUDES(app.state.mutex);

// Writes every conversation with messages to the history directory, holding
// the mutex. Failures become lines on standard error, and the result is false
// when anything could not be written.
[[nodiscard]] bool save_all_sessions_on_exit(AppState& state) EXCLUDES(state.mutex);

// The event that tells the page a conversation could not be saved after a
// turn: {"session_id": id, "error": text}.
inline constexpr std::string_view kSaveFailedEvent = "session_save_failed";

// A save that failed while the program goes on: one line on standard error,
// "Failed to save session {}: {}", and the event above for the page.
void report_save_failure(EventSink& events, const std::string& session_id, const std::string& error);

// The command bodies, for callers that already hold checked arguments.
// The asynchronous ones take the mutex themselves; run them off the main thread.
Result<ordered_json> ingest_command(AppState& state, const std::string& path,
                                    const std::optional<std::vector<std::string>>& extensions)
    EXCLUDES(state.mutex, state.insertion_turn);
Result<ordered_json> query_command(AppState& state, const std::string& text, bool use_rag) EXCLUDES(state.mutex);
Result<ordered_json> chat_command(AppState& state, EventSink& events, const std::string& session_id,
                                  const std::string& message, bool use_rag) EXCLUDES(state.mutex);

}  // namespace quorvel::ui
