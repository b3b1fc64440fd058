// The conversation turn: summarising, prompt, streamed reply, title.
#include "quorvel/conversation.h"

#include <cstdint>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file_io.h"
#include "engine/engine_testing.h"
#include "engine/engine_text.h"
#include "engine/prompt_history.h"
#include "quorvel/clock.h"
#include "quorvel/prompts.h"
#include "quorvel/text_util.h"

namespace quorvel {

namespace {

// The reply request uses 0.7; the summary and title requests use kSummaryTemperature. The tests
// find both values in the request bodies.
constexpr float kReplyTemperature = 0.7f;
constexpr float kSummaryTemperature = 0.3f;

using engine::file_name_part;

// Counts only messages whose role is "user", so assistant and "tool" messages do not count.
// chat_turn uses this count twice: before the turn it compares it with max_history_turns, and
// after the turn it checks for exactly one to decide on a title.
std::size_t count_user_messages(const Conversation& c) {
    std::size_t n = 0;
    for (const Message& m : c.messages) {
        if (m.role == "user") ++n;
    }
    return n;
}

Error err_create_summary_dir(std::string_view cause) { return fail("Failed to create summary dir: {}", cause); }
Error err_write_summary_md(std::string_view cause) { return fail("Failed to write summary md: {}", cause); }

}  // namespace

// Colons become hyphens before file_name_part runs, so "2025-05-17T09:30:15" ends up as
// "2025-05-17T09-30-15" rather than having underscores. The id and the stamp both pass through
// file_name_part, so slashes, backslashes and control characters become "_" and the name stays a
// single component inside summary_dir.
std::string summary_file_name(const Conversation& conversation) {
    std::string updated = conversation.updated_at;
    for (char& c : updated) {
        if (c == ':') c = '-';
    }
    return fmt::format("{}_{}.md", file_name_part(conversation.id), file_name_part(updated));
}

std::string stream_token_payload(std::string_view session_id, std::string_view token) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["session_id"] = session_id;
    j["token"] = token;
    // Invalid UTF-8 in a token is replaced rather than thrown. The output has no indentation and
    // keeps insertion order, so session_id always comes before token.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

TokenCallback make_stream_token_callback(std::string session_id,
                                         std::function<void(const std::string&, const std::string&)> emit) {
    // The lambda takes ownership of session_id and emit, so the callback can outlive the caller's
    // strings. An empty emit turns every call into a no-op. The catch-all also covers exceptions
    // thrown while building the payload, so the streamed reply continues after a failed event.
    return [session_id = std::move(session_id), emit = std::move(emit)](const std::string& piece) {
        if (!emit) return;
        try {
            emit("stream_token", stream_token_payload(session_id, piece));
        } catch (...) {
            // A failed emission does not stop the turn.
        }
    };
}

namespace {

Status write_summary_markdown(const Conversation& conversation, const ConversationConfig& config,
                              const std::string& summary) {
    std::error_code ec;
    // An empty summary_dir skips creation, and the file path is then relative to the working
    // directory. A creation error stops the write before any file is attempted.
    if (!config.summary_dir.empty()) std::filesystem::create_directories(config.summary_dir, ec);
    if (ec) return err_create_summary_dir(os_error_text(ec));

    std::string recent;
    // Lists every message still in the conversation, separated by blank lines. Because
    // summarize_history erases first, these are only the kept 2 x summary_keep_recent messages.
    // The heading still prints summary_keep_recent itself, e.g. "last 1 turns" above two messages.
    for (std::size_t i = 0; i < conversation.messages.size(); ++i) {
        if (i > 0) recent += "\n\n";
        const Message& m = conversation.messages[i];
        recent += fmt::format("**{}**: {}", m.role, m.content);
    }
    std::string content = fmt::format("# Session: {}\n\n## Summary\n{}\n\n## Recent Messages (last {} turns)\n{}\n",
                                      conversation.id, summary, config.summary_keep_recent, recent);
    std::string path = (std::filesystem::path(config.summary_dir) / summary_file_name(conversation)).string();
    Status written = write_file_atomically(path, content);
    if (!written) return err_write_summary_md(written.error());
    return ok_status();
}

// The messages before the last 2 x summary_keep_recent replaced by their
// summary (added to an earlier one), written as Markdown when asked.
Status summarize_history(Conversation& conversation, const ConversationConfig& config, const LlmClient& llm) {
    // 2 x summary_keep_recent, held at the largest count instead of wrapping
    // round to a small number that would summarise away the recent messages.
    const std::uint64_t recent = config.summary_keep_recent;
    // Example: with summary_keep_recent 1, keep is 2, so six messages leave the first four to be
    // summarised. If summary_keep_recent exceeds SIZE_MAX / 2, keep becomes SIZE_MAX, n <= keep
    // always holds, and nothing is summarised.
    const std::size_t keep = recent > SIZE_MAX / 2 ? SIZE_MAX : static_cast<std::size_t>(2 * recent);
    const std::size_t n = conversation.messages.size();
    if (n <= keep) return ok_status();

    std::string lines;
    for (std::size_t i = 0; i < n - keep; ++i) {
        if (i > 0) lines += '\n';
        const Message& m = conversation.messages[i];
        lines += fmt::format("{}: {}", m.role, m.content);
    }
    std::string prompt = fmt::format(
        "以下の会話を3〜5文で簡潔に要約してください。重要な事実・決定事項・文脈を保持してください。\n\n{}", lines);
    // A single non-streamed user message at the summary temperature. If it fails, the macro
    // returns before the summary or the messages are touched, so the conversation is left as it
    // was.
    Result<std::string> fresh = llm.chat_completion({{ChatRole::User, std::move(prompt)}}, kSummaryTemperature);
    QUORVEL_RETURN_IF_ERROR(fresh);

    // The new text goes after any earlier summary, separated by a blank line, e.g. "old\n\nnew".
    // It is not trimmed, so spaces around the model's reply are kept.
    std::string summary = conversation.summary ? fmt::format("{}\n\n{}", *conversation.summary, *fresh) : *fresh;
    conversation.summary = summary;
    // The messages are erased before the Markdown is written. A failed directory or file write
    // therefore still leaves the conversation shortened with the new summary, and the turn returns
    // that error.
    conversation.messages.erase(conversation.messages.begin(),
                                conversation.messages.begin() + static_cast<std::ptrdiff_t>(n - keep));

    if (config.auto_save_summary) return write_summary_markdown(conversation, config, summary);
    return ok_status();
}

// Asks for a title made from the first message.
void generate_title(Conversation& conversation, const LlmClient& llm, const std::string& user_message) {
    std::string prompt = fmt::format(
        "以下のメッセージから会話タイトルを10文字以内で生成してください。タイトルのみ返してください。\n\n{}",
        user_message);
    // Any failure is swallowed: the turn's result does not depend on the title.
    Result<std::string> title = llm.chat_completion({{ChatRole::User, std::move(prompt)}}, kSummaryTemperature);
    if (!title) return;  // the title stays unset; a later first-turn state asks again
    // A blank reply trims to "" and is still stored as a set title, so the !conversation.title
    // check in chat_turn never asks again.
    conversation.title = std::string(trimmed(*title));
}

}  // namespace

Result<std::string> ConversationManager::chat_turn(const std::string& user_message, const std::vector<SearchHit>& hits,
                                                   const std::string& system_prompt, const TokenCallback& on_token) {
    // The check is strictly greater: with max_history_turns 3, three earlier user messages do not
    // trigger summarising but four do. Summarising runs before the history is built, so the reply
    // request already carries the new summary. A summarising error ends the turn before anything
    // is appended.
    if (count_user_messages(conversation) > config.max_history_turns) {
        QUORVEL_RETURN_IF_ERROR(summarize_history(conversation, config, llm));
    }

    std::string context = build_context(hits);
    std::vector<ChatMessage> history = engine::build_history_messages(conversation);
    std::vector<ChatMessage> messages = build_chat_messages(system_prompt, context, std::move(history), user_message);

    // on_token receives each streamed piece as it arrives. On failure the macro returns before
    // either message is added, so a failed or interrupted stream leaves the conversation without
    // the new exchange.
    Result<std::string> reply = llm.chat_completion_stream(std::move(messages), kReplyTemperature, on_token);
    QUORVEL_RETURN_IF_ERROR(reply);

    // Both messages are added only after a complete reply, user first, each stamped separately
    // with now_unix_seconds.
    Message user{"user", user_message, now_unix_seconds()};
    add_message(conversation, std::move(user));
    Message assistant{"assistant", *reply, now_unix_seconds()};
    add_message(conversation, std::move(assistant));

    // Asks only when no title is set and exactly one user message exists after the append. That
    // happens on the first turn, or again after summarising with summary_keep_recent 0 has removed
    // every earlier message. The prompt uses the raw user message.
    if (!conversation.title && count_user_messages(conversation) == 1) generate_title(conversation, llm, user_message);
    return reply;
}

}  // namespace quorvel
