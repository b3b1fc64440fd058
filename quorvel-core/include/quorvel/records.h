// Conversation records and the one clock of the system.
//
// Conversation and Message are plain values (deep copies, no locks). The
// clock may be called from any thread. Reading a conversation from JSON
// returns an Error whose message is the first fault found, with its position.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/result.h"

namespace quorvel {

struct Message {
    std::string role;
    std::string content;
    std::string created_at;
};

struct Conversation {
    std::string id;
    std::optional<std::string> title;
    std::optional<std::string> summary;
    std::vector<Message> messages;
    std::string created_at;
    std::string updated_at;
};

// Whole seconds since 1970-01-01 UTC as decimal text; "0" before 1970.
std::string now_unix_seconds();

Conversation new_conversation(std::string id);
void add_message(Conversation& conversation, Message message);
Conversation clone_conversation(const Conversation& conversation);
std::vector<Message> clone_messages(const std::vector<Message>& messages);

// JSON form: {"id","title","summary","messages":[{"role","content","created_at"}],
// "created_at","updated_at"}. indent < 0 gives the compact form, otherwise
// pretty-printed with that many blanks per level.
std::string conversation_to_json(const Conversation& conversation, int indent = -1);
std::string message_to_json(const Message& message);

// Reads a conversation from JSON text (object or array form).
Result<Conversation> conversation_from_json(std::string_view text);

}  // namespace quorvel
