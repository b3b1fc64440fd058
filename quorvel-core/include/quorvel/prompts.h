// Prompt assembly: the messages sent to the model for one request.
//
// The system prompt carries the local date and time with its UTC offset, the
// Japanese era year and the Koki year; the context block numbers the search
// hits; the message list puts them and the history before the user's
// message. Stateless functions: any thread, at any time. Nothing fails.
#pragma once

#include <string>
#include <vector>

#include "quorvel/chunk.h"
#include "quorvel/llm.h"
#include "quorvel/records.h"

namespace quorvel {

// The system prompt for the current moment (the wall clock), in the
// process's local time zone.
std::string build_system_prompt();

// The hits as numbered entries "[n] (source: path, score: 0.00)\ncontent",
// joined by "\n\n---\n\n"; the empty text when there are none.
std::string build_context(const std::vector<SearchHit>& hits);

// System prompt, context (as a user message, only when not empty), history,
// then the user's message unchanged.
std::vector<ChatMessage> build_chat_messages(std::string system_prompt, const std::string& context,
                                             std::vector<ChatMessage> history, std::string user_message);

}  // namespace quorvel
