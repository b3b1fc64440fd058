// The conversation turn: one user message in, the model's streamed reply out.
//
// A ConversationManager owns a copy of a session's conversation, the
// conversation settings and a chat client. chat_turn summarises the older
// history when the conversation has more user messages than
// max_history_turns (optionally writing the summary as a Markdown file,
// replaced whole or not at all), streams the reply through on_token piece by
// piece, appends the user message and the reply, and asks for a title on the
// first turn.
//
// Threads: one turn at a time per manager, on the caller's (worker) thread;
// on_token runs on that thread, in order. It takes no lock.
// Failure: the error of the failing step, passed up unchanged ("Failed to
// call Ollama API: {}", "Failed to create summary dir: {}", "Failed to write
// summary md: {}", "Failed to start streaming from Ollama: {}", "Error in
// streaming response: {}"); the caller then drops the copy. A failed title
// request is not a failure of the turn.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "quorvel/chunk.h"
#include "quorvel/config.h"
#include "quorvel/llm.h"
#include "quorvel/records.h"
#include "quorvel/result.h"

namespace quorvel {

using TokenCallback = std::function<void(const std::string&)>;

class ConversationManager {
public:
    ConversationManager(Conversation conversation, ConversationConfig config, LlmClient llm)
        : conversation(std::move(conversation)), config(std::move(config)), llm(std::move(llm)) {}

    // Returns the whole reply.
    Result<std::string> chat_turn(const std::string& user_message, const std::vector<SearchHit>& hits,
                                  const std::string& system_prompt, const TokenCallback& on_token);

    Conversation conversation;
    ConversationConfig config;
    LlmClient llm;
};

// An on_token that sends each piece as the event "stream_token" through
// `emit(event_name, payload)`, which the desktop layer provides. Whatever
// emit does or throws is ignored.
TokenCallback make_stream_token_callback(std::string session_id,
                                         std::function<void(const std::string&, const std::string&)> emit);

}  // namespace quorvel
