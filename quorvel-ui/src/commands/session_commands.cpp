// The session commands: the conversations in memory and their history files.
#include <cstdio>

#include "commands/command_bodies.h"
#include "quorvel/history.h"
#include "quorvel/text_util.h"

namespace quorvel::ui {

namespace {

// Writes every conversation with messages; a failing one is reported on
// standard error and the others are still written. False when one failed.
bool save_every_session(AppState& st, HistoryManager& history) REQUIRES(st.mutex) {
    // Starts true and only goes false, so one failed save among several still makes the result
    // false.
    bool all_saved = true;
    for (const auto& [key, c] : st.sessions) {
        // An empty conversation is skipped and so never creates a history file.
        if (c.messages.empty()) continue;
        auto saved = history.save_conversation(c);
        if (!saved.ok()) {
            std::fprintf(stderr, "Failed to save session %s: %s\n", c.id.c_str(), saved.error().c_str());
            all_saved = false;
        }
    }
    return all_saved;
}

}  // namespace

// A turn is a message whose role is "user", so a session with user, assistant, user messages
// reports turn_count 2.
ordered_json list_sessions(AppState& st) {
    ordered_json out = ordered_json::array();
    for (const auto& [key, c] : st.sessions) {
        std::int64_t turns = 0;
        for (const Message& m : c.messages)
            if (m.role == "user") ++turns;
        out.push_back(ordered_json{{"session_id", c.id},
                                   {"title", c.title ? ordered_json(*c.title) : ordered_json(nullptr)},
                                   {"turn_count", turns}});
    }
    return out;
}

std::vector<Message> get_messages(AppState& st, const std::string& id) {
    auto it = st.sessions.find(id);
    // An unknown id gives an empty list, the same as a session that has no messages yet.
    if (it == st.sessions.end()) return {};
    return clone_messages(it->second.messages);
}

// Returns null both when the session was saved and when the id is unknown or the session is empty;
// only a history folder that cannot be opened or a failed write is an error.
Result<ordered_json> save_session(AppState& st, const std::string& id) {
    Result<HistoryManager> history = HistoryManager::create(st.config.conversation.history_dir);
    QUORVEL_RETURN_IF_ERROR(history);
    auto it = st.sessions.find(id);
    if (it != st.sessions.end() && !it->second.messages.empty()) {
        auto saved = history->save_conversation(it->second);
        QUORVEL_RETURN_IF_ERROR(saved);
    }
    return ordered_json(nullptr);
}

Result<ordered_json> save_all_sessions(AppState& st) {
    Result<HistoryManager> history = HistoryManager::create(st.config.conversation.history_dir);
    QUORVEL_RETURN_IF_ERROR(history);
    (void)save_every_session(st, *history);  // the command reports failures on standard error only
    // Per-session failures were already reported on standard error, so this result stays null even
    // when some sessions were not written.
    return ordered_json(nullptr);
}

// Removes the session from memory only and answers true when one was removed, false for an unknown
// id; its history file stays on disk.
ordered_json delete_session(AppState& st, const std::string& id) { return ordered_json(st.sessions.erase(id) > 0); }

ordered_json load_history(AppState& st) {
    ordered_json out = ordered_json::array();
    Result<HistoryManager> history = HistoryManager::create(st.config.conversation.history_dir);
    // Any failure here yields an empty list, which looks the same as a history folder with no
    // files.
    if (!history.ok()) return out;
    auto entries = history->list_history();
    if (!entries.ok()) return out;
    for (const HistoryEntry& e : *entries)
        out.push_back(ordered_json{{"session_id", e.id}, {"title", e.title}, {"path", path_text(e.path)}});
    return out;
}

Result<Conversation> load_conversation(AppState& st, const std::string& id) {
    Result<HistoryManager> history = HistoryManager::create(st.config.conversation.history_dir);
    QUORVEL_RETURN_IF_ERROR(history);
    auto path = history->find_history_file(id);
    if (!path) return fail("Session not found: {}", id);
    Result<Conversation> conversation = read_conversation_file(*path);
    QUORVEL_RETURN_IF_ERROR(conversation);
    // Replaces any in-memory session with this id by a clone of the file's conversation, so the
    // caller gets its own copy.
    st.sessions.insert_or_assign(id, clone_conversation(*conversation));
    return conversation;
}

bool save_all_sessions_on_exit(AppState& st) {
    // This function takes the state's lock itself, so it must be called without that lock held.
    MutexLock<FifoMutex> lock(st.mutex);
    Result<HistoryManager> history = HistoryManager::create(st.config.conversation.history_dir);
    if (!history.ok()) {
        std::fprintf(stderr, "Failed to init history manager: %s\n", history.error().c_str());
        return false;
    }
    return save_every_session(st, *history);
}

void report_save_failure(EventSink& events, const std::string& session_id, const std::string& error) {
    std::fprintf(stderr, "Failed to save session %s: %s\n", session_id.c_str(), error.c_str());
    ordered_json payload{{"session_id", session_id}, {"error", error}};
    // The replace handler turns invalid UTF-8 in the id or error into replacement characters
    // instead of making the dump throw.
    events.emit(kSaveFailedEvent, payload.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

}  // namespace quorvel::ui
