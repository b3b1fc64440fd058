// Conversation records.
//
// Conversation and Message are plain values (deep copies, no locks). Reading a conversation from JSON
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

    bool operator==(const Message&) const = default;
};

struct Conversation {
    std::string id;
    std::optional<std::string> title;
    std::optional<std::string> summary;
    std::vector<Message> messages;
    std::string created_at;
    std::string updated_at;

    bool operator==(const Conversation&) const = default;
};

Conversation new_conversation(std::string id);
void add_message(Conversation& conversation, Message message);

// Independent copies: Conversation and Message own all their text, so a copy
// shares nothing with its source.
Conversation clone_conversation(const Conversation& conversation);
std::vector<Message> clone_messages(const std::vector<Message>& messages);

// JSON form: {"id","title","summary","messages":[{"role","content","created_at"}],
// "created_at","updated_at"}; absent title and summary are null. indent < 0
// gives the compact form, otherwise pretty-printed with that many blanks per
// level (history files use 2: one member or element per line, "key": value,
// an empty message list as [], no line break after the closing brace).
// Strings escape only '"', '\\' and characters below U+0020; other text is
// written as is, bytes that are not valid UTF-8 as U+FFFD.
std::string conversation_to_json(const Conversation& conversation, int indent = -1);
// A message list's compact form: the messages' own, in order, in an array.
std::string messages_to_json(const std::vector<Message>& messages);

// Reads a conversation from JSON text: one object (members in any order,
// unknown ones ignored, "title" and "summary" optional) or one array of the
// six values in field order, with only white space around it. Fails with the
// first fault found, e.g. "missing field `created_at` at line 3 column 1",
// "duplicate field `role` at ...", "invalid type: integer `5`, expected a
// string at ...", "invalid length 5, expected struct Conversation with 6
// elements at ..."; no partial result.
Result<Conversation> conversation_from_json(std::string_view text);

}  // namespace quorvel
