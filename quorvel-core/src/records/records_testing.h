// What the records' tests reach beneath quorvel/records.h: one message's own
// JSON form, the piece a message list and a conversation are written from.
#pragma once

#include <string>

#include "quorvel/records.h"

namespace quorvel {

// {"role","content","created_at"} in the compact form and the string rules
// of conversation_to_json.
std::string message_to_json(const Message& message);

}  // namespace quorvel
