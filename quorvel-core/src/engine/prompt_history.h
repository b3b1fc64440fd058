// The history part of a request (internal to the engine): what the
// conversation turn sends of the conversation so far. A stateless function:
// any thread, nothing fails.
#pragma once

#include <vector>

#include "quorvel/llm.h"
#include "quorvel/records.h"

namespace quorvel::engine {

// The summary (as a system message) and the stored messages by role; messages
// whose role is not "user", "assistant" or "system" are left out.
std::vector<ChatMessage> build_history_messages(const Conversation& conversation);

}  // namespace quorvel::engine
