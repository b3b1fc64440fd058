// What the engine's tests reach besides the public contracts (internal to the
// engine): the steps of the system prompt, of the history file names and of
// the conversation turn at a given instant or for a given input, and the
// defaults of the retry schedule. Same rules as the functions they belong to:
// any thread, nothing fails.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "quorvel/llm.h"
#include "quorvel/records.h"

namespace quorvel {

// Prompts.
// The system prompt for the instant `t` (seconds since 1970), in the local time zone.
std::string build_system_prompt_at(std::time_t t);
// "YYYY-MM-DD HH:MM:SS +hh:mm" for `t` in the local time zone.
std::string local_date_time_text(std::time_t t);
// "令和7年" and so on: the era of a local calendar date and its year in it.
std::string era_text(int year, unsigned month, unsigned day);
// The Koki year (year + 660).
int koki_year(int year);

// History files.
// The current UTC time (the wall clock) as "YYYYMMDD_HHMMSS".
std::string utc_file_stamp();
// The same for `unix_seconds` (0 for anything earlier than 1970).
std::string utc_file_stamp_at(std::int64_t unix_seconds);
// The title part of a file name: at most 50 characters, characters a file
// name cannot hold (and control characters) turned into "_", white space
// trimmed at both ends.
std::string sanitize_file_title(std::string_view title);

// The conversation turn.
// The summary file's name: "{id}_{updated_at}.md" with ":" in updated_at
// turned into "-" and characters a file name cannot hold turned into "_".
std::string summary_file_name(const Conversation& conversation);
// The payload of the "stream_token" event: {"session_id":"...","token":"..."}.
std::string stream_token_payload(std::string_view session_id, std::string_view token);

// The chat client.
// The steady clock, a real sleep and a per-thread random engine: what
// LlmClient::create puts in the members of a RetryEnvironment left empty.
RetryEnvironment default_retry_environment();

}  // namespace quorvel
