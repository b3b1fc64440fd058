// Prompt assembly: the messages sent to the model for one request.
//
// The system prompt carries the local date and time with its UTC offset, the
// Japanese era year and the Koki year; the context block numbers the search
// hits; the history turns a conversation's summary and messages into chat
// messages. Stateless functions: any thread, at any time. Nothing fails.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "quorvel/chunk.h"
#include "quorvel/llm.h"
#include "quorvel/records.h"

namespace quorvel {

// The system prompt for the current moment, in the process's local time zone.
std::string build_system_prompt();
// The same for the instant `t` (seconds since 1970), in the local time zone.
std::string build_system_prompt_at(std::time_t t);

// "YYYY-MM-DD HH:MM:SS +hh:mm" for `t` in the local time zone.
std::string local_date_time_text(std::time_t t);
// "令和7年" and so on: the era of a local calendar date and its year in it.
std::string era_text(int year, unsigned month, unsigned day);
// The Koki year (year + 660).
int koki_year(int year);

// The hits as numbered entries "[n] (source: path, score: 0.00)\ncontent",
// joined by "\n\n---\n\n"; the empty text when there are none.
std::string build_context(const std::vector<SearchHit>& hits);

// The summary (as a system message) and the stored messages by role; messages
// whose role is not "user", "assistant" or "system" are left out.
std::vector<ChatMessage> build_history_messages(const Conversation& conversation);

// System prompt, context (as a user message, only when not empty), history,
// then the user's message unchanged.
std::vector<ChatMessage> build_chat_messages(std::string system_prompt, const std::string& context,
                                             std::vector<ChatMessage> history, std::string user_message);

}  // namespace quorvel
