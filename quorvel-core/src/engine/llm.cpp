// The chat-completions protocol: the request body, the checks of the
// replies, the 429 retry and the streamed reply read through the
// server-sent-events reader. The bytes travel through engine/llm_transport.h.
#include "quorvel/llm.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json_error_text.h"
#include "base/record_errors.h"
#include "engine/engine_testing.h"
#include "engine/llm_replies.h"
#include "engine/llm_transport.h"
#include "engine/sse_reader.h"

namespace quorvel {

namespace {

using json = nlohmann::json;

// ---------------------------------------------------------------------------
// Shape checks of the replies, in the reading-error texts of the records'
// reader: "missing field `x`", "invalid type: <found>, expected <what>".

std::string describe(const json& v) {
    // Names a found value the way the error texts show it. A string appears with its JSON quoting,
    // numbers and booleans go through the shared describe helpers, and containers are named by
    // kind only.
    switch (v.type()) {
        // The replace handler turns invalid UTF-8 into replacement characters, so describing such
        // a string does not throw.
        case json::value_t::string: return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
        case json::value_t::number_unsigned: return describe_unsigned(v.get<std::uint64_t>());
        case json::value_t::number_integer: return describe_integer(v.get<std::int64_t>());
        case json::value_t::number_float: return describe_float(v.get<double>(), FloatForm::Shortest);
        case json::value_t::boolean: return describe_boolean(v.get<bool>());
        case json::value_t::null: return std::string(kDescribeNull);
        case json::value_t::array: return std::string(kDescribeSequence);
        case json::value_t::object: return std::string(kDescribeMap);
        default: return "unknown";
    }
}

// Thrown by the checks below and caught in parse_reply and api_error_text, which turn it into a
// "failed to deserialize" Error.
struct ShapeError {
    std::string message;
};

// Returns null when `key` is absent. find on a value that is not an object yields end(), so such a
// value also gives null.
const json* member(const json& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

const json& require(const json& obj, const char* key) {
    const json* v = member(obj, key);
    if (!v) throw ShapeError{missing_field(key)};
    return *v;
}

void require_object(const json& v, std::string_view what) {
    if (!v.is_object()) throw ShapeError{invalid_type(describe(v), what)};
}

void require_string(const json& obj, const char* key) {
    const json& v = require(obj, key);
    if (!v.is_string()) throw ShapeError{invalid_type(describe(v), "a string")};
}

void require_u32(const json& obj, const char* key) {
    const json& v = require(obj, key);
    if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
            throw ShapeError{invalid_value(describe(v), "u32")};
        return;
    }
    if (v.is_number_integer()) throw ShapeError{invalid_value(describe(v), "u32")};
    throw ShapeError{invalid_type(describe(v), "u32")};
}

// Absent, null or a string.
const std::string* optional_string(const json& obj, const char* key) {
    const json* v = member(obj, key);
    if (!v || v->is_null()) return nullptr;
    if (!v->is_string()) throw ShapeError{invalid_type(describe(*v), "a string")};
    return v->get_ptr<const std::string*>();
}

// Checks the kind only; the members of the object are not looked at.
void optional_object(const json& obj, const char* key, std::string_view what) {
    const json* v = member(obj, key);
    if (!v || v->is_null()) return;
    if (!v->is_object()) throw ShapeError{invalid_type(describe(*v), what)};
}

std::string deserialize_error(std::string_view cause) {
    return fmt::format("failed to deserialize api response: {}", cause);
}

// The one thing of a reply that is used: its first choice's "content".
struct FirstChoice {
    bool present = false;                // "choices" was not empty
    std::optional<std::string> content;  // a string, not null or absent
};

// Parses `body` and checks the members every reply object shares. Returns the
// content of the first choice's `inner` member ("message" or "delta"). Only
// that text is copied: a reply's other members may nest without limit, and
// copying a json value recurses once per level.
Result<FirstChoice> parse_reply(std::string_view body, const char* inner) {
    try {
        // Malformed text and invalid UTF-8 both throw a json::exception, handled by the last
        // catch.
        json j = json::parse(body.begin(), body.end());
        // The checks run in a fixed order, so the first missing or mistyped member decides the
        // message.
        require_object(j, "struct CreateChatCompletionResponse");
        require_string(j, "id");
        require_string(j, "object");
        require_u32(j, "created");
        require_string(j, "model");
        const json& choices = require(j, "choices");
        if (!choices.is_array()) throw ShapeError{invalid_type(describe(choices), "a sequence")};
        optional_object(j, "usage", "struct CompletionUsage");
        optional_string(j, "system_fingerprint");
        optional_string(j, "service_tier");
        FirstChoice first;
        // Every choice is checked, not only the first, so a malformed later choice fails the whole
        // reply even when the first one had content.
        for (const json& choice : choices) {
            require_object(choice, "struct ChatChoice");
            require_u32(choice, "index");
            const json& m = require(choice, inner);
            require_object(m, "struct ChatCompletionResponseMessage");
            const std::string* content = optional_string(m, "content");
            optional_string(m, "role");
            optional_string(choice, "finish_reason");
            optional_object(choice, "logprobs", "struct ChatChoiceLogprobs");
            // present is set by the first choice even when its content is null or absent; later
            // choices never change the result.
            if (!first.present) {
                first.present = true;
                if (content) first.content = *content;
            }
        }
        // With an empty "choices", present stays false and there is no content.
        return first;
    } catch (const ShapeError& e) {
        return Error{deserialize_error(e.message)};
    } catch (const json::exception& e) {
        return Error{deserialize_error(json_error_text(e.what()))};
    }
}

// ---------------------------------------------------------------------------
// The request.

std::string format_temperature(float t) {
    // t != t holds only for NaN. NaN and the infinities have no JSON number form, so they are sent
    // as null.
    if (t != t || t == std::numeric_limits<float>::infinity() || t == -std::numeric_limits<float>::infinity())
        return "null";
    std::array<char, 32> buf{};
    // to_chars gives the shortest text that reads back as the same float, so 0.7f is written as
    // 0.7.
    auto res = std::to_chars(buf.data(), buf.data() + buf.size(), t);
    std::string s(buf.data(), res.ptr);
    // A whole value such as 1 prints as "1", and ".0" turns it into 1.0. A form with an exponent,
    // such as 1e+20, is left as it is.
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

const char* role_name(ChatRole role) {
    switch (role) {
        case ChatRole::System: return "system";
        case ChatRole::User: return "user";
        case ChatRole::Assistant: return "assistant";
    }
    // Reached only for a value outside the three named roles; such a value is sent as "user".
    return "user";
}

// The wire form of one message: {"role":"system|user|assistant","content":"..."}.
std::string to_request_message(const ChatMessage& message) {
    // ordered_json keeps "role" before "content"; plain json would sort the keys and put content
    // first.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["role"] = role_name(message.role);
    j["content"] = message.content;
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The compact request body; `stream` adds "stream":true.
std::string request_body(const std::vector<ChatMessage>& messages, const std::string& model, bool stream,
                         float temperature) {
    // The body is built by hand so its keys come in a fixed order: messages, model, the optional
    // stream, then temperature.
    std::string body = "{\"messages\":[";
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (i > 0) body += ',';
        body += to_request_message(messages[i]);
    }
    body += "],\"model\":";
    // Dumping through json quotes and escapes the model name.
    body += json(model).dump(-1, ' ', false, json::error_handler_t::replace);
    if (stream) body += ",\"stream\":true";
    body += ",\"temperature\":";
    body += format_temperature(temperature);
    body += '}';
    return body;
}

Error err_call_llm_api(std::string_view cause) { return fail("Failed to call Ollama API: {}", cause); }
Error err_start_streaming(std::string_view cause) { return fail("Failed to start streaming from Ollama: {}", cause); }
Error err_streaming_response(std::string_view cause) { return fail("Error in streaming response: {}", cause); }

}  // namespace

RetryEnvironment default_retry_environment() {
    RetryEnvironment env;
    env.now = [] {
        // A steady clock keeps the elapsed time of retries unaffected by changes to the wall
        // clock.
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
    };
    env.sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
    env.random = [] {
        // One generator per thread, seeded once, so concurrent callers share no generator state.
        thread_local std::mt19937_64 engine{std::random_device{}()};
        return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
    };
    return env;
}

LlmClient LlmClient::create(LlmConfig config, RetryEnvironment retry, HttpTimeouts timeouts) {
    init_http_client();
    RetryEnvironment defaults = default_retry_environment();
    // Each hook the caller leaves empty is filled from the defaults, so a caller can replace just
    // one of them.
    if (!retry.now) retry.now = defaults.now;
    if (!retry.sleep) retry.sleep = defaults.sleep;
    if (!retry.random) retry.random = defaults.random;
    auto transport = std::make_unique<engine::HttpTransport>(config.base_url, config.api_key, timeouts);
    return LlmClient(std::move(config), std::move(retry), std::move(transport));
}

LlmClient::LlmClient(LlmConfig config, RetryEnvironment retry, std::unique_ptr<engine::HttpTransport> transport)
    : config_(std::move(config)), retry_(std::move(retry)), transport_(std::move(transport)) {}
LlmClient::LlmClient(LlmClient&&) noexcept = default;
LlmClient& LlmClient::operator=(LlmClient&&) noexcept = default;
LlmClient::~LlmClient() = default;

namespace engine {

// Builds "type: message (param: p) (code: c)", where each optional part appears only when it is a
// string. For example, type x, message m and code c give "x: m (code: c)".
Result<std::string> api_error_text(std::string_view body) {
    try {
        json j = json::parse(body.begin(), body.end());
        require_object(j, "struct WrappedError");
        const json& e = require(j, "error");
        require_object(e, "struct ApiError");
        require_string(e, "message");
        const std::string* type = optional_string(e, "type");
        const std::string* param = optional_string(e, "param");
        const std::string* code = optional_string(e, "code");
        std::string text;
        if (type) text += *type + ": ";
        // "message" was checked above to be present and a string, so this get cannot fail.
        text += e["message"].get<std::string>();
        if (param) text += fmt::format(" (param: {})", *param);
        if (code) text += fmt::format(" (code: {})", *code);
        return text;
    } catch (const ShapeError& e) {
        return Error{deserialize_error(e.message)};
    } catch (const json::exception& e) {
        return Error{deserialize_error(json_error_text(e.what()))};
    }
}

// No choices, or a first choice whose content is null or absent, ends in the no-content error.
// Shape errors get the call prefix instead.
Result<std::string> plain_reply_text(std::string_view body) {
    Result<FirstChoice> parsed = parse_reply(body, "message");
    if (!parsed) return err_call_llm_api(parsed.error());
    if (!parsed->content) return fail("No content in Ollama response");
    return std::move(*parsed->content);
}

// The reader's callback holds `this`, so the reply must stay where it was built for as long as the
// reader lives.
StreamedReply::StreamedReply(const std::function<void(const std::string&)>& on_token)
    : on_token_(on_token), reader_(std::make_unique<SseReader>([this](const SseEvent& ev) { return event(ev); })) {}
StreamedReply::~StreamedReply() = default;

bool StreamedReply::feed(std::string_view bytes) { return reader_->feed(bytes); }

bool StreamedReply::event(const SseEvent& ev) {
    // Sets done and returns false, so no further events are processed as reply text.
    if (ev.data == "[DONE]") {
        done = true;
        return false;
    }
    // Each streamed chunk is a whole reply object whose choices carry "delta" in place of
    // "message".
    Result<FirstChoice> parsed = parse_reply(ev.data, "delta");
    if (!parsed) {
        error = parsed.error();
        return false;
    }
    // A chunk whose delta content is null or absent adds nothing, and streaming goes on.
    if (!parsed->content) return true;
    const std::string& piece = *parsed->content;
    // The piece is appended before the callback runs, so a throwing callback cannot drop it from
    // the reply.
    reply += piece;
    try {
        on_token_(piece);
    } catch (...) {
        // Whatever the callback does is its own matter.
    }
    return true;
}

}  // namespace engine

Result<std::string> LlmClient::chat_completion(std::vector<ChatMessage> messages, float temperature) const {
    const RetryEnvironment& env = retry_;
    using namespace std::chrono;
    // The whole call gives up 900 s after the first attempt, and the back-off interval is capped
    // at 60 s.
    const nanoseconds max_elapsed = seconds(900);
    const nanoseconds max_interval = seconds(60);
    // The interval starts at 0.5 s and grows by half after each retry: 0.75 s, 1.125 s and so on.
    // Once it reaches 40 s, which is 60 divided by 1.5, it is set to 60 s.
    double interval_ns = 0.5e9;
    const nanoseconds start = env.now();

    while (true) {
        // The request is formed anew for every attempt.
        std::string body = request_body(messages, config_.model, false, temperature);
        std::string reply;
        engine::HttpReceiver receiver;
        receiver.on_body = [&reply](std::string_view piece) {
            reply.append(piece);
            return true;
        };
        // false means no streaming, so on_body gathers the whole body into `reply`.
        Result<engine::HttpExchange> exchange = transport_->post(body, false, receiver);
        // Transport errors and HTTP-level failures end the call at once, without a retry.
        if (!exchange) return err_call_llm_api(exchange.error());
        if (exchange->failure) return err_call_llm_api(fmt::format("http error: {}", *exchange->failure));
        const long status = exchange->status;

        if (status >= 200 && status <= 299) return engine::plain_reply_text(reply);

        // A body that is not an API error object returns its shape error instead of the status.
        Result<std::string> api_error = engine::api_error_text(reply);
        if (!api_error) return err_call_llm_api(api_error.error());
        bool retryable = false;
        // Only 429 is retried, and not when the error type is "insufficient_quota".
        if (status == 429) {
            // The parse does not throw, since this body already passed api_error_text. On a
            // non-const json, [] inserts null for an absent member, so a missing type leaves t
            // null and the call is retried.
            json e = json::parse(reply, nullptr, false);
            const json& t = e["error"]["type"];
            retryable = !(t.is_string() && t.get<std::string>() == "insufficient_quota");
        }
        if (!retryable) return err_call_llm_api(*api_error);

        // Exponential back-off with jitter; the whole call gives up after 900 s.
        const nanoseconds elapsed = env.now() - start;
        // Checked before sleeping, so a call already past 900 s returns the last API error.
        if (elapsed > max_elapsed) return err_call_llm_api(*api_error);
        const double low = interval_ns * 0.5;
        const double high = interval_ns * 1.5;
        // The delay is low plus a random share of the range. With interval 0.5e9 and random 0.5,
        // it is 0.25e9 + 0.5 × (0.5e9 + 1), about 0.5e9 ns.
        const nanoseconds delay(static_cast<std::int64_t>(low + env.random() * (high - low + 1.0)));
        if (interval_ns >= static_cast<double>(max_interval.count()) / 1.5) {
            interval_ns = static_cast<double>(max_interval.count());
        } else {
            interval_ns *= 1.5;
        }
        // A delay that would carry the call past 900 s is not taken, and the call returns the last
        // API error instead.
        if (elapsed + delay > max_elapsed) return err_call_llm_api(*api_error);
        env.sleep(delay);
    }
}

namespace {

// Compares only the media type before any parameter, trimmed of spaces and tabs and without regard
// to case. For example, " Text/Event-Stream; charset=utf-8" matches.
bool is_event_stream(std::string_view content_type) {
    std::string_view media = content_type.substr(0, content_type.find(';'));
    while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
    while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
    static constexpr std::string_view want = "text/event-stream";
    if (media.size() != want.size()) return false;
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(media[i])) != want[i]) return false;
    }
    return true;
}

