// The dispatcher: command names to their bodies, the arguments checked
// first; the synchronous bodies run under the mutex, the others on the task
// runner.
#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "commands/command_bodies.h"

namespace quorvel::ui {

namespace {

using json = nlohmann::json;

std::string to_text(const ordered_json& value) {
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Arguments. The page sends camelCase keys; the checks run before any body.

std::string json_type_name(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return "a boolean";
        case json::value_t::string: return "a string";
        case json::value_t::array: return "an array";
        case json::value_t::object: return "an object";
        case json::value_t::discarded: return "nothing";
        default: return "a number";
    }
}

Error arg_error(std::string_view cmd, std::string_view key, std::string_view cause) {
    return fail("invalid args `{}` for command `{}`: {}", key, cmd, cause);
}

Result<const json*> arg_value(const json& args, std::string_view cmd, const char* key) {
    if (!args.is_object()) return arg_error(cmd, key, "the arguments are not an object");
    auto it = args.find(key);
    if (it == args.end()) return arg_error(cmd, key, fmt::format("command {} missing required key {}", cmd, key));
    return &*it;
}

Result<std::string> arg_string(const json& args, std::string_view cmd, const char* key) {
    Result<const json*> v = arg_value(args, cmd, key);
    QUORVEL_RETURN_IF_ERROR(v);
    if (!(*v)->is_string())
        return arg_error(cmd, key, fmt::format("invalid type: {}, expected a string", json_type_name(**v)));
    return (*v)->get<std::string>();
}

Result<bool> arg_bool(const json& args, std::string_view cmd, const char* key) {
    Result<const json*> v = arg_value(args, cmd, key);
    QUORVEL_RETURN_IF_ERROR(v);
    if (!(*v)->is_boolean())
        return arg_error(cmd, key, fmt::format("invalid type: {}, expected a boolean", json_type_name(**v)));
    return (*v)->get<bool>();
}

// Absent or null: no filter. Otherwise an array of strings.
Result<std::optional<std::vector<std::string>>> arg_extensions(const json& args, std::string_view cmd) {
    using Out = std::optional<std::vector<std::string>>;
    if (!args.is_object()) return arg_error(cmd, "extensions", "the arguments are not an object");
    auto it = args.find("extensions");
    if (it == args.end() || it->is_null()) return Out();
    if (!it->is_array())
        return arg_error(cmd, "extensions",
                         fmt::format("invalid type: {}, expected an array of strings", json_type_name(*it)));
    std::vector<std::string> list;
    for (const json& e : *it) {
        if (!e.is_string())
            return arg_error(cmd, "extensions",
                             fmt::format("invalid type: {} in the list, expected a string", json_type_name(e)));
        list.push_back(e.get<std::string>());
    }
    return Out(std::move(list));
}

// Answers `reply` with the argument's error; true when the check failed.
template <typename T>
bool refused(const Result<T>& arg, Reply& reply) {
    if (arg.ok()) return false;
    reply.err(arg.error());
    return true;
}

void answer(Reply& reply, const Result<ordered_json>& result) {
    if (result.ok()) reply.ok(to_text(*result));
    else reply.err(result.error());
}

using Body = std::function<Result<ordered_json>()>;

// Runs a synchronous body, a lambda taking the state, with the mutex held;
// the result is turned into text after the mutex is released. The lambda is
// called directly (no std::function), so the analysis checks that it gets the
// mutex it requires. It is called as a member: Clang 14 matches the
// parameters of the operator form body(st) one place off.
template <typename SyncBody>
void run_locked(AppState& st, Reply& reply, const SyncBody& body) EXCLUDES(st.mutex) {
    Result<ordered_json> result = [&]() -> Result<ordered_json> {
        MutexLock<FifoMutex> lock(st.mutex);
        return body.operator()(st);
    }();
    answer(reply, result);
}

// Starts `body` on a worker thread; it answers `reply` there.
void spawn_task(CommandContext& app, Reply& reply, Body body) {
    auto owned = std::make_shared<Reply>(std::move(reply));  // std::function needs a copyable target
    app.tasks.spawn([owned, body = std::move(body)] {
        try {
            answer(*owned, body());
        } catch (const std::exception& e) {
            owned->err(fmt::format("Command failed: {}", e.what()));
        }
    });
}

}  // namespace

bool invoke_handler(CommandContext& app, std::string_view cmd, const nlohmann::json& args, Reply& reply) {
    AppState& st = app.state;

    // The three that take long run on the task runner.
    if (cmd == "ingest") {
        Result<std::string> path = arg_string(args, cmd, "path");
        if (refused(path, reply)) return true;
        auto extensions = arg_extensions(args, cmd);
        if (refused(extensions, reply)) return true;
        spawn_task(app, reply, [&st, path = *path, extensions = *extensions] {
            return ingest_command(st, path, extensions);
        });
        return true;
    }
    if (cmd == "query") {
        Result<std::string> text = arg_string(args, cmd, "text");
        if (refused(text, reply)) return true;
        Result<bool> use_rag = arg_bool(args, cmd, "useRag");
        if (refused(use_rag, reply)) return true;
        spawn_task(app, reply, [&st, text = *text, use_rag = *use_rag] { return query_command(st, text, use_rag); });
        return true;
    }
    if (cmd == "chat") {
        Result<std::string> session_id = arg_string(args, cmd, "sessionId");
        if (refused(session_id, reply)) return true;
        Result<std::string> message = arg_string(args, cmd, "message");
        if (refused(message, reply)) return true;
        Result<bool> use_rag = arg_bool(args, cmd, "useRag");
        if (refused(use_rag, reply)) return true;
        EventSink& events = app.events;
        spawn_task(app, reply, [&st, &events, session_id = *session_id, message = *message, use_rag = *use_rag] {
            return chat_command(st, events, session_id, message, use_rag);
        });
        return true;
    }

    // The nine synchronous ones run at once; those about one session check
    // its id first.
    if (cmd == "list_sessions") {
        run_locked(st, reply, [](AppState& s) REQUIRES(s.mutex) -> Result<ordered_json> { return list_sessions(s); });
        return true;
    }
    if (cmd == "save_all_sessions") {
        run_locked(st, reply, [](AppState& s) REQUIRES(s.mutex) { return save_all_sessions(s); });
        return true;
    }
    if (cmd == "index_stats") {
        run_locked(st, reply, [](AppState& s) REQUIRES(s.mutex) -> Result<ordered_json> { return index_stats(s); });
        return true;
    }
    if (cmd == "reset_index") {
        run_locked(st, reply, [](AppState& s) REQUIRES(s.mutex) { return reset_index(s); });
        return true;
    }
    if (cmd == "load_history") {
        run_locked(st, reply, [](AppState& s) REQUIRES(s.mutex) -> Result<ordered_json> { return load_history(s); });
        return true;
    }
    if (cmd == "load_conversation" || cmd == "get_messages") {
        // The records' writer gives these replies' text at once: a long
        // conversation is not built, parsed and written again as a JSON tree.
        Result<std::string> id = arg_string(args, cmd, "sessionId");
        if (refused(id, reply)) return true;
        if (cmd == "get_messages") {
            std::vector<Message> messages = [&] {
                MutexLock<FifoMutex> lock(st.mutex);
                return get_messages(st, *id);
            }();
            reply.ok(messages_to_json(messages));
            return true;
        }
        Result<Conversation> loaded = [&] {
            MutexLock<FifoMutex> lock(st.mutex);
            return load_conversation(st, *id);
        }();
        if (loaded.ok()) reply.ok(conversation_to_json(*loaded));
        else reply.err(loaded.error());
        return true;
    }
    if (cmd == "save_session" || cmd == "delete_session") {
        Result<std::string> id = arg_string(args, cmd, "sessionId");
        if (refused(id, reply)) return true;
        run_locked(st, reply, [cmd, &id = *id](AppState& s) REQUIRES(s.mutex) -> Result<ordered_json> {
            if (cmd == "save_session") return save_session(s, id);
            return delete_session(s, id);
        });
        return true;
    }
    return false;
}

}  // namespace quorvel::ui
