// libFuzzer target: the bodies of plain chat-completions replies, read by the
// client's own code for a success status (the first choice's content) and
// for an error status (the API error text). Any body gives a text or one of
// the client's errors; a content is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/llm_replies.h"
#include "quorvel/text_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);

    auto content = quorvel::engine::plain_reply_text(body);
    if (content && !quorvel::is_valid_utf8(*content)) __builtin_trap();
    if (!content && content.error() != "No content in Ollama response" &&
        !content.error().starts_with("Failed to call Ollama API: failed to deserialize api response: "))
        __builtin_trap();

    auto api_error = quorvel::engine::api_error_text(body);
    if (!api_error && !api_error.error().starts_with("failed to deserialize api response: ")) __builtin_trap();
    return 0;
}