// What one streamed call has received so far.
struct StreamState : engine::StreamedReply {
    using StreamedReply::StreamedReply;
    bool checked = false;  // status and content type looked at

    // The status and the content type of the response, once its head is in.
    bool check_head(long status, std::string_view content_type) {
        checked = true;
        if (status != 200) {
            error = fmt::format("stream failed: Invalid status code: {}", status);
            return false;
        }
        if (!is_event_stream(content_type)) {
            error = fmt::format("stream failed: Invalid header value: {}", content_type);
            return false;
        }
        return true;
    }
};

}  // namespace

Result<std::string> LlmClient::chat_completion_stream(std::vector<ChatMessage> messages, float temperature,
                                                      const std::function<void(const std::string&)>& on_token) const {
    std::string body = request_body(messages, config_.model, true, temperature);
    std::function<void(const std::string&)> ignore = [](const std::string&) {};
    // An empty callback is replaced by one that does nothing, so event can always call on_token_.
    StreamState state(on_token ? on_token : ignore);
    engine::HttpReceiver receiver;
    // The head is checked before any body bytes reach the SSE reader; its false return is handed
    // to the transport.
    receiver.on_head = [&state](long status, std::string_view content_type) {
        return state.check_head(status, content_type);
    };
    receiver.on_body = [&state](std::string_view piece) { return state.feed(piece); };
    Result<engine::HttpExchange> exchange = transport_->post(body, true, receiver);
    if (!exchange) return err_start_streaming(exchange.error());

    // The order matters. A seen [DONE] wins over any later failure, then comes a recorded error,
    // then the head of a response without a body, then the transport's failure. Failing all of
    // these, the stream ended without [DONE].
    if (state.done) return std::move(state.reply);
    if (state.error) return err_streaming_response(*state.error);
    // A response without a body: its head still decides.
    if (!state.checked && exchange->status != 0 && !state.check_head(exchange->status, exchange->content_type))
        return err_streaming_response(*state.error);
    // A transport failure is reported only when no head check or event has already given a reason.
    if (exchange->failure) return err_streaming_response(fmt::format("stream failed: {}", *exchange->failure));
    return err_streaming_response("stream failed: Stream ended");
}

}  // namespace quorvel
