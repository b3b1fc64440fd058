// Conversation records, the clock, and the JSON writer of conversations.
#include "quorvel/records.h"

#include <ctime>

#include <nlohmann/json.hpp>

namespace quorvel {

std::string now_unix_seconds() {
    // The real-time clock at its finest resolution; truncated to whole seconds.
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // A clock set before the epoch gives "0", so the text always parses as an unsigned number.
    if (ts.tv_sec < 0) return "0";
    return std::to_string(static_cast<unsigned long long>(ts.tv_sec));
}

// Both stamps come from one clock read, so a new conversation's created_at equals its updated_at
// even across a second boundary.
Conversation new_conversation(std::string id) {
    Conversation c;
    c.id = std::move(id);
    c.created_at = now_unix_seconds();
    c.updated_at = c.created_at;
    return c;
}

// Only updated_at is restamped; created_at, title and summary are left as they were.
void add_message(Conversation& conversation, Message message) {
    conversation.updated_at = now_unix_seconds();
    conversation.messages.push_back(std::move(message));
}

Conversation clone_conversation(const Conversation& conversation) { return conversation; }

std::vector<Message> clone_messages(const std::vector<Message>& messages) { return messages; }

namespace {

nlohmann::ordered_json message_json(const Message& m) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["role"] = m.role;
    j["content"] = m.content;
    j["created_at"] = m.created_at;
    return j;
}

nlohmann::ordered_json conversation_json(const Conversation& c) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = c.id;
    // An absent title or summary is written as null rather than left out. ordered_json keeps the
    // insertion order of the keys.
    j["title"] = c.title ? nlohmann::ordered_json(*c.title) : nlohmann::ordered_json(nullptr);
    j["summary"] = c.summary ? nlohmann::ordered_json(*c.summary) : nlohmann::ordered_json(nullptr);
    nlohmann::ordered_json messages = nlohmann::ordered_json::array();
    for (const Message& m : c.messages) messages.push_back(message_json(m));
    j["messages"] = std::move(messages);
    j["created_at"] = c.created_at;
    j["updated_at"] = c.updated_at;
    return j;
}

}  // namespace

// The replace handler writes invalid UTF-8 as U+FFFD instead of throwing; an indent of -1 gives
// the compact form.
std::string conversation_to_json(const Conversation& conversation, int indent) {
    return conversation_json(conversation).dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string message_to_json(const Message& message) {
    // Always compact, with the same replacement of invalid UTF-8.
    return message_json(message).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quorvel
