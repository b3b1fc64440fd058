// Chat-completions client: the only way to the language model.
//
// LlmClient sends a list of ChatMessage to an OpenAI-compatible endpoint
// (POST {base_url}/chat/completions with a bearer key) and returns the reply
// text, either whole (chat_completion, which retries a rate-limited 429 with
// randomised, growing delays for at most 900 s) or streamed as server-sent
// events (chat_completion_stream, which hands every piece to on_token at once).
//
// A call gives up when it cannot connect within HttpTimeouts::connect, or
// when nothing at all arrives for HttpTimeouts::silence (a server that
// accepts and then says nothing, or stops in the middle of a reply); it then
// fails with the client's transport error text.
//
// Sharing: each client is its own; clients share nothing but libcurl's
// process-wide set-up. A client keeps the HTTP handle of its last call, so
// its calls one after another reuse one connection.
// Threads: both calls block the calling thread until the reply is complete;
// on_token runs on the calling thread, once per piece, in order. Several calls
// may run at once on one client from different threads (each beyond the
// first then opens a connection of its own).
// Failures are Errors whose message is one of "Failed to call Ollama API: {}",
// "No content in Ollama response", "Failed to start streaming from Ollama: {}"
// or "Error in streaming response: {}". The key is never logged or shown.
//
// init_http_client() sets up libcurl; call it once at start-up before any
// thread starts (create() calls it too, for programs that forget).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quorvel/config.h"
#include "quorvel/result.h"

namespace quorvel {

enum class ChatRole : std::uint8_t { System = 0, User = 1, Assistant = 2 };

struct ChatMessage {
    ChatRole role = ChatRole::User;
    std::string content;
};

// The clock, the sleep and the random source of the 429 retry schedule.
// Tests replace them so that a 900 s schedule runs in milliseconds; a member
// left empty is the steady clock, a real sleep or a per-thread random engine.
struct RetryEnvironment {
    std::function<std::chrono::nanoseconds()> now;            // monotonic
    std::function<void(std::chrono::nanoseconds)> sleep;
    std::function<double()> random;                           // uniform in [0, 1)
};

// How long a call waits for the endpoint: to connect (TCP and TLS), and for
// the next byte of a reply, headers included. A local model server may load
// its model for minutes before its first byte, hence the long silence; tests
// pass short ones.
struct HttpTimeouts {
    std::chrono::milliseconds connect{30'000};
    std::chrono::milliseconds silence{300'000};
};

void init_http_client();

namespace engine {
class HttpTransport;
}

class LlmClient {
public:
    // Sends nothing and checks nothing; a bad URL or key shows at the first call.
    static LlmClient create(LlmConfig config, RetryEnvironment retry = RetryEnvironment{},
                            HttpTimeouts timeouts = HttpTimeouts{});

    LlmClient(LlmClient&&) noexcept;
    LlmClient& operator=(LlmClient&&) noexcept;
    ~LlmClient();

    // The plain reply: the first choice's content, unchanged.
    Result<std::string> chat_completion(std::vector<ChatMessage> messages, float temperature) const;

    // The streamed reply: every piece goes to on_token as it arrives; the
    // result is all pieces joined. On failure the pieces already handed out
    // stay handed out.
    Result<std::string> chat_completion_stream(std::vector<ChatMessage> messages, float temperature,
                                               const std::function<void(const std::string&)>& on_token) const;

    const LlmConfig& config() const { return config_; }

private:
    LlmClient(LlmConfig config, RetryEnvironment retry, std::unique_ptr<engine::HttpTransport> transport);

    LlmConfig config_;
    RetryEnvironment retry_;
    std::unique_ptr<engine::HttpTransport> transport_;  // this client's own
};

}  // namespace quorvel
