// How the chat client reads what a server sends back, apart from the
// transport (internal to the engine): the body of a plain reply, and the
// body of a streamed reply once its status and content type were accepted.
// The network path hands them the bytes as they arrive; so do the fuzz
// targets. One StreamedReply per call; it is not shared between threads.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/sse_reader.h"
#include "quorvel/result.h"

namespace quorvel::engine {

// "type: message (param: p) (code: c)" from an error reply body, or an Error
// "failed to deserialize api response: {}" when the body is not one.
Result<std::string> api_error_text(std::string_view body);

// What a plain call gives for a body with a 2xx status: the first choice's
// content, unchanged; "No content in Ollama response"; or "Failed to call
// Ollama API: failed to deserialize api response: {}".
Result<std::string> plain_reply_text(std::string_view body);

// The events of a streamed body: each chunk's first choice's delta content
// is appended to `reply` and handed to on_token (which must outlive this).
struct StreamedReply {
    explicit StreamedReply(const std::function<void(const std::string&)>& on_token);
    ~StreamedReply();
    StreamedReply(const StreamedReply&) = delete;
    StreamedReply& operator=(const StreamedReply&) = delete;

    // The next bytes of the body, split anywhere. False once reading stops:
    // "[DONE]" came (done) or a chunk could not be read (error).
    bool feed(std::string_view bytes);

    bool done = false;
    std::optional<std::string> error;  // the text inside "Error in streaming response: {}"
    std::string reply;

private:
    bool event(const SseEvent& ev);

    const std::function<void(const std::string&)>& on_token_;
    std::unique_ptr<SseReader> reader_;
};

}  // namespace quorvel::engine
