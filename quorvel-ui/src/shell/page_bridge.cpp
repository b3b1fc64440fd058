// The page's command bridge: requests in through the script message
// handler "quorvel", answers and events out as scripts run in the view, both
// through the main loop in the order they were made.
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "shell/shell_internal.h"

namespace quorvel::ui {

namespace shell {

namespace {

using json = nlohmann::json;

// Work handed to the main loop from any thread, run in the order it was posted.

class MainQueue {
public:
    void post(std::function<void()> fn) {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(fn));
        if (!scheduled_) {
            scheduled_ = true;
            g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, this, nullptr);
        }
    }

private:
    static gboolean drain(gpointer self_ptr) {
        auto* self = static_cast<MainQueue*>(self_ptr);
        std::deque<std::function<void()>> work;
        {
            std::lock_guard lock(self->mutex_);
            work.swap(self->queue_);
            self->scheduled_ = false;
        }
        for (auto& fn : work) fn();
        return G_SOURCE_REMOVE;
    }

    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    bool scheduled_ = false;
};

MainQueue& main_queue() {
    static MainQueue* queue = new MainQueue();  // never destroyed: the process ends by _Exit
    return *queue;
}

class ShellEvents final : public EventSink {
public:
    void emit(std::string_view name, std::string payload_json) override {
        std::string script = fmt::format(
            "window.__quorvelEvent && window.__quorvelEvent({}, {});",
            dump_json(json(std::string(name))), payload_json);
        main_queue().post([script = std::move(script)] {
            if (g_shell == nullptr || g_shell->view == nullptr) return;
            webkit_web_view_evaluate_javascript(g_shell->view, script.c_str(), -1, nullptr, nullptr,
                                                nullptr, nullptr, nullptr);
        });
    }
};

Reply make_reply(WebKitScriptMessageReply* message_reply, JSCContext* context) {
    webkit_script_message_reply_ref(message_reply);
    g_object_ref(context);
    return Reply([message_reply, context](CommandOutcome outcome) {
        std::string envelope;
        if (outcome.ok) {
            // Wrapped in place: a reply of megabytes whose buffer has room
            // (the records' writer leaves some) is not copied to new memory.
            envelope = std::move(outcome.text);
            envelope.insert(0, "{\"ok\":");
            envelope += '}';
        } else {
            envelope = dump_json(json{{"err", outcome.text}});
        }
        main_queue().post([message_reply, context, envelope = std::move(envelope)] {
            JSCValue* value = jsc_value_new_string(context, envelope.c_str());
            webkit_script_message_reply_return_value(message_reply, value);
            g_object_unref(value);
            webkit_script_message_reply_unref(message_reply);
            g_object_unref(context);
        });
    });
}

}  // namespace

std::string dump_json(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

// Serves one request of the page on the main thread.
void serve_request(const std::string& text, Reply reply) {
    json request = json::parse(text, nullptr, false);
    if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
        reply.err("invalid request: expected {\"cmd\": name, \"args\": {...}}");
        return;
    }
    std::string cmd = request["cmd"].get<std::string>();
    json args = request.contains("args") && !request["args"].is_null() ? request["args"] : json::object();
    if (cmd == "dialog_open" || cmd == "dialog_ask" || cmd == "open_url") {
        if (!args.is_object()) {
            reply.err(fmt::format("invalid args for command `{}`: expected an object", cmd));
        } else if (cmd == "dialog_open") {
            dialog_open(args, std::move(reply));
        } else if (cmd == "dialog_ask") {
            dialog_ask(args, std::move(reply));
        } else {
            open_url(args, std::move(reply));
        }
        return;
    }
    // The hook takes the reply over only when it knows the name.
    if (!g_shell->hooks.dispatch || !g_shell->hooks.dispatch(cmd, args, reply))
        reply.err(command_not_found_error(cmd));
}

// Requests that came before run_shell, in their order.
std::vector<std::pair<std::string, Reply>>& held_requests() {
    static auto* held = new std::vector<std::pair<std::string, Reply>>();  // never destroyed, as the queue
    return *held;
}

}  // namespace

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* message_reply,
                           gpointer) {
    Reply reply = make_reply(message_reply, jsc_value_get_context(value));
    std::string text;
    if (jsc_value_is_string(value)) {
        char* s = jsc_value_to_string(value);
        text = s != nullptr ? s : "";
        g_free(s);
    } else {
        char* s = jsc_value_to_json(value, 0);
        text = s != nullptr ? s : "";
        g_free(s);
    }
    if (!g_shell->serving) held_requests().emplace_back(std::move(text), std::move(reply));
    else serve_request(text, std::move(reply));
    return TRUE;
}

void serve_held_requests() {
    std::vector<std::pair<std::string, Reply>> held;
    held.swap(held_requests());
    for (auto& [text, reply] : held) serve_request(text, std::move(reply));
}

}  // namespace shell

std::string command_not_found_error(std::string_view cmd) { return fmt::format("command {} not found", cmd); }

EventSink& shell_events() {
    static auto* events = new shell::ShellEvents();  // never destroyed, as the queue
    return *events;
}

}  // namespace quorvel::ui
