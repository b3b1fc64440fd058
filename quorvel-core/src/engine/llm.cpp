// Chat-completions client over libcurl, with its own server-sent-events reader.
#include "quorvel/llm.h"

#include <curl/curl.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/record_errors.h"
#include "engine/llm_replies.h"
#include "engine/sse_reader.h"

namespace quorvel {

namespace {

using json = nlohmann::json;

// ---------------------------------------------------------------------------
// Shape checks of the replies, in the reading-error texts of the records'
// reader: "missing field `x`", "invalid type: <found>, expected <what>".

std::string describe(const json& v) {
    switch (v.type()) {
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

struct ShapeError {
    std::string message;
};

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

void optional_object(const json& obj, const char* key, std::string_view what) {
    const json* v = member(obj, key);
    if (!v || v->is_null()) return;
    if (!v->is_object()) throw ShapeError{invalid_type(describe(*v), what)};
}

// The parser's own message without its "[json.exception...] " tag.
std::string parse_error_text(const json::exception& e) {
    std::string what = e.what();
    if (!what.empty() && what[0] == '[') {
        std::size_t close = what.find("] ");
        if (close != std::string::npos) what.erase(0, close + 2);
    }
    return what;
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
        json j = json::parse(body.begin(), body.end());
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
        for (const json& choice : choices) {
            require_object(choice, "struct ChatChoice");
            require_u32(choice, "index");
            const json& m = require(choice, inner);
            require_object(m, "struct ChatCompletionResponseMessage");
            const std::string* content = optional_string(m, "content");
            optional_string(m, "role");
            optional_string(choice, "finish_reason");
            optional_object(choice, "logprobs", "struct ChatChoiceLogprobs");
            if (!first.present) {
                first.present = true;
                if (content) first.content = *content;
            }
        }
        return first;
    } catch (const ShapeError& e) {
        return Error{deserialize_error(e.message)};
    } catch (const json::exception& e) {
        return Error{deserialize_error(parse_error_text(e))};
    }
}

// ---------------------------------------------------------------------------
// libcurl plumbing.

std::once_flag g_curl_once;

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user);
void unlock_share(CURL*, curl_lock_data data, void* user);

bool key_is_header_value(std::string_view key) {
    for (unsigned char c : key) {
        if ((c <= 0x08) || (c >= 0x0A && c <= 0x1F) || c == 0x7F) return false;
    }
    return true;
}

struct Headers {
    curl_slist* list = nullptr;
    ~Headers() { curl_slist_free_all(list); }
    void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

std::string transport_text(CURLcode rc, const char* errbuf) {
    if (errbuf && errbuf[0]) return errbuf;
    return curl_easy_strerror(rc);
}

std::string format_temperature(float t) {
    if (t != t || t == std::numeric_limits<float>::infinity() || t == -std::numeric_limits<float>::infinity())
        return "null";
    std::array<char, 32> buf{};
    auto res = std::to_chars(buf.data(), buf.data() + buf.size(), t);
    std::string s(buf.data(), res.ptr);
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

const char* role_name(ChatRole role) {
    switch (role) {
        case ChatRole::System: return "system";
        case ChatRole::User: return "user";
        case ChatRole::Assistant: return "assistant";
    }
    return "user";
}

// The wire form of one message: {"role":"system|user|assistant","content":"..."}.
std::string to_request_message(const ChatMessage& message) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["role"] = role_name(message.role);
    j["content"] = message.content;
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

Error err_call_llm_api(std::string_view cause) { return fail("Failed to call Ollama API: {}", cause); }
Error err_start_streaming(std::string_view cause) { return fail("Failed to start streaming from Ollama: {}", cause); }
Error err_streaming_response(std::string_view cause) { return fail("Error in streaming response: {}", cause); }

}  // namespace

// The shared part of a client: settings and the connection pool.
//
// libcurl cannot share one connection cache between threads, so the pool is
// a set of idle easy handles: each keeps its own live connections, a call
// takes one (or makes one) and gives it back reset when done.
struct LlmClient::Connection {
    std::string api_base;
    std::string api_key;
    RetryEnvironment retry;
    HttpTimeouts timeouts;
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::mutex pool_mutex;
    std::vector<CURL*> idle;
    static constexpr std::size_t kMaxIdle = 8;

    CURL* acquire() {
        {
            std::lock_guard<std::mutex> lock(pool_mutex);
            if (!idle.empty()) {
                CURL* h = idle.back();
                idle.pop_back();
                return h;
            }
        }
        return curl_easy_init();
    }

    void release(CURL* h) {
        if (!h) return;
        curl_easy_reset(h);  // keeps the handle's live connections
        std::lock_guard<std::mutex> lock(pool_mutex);
        if (idle.size() < kMaxIdle) {
            idle.push_back(h);
            return;
        }
        curl_easy_cleanup(h);
    }

    Connection(std::string base, std::string key, RetryEnvironment r, HttpTimeouts t)
        : api_base(std::move(base)), api_key(std::move(key)), retry(std::move(r)), timeouts(t) {
        share = curl_share_init();
        if (share) {
            curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock_share);
            curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock_share);
            curl_share_setopt(share, CURLSHOPT_USERDATA, this);
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        }
    }
    ~Connection() {
        for (CURL* h : idle) curl_easy_cleanup(h);
        if (share) curl_share_cleanup(share);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Checks the URL and the key; sets every option of one request.
    // Returns the error text (without prefix) when the request cannot be formed.
    std::optional<std::string> prepare(CURL* h, Headers& headers, const std::string& body, bool stream,
                                       char* errbuf) const {
        const std::string url = api_base + "/chat/completions";
        CURLU* u = curl_url();
        CURLUcode uc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
        curl_url_cleanup(u);
        if (uc != CURLUE_OK) return fmt::format("http error: builder error: invalid URL: {}", curl_url_strerror(uc));
        if (!key_is_header_value(api_key)) return std::string("the API key is not a valid HTTP header value");
        if (!h) return std::string("http error: cannot create an HTTP request");

        headers.add("Authorization: Bearer " + api_key);
        headers.add("OpenAI-Beta: assistants=v2");
        headers.add("Content-Type: application/json");
        headers.add(stream ? "Accept: text/event-stream" : "Accept: */*");
        headers.add("Expect:");

        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
        if (share) curl_easy_setopt(h, CURLOPT_SHARE, share);
        return std::nullopt;
    }
};

namespace {

// One easy handle taken from the client's pool for one request.
struct Easy {
    explicit Easy(LlmClient::Connection& c) : connection(c), handle(c.acquire()) {}
    ~Easy() { connection.release(handle); }
    Easy(const Easy&) = delete;
    Easy& operator=(const Easy&) = delete;

    LlmClient::Connection& connection;
    CURL* handle;
};

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<LlmClient::Connection*>(user)->locks[static_cast<std::size_t>(data)].lock();
}

void unlock_share(CURL*, curl_lock_data data, void* user) {
    static_cast<LlmClient::Connection*>(user)->locks[static_cast<std::size_t>(data)].unlock();
}

std::size_t append_body(char* ptr, std::size_t size, std::size_t nmemb, void* user) {
    static_cast<std::string*>(user)->append(ptr, size * nmemb);
    return size * nmemb;
}

// Ends a transfer that has received nothing for `limit`: a server that
// accepts the connection and then stays silent would otherwise keep the call,
// and the user's turn with it, waiting for ever. The clock starts with the
// request and restarts with every byte of the head or the body.
struct SilenceWatch {
    using Clock = std::chrono::steady_clock;

    explicit SilenceWatch(std::chrono::milliseconds l) : limit(l), last(Clock::now()) {}

    // Set on the handle of one request; `this` must outlive the transfer.
    void attach(CURL* h) {
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    }

    // The transport error's text when the watch ended the transfer.
    std::optional<std::string> timeout_text() const {
        if (!fired) return std::nullopt;
        const auto ms = limit.count();
        if (ms % 1000 == 0) return fmt::format("timed out: nothing received for {} s", ms / 1000);
        return fmt::format("timed out: nothing received for {} ms", ms);
    }

    static std::size_t on_header(char*, std::size_t size, std::size_t nmemb, void* user) {
        static_cast<SilenceWatch*>(user)->last = Clock::now();
        return size * nmemb;
    }

    // libcurl calls this often while bytes flow and about once a second while
    // none do; a non-zero return aborts the transfer.
    static int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
        auto* w = static_cast<SilenceWatch*>(user);
        const Clock::time_point now = Clock::now();
        if (dlnow != w->received) {
            w->received = dlnow;
            w->last = now;
            return 0;
        }
        if (now - w->last < w->limit) return 0;
        w->fired = true;
        return 1;
    }

    std::chrono::milliseconds limit;
    Clock::time_point last;
    curl_off_t received = 0;
    bool fired = false;
};

}  // namespace

RetryEnvironment default_retry_environment() {
    RetryEnvironment env;
    env.now = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
    };
    env.sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
    env.random = [] {
        thread_local std::mt19937_64 engine{std::random_device{}()};
        return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
    };
    return env;
}

void init_http_client() {
    std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

LlmClient LlmClient::create(LlmConfig config, RetryEnvironment retry, HttpTimeouts timeouts) {
    init_http_client();
    RetryEnvironment defaults = default_retry_environment();
    if (!retry.now) retry.now = defaults.now;
    if (!retry.sleep) retry.sleep = defaults.sleep;
    if (!retry.random) retry.random = defaults.random;
    auto connection = std::make_shared<Connection>(config.base_url, config.api_key, std::move(retry), timeouts);
    return LlmClient(std::move(config), std::move(connection));
}

LlmClient::LlmClient(LlmConfig config, std::shared_ptr<Connection> connection)
    : config_(std::move(config)), connection_(std::move(connection)) {}
LlmClient::LlmClient(LlmClient&&) noexcept = default;
LlmClient& LlmClient::operator=(LlmClient&&) noexcept = default;
LlmClient::~LlmClient() = default;

namespace {

// The compact request body; `stream` adds "stream":true.
std::string request_body(const std::vector<ChatMessage>& messages, const std::string& model, bool stream,
                         float temperature) {
    std::string body = "{\"messages\":[";
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (i > 0) body += ',';
        body += to_request_message(messages[i]);
    }
    body += "],\"model\":";
    body += json(model).dump(-1, ' ', false, json::error_handler_t::replace);
    if (stream) body += ",\"stream\":true";
    body += ",\"temperature\":";
    body += format_temperature(temperature);
    body += '}';
    return body;
}

}  // namespace

namespace llm_detail {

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
        text += e["message"].get<std::string>();
        if (param) text += fmt::format(" (param: {})", *param);
        if (code) text += fmt::format(" (code: {})", *code);
        return text;
    } catch (const ShapeError& e) {
        return Error{deserialize_error(e.message)};
    } catch (const json::exception& e) {
        return Error{deserialize_error(parse_error_text(e))};
    }
}

Result<std::string> plain_reply_text(std::string_view body) {
    Result<FirstChoice> parsed = parse_reply(body, "message");
    if (!parsed) return err_call_llm_api(parsed.error());
    if (!parsed->content) return fail("No content in Ollama response");
    return std::move(*parsed->content);
}

StreamedReply::StreamedReply(const std::function<void(const std::string&)>& on_token)
    : on_token_(on_token), reader_(std::make_unique<SseReader>([this](const SseEvent& ev) { return event(ev); })) {}
StreamedReply::~StreamedReply() = default;

bool StreamedReply::feed(std::string_view bytes) { return reader_->feed(bytes); }

bool StreamedReply::event(const SseEvent& ev) {
    if (ev.data == "[DONE]") {
        done = true;
        return false;
    }
    Result<FirstChoice> parsed = parse_reply(ev.data, "delta");
    if (!parsed) {
        error = parsed.error();
        return false;
    }
    if (!parsed->content) return true;
    const std::string& piece = *parsed->content;
    reply += piece;
    try {
        on_token_(piece);
    } catch (...) {
        // Whatever the callback does is its own matter.
    }
    return true;
}

}  // namespace llm_detail

Result<std::string> LlmClient::chat_completion(std::vector<ChatMessage> messages, float temperature) const {
    const RetryEnvironment& env = connection_->retry;
    using namespace std::chrono;
    const nanoseconds max_elapsed = seconds(900);
    const nanoseconds max_interval = seconds(60);
    double interval_ns = 0.5e9;
    const nanoseconds start = env.now();

    while (true) {
        // The request is formed anew for every attempt.
        std::string body = request_body(messages, config_.model, false, temperature);
        Easy easy(*connection_);
        Headers headers;
        char errbuf[CURL_ERROR_SIZE] = {0};
        if (auto bad = connection_->prepare(easy.handle, headers, body, false, errbuf)) return err_call_llm_api(*bad);
        std::string reply;
        curl_easy_setopt(easy.handle, CURLOPT_WRITEFUNCTION, append_body);
        curl_easy_setopt(easy.handle, CURLOPT_WRITEDATA, &reply);
        SilenceWatch watch(connection_->timeouts.silence);
        watch.attach(easy.handle);
        CURLcode rc = curl_easy_perform(easy.handle);
        if (rc != CURLE_OK) {
            std::string cause = watch.timeout_text().value_or(transport_text(rc, errbuf));
            return err_call_llm_api(fmt::format("http error: {}", cause));
        }
        long status = 0;
        curl_easy_getinfo(easy.handle, CURLINFO_RESPONSE_CODE, &status);

        if (status >= 200 && status <= 299) return llm_detail::plain_reply_text(reply);

        Result<std::string> api_error = llm_detail::api_error_text(reply);
        if (!api_error) return err_call_llm_api(api_error.error());
        bool retryable = false;
        if (status == 429) {
            json e = json::parse(reply, nullptr, false);
            const json& t = e["error"]["type"];
            retryable = !(t.is_string() && t.get<std::string>() == "insufficient_quota");
        }
        if (!retryable) return err_call_llm_api(*api_error);

        // Exponential back-off with jitter; the whole call gives up after 900 s.
        const nanoseconds elapsed = env.now() - start;
        if (elapsed > max_elapsed) return err_call_llm_api(*api_error);
        const double low = interval_ns * 0.5;
        const double high = interval_ns * 1.5;
        const nanoseconds delay(static_cast<std::int64_t>(low + env.random() * (high - low + 1.0)));
        if (interval_ns >= static_cast<double>(max_interval.count()) / 1.5) {
            interval_ns = static_cast<double>(max_interval.count());
        } else {
            interval_ns *= 1.5;
        }
        if (elapsed + delay > max_elapsed) return err_call_llm_api(*api_error);
        env.sleep(delay);
    }
}

namespace {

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
struct StreamState : llm_detail::StreamedReply {
    using StreamedReply::StreamedReply;
    CURL* easy = nullptr;
    bool checked = false;  // status and content type looked at

    // The status and the content type of the response, once its head is in.
    bool check_head() {
        checked = true;
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        if (status != 200) {
            error = fmt::format("stream failed: Invalid status code: {}", status);
            return false;
        }
        char* ct = nullptr;
        curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &ct);
        std::string_view content_type = ct ? ct : "";
        if (!is_event_stream(content_type)) {
            error = fmt::format("stream failed: Invalid header value: {}", content_type);
            return false;
        }
        return true;
    }
};

std::size_t stream_body(char* ptr, std::size_t size, std::size_t nmemb, void* user) {
    auto* state = static_cast<StreamState*>(user);
    const std::size_t n = size * nmemb;
    const std::size_t stop = n == 0 ? 1 : 0;  // any count but n aborts the transfer
    if (!state->checked && !state->check_head()) return stop;
    if (!state->feed(std::string_view(ptr, n))) return stop;
    return n;
}

}  // namespace

Result<std::string> LlmClient::chat_completion_stream(std::vector<ChatMessage> messages, float temperature,
                                                      const std::function<void(const std::string&)>& on_token) const {
    std::string body = request_body(messages, config_.model, true, temperature);
    Easy easy(*connection_);
    Headers headers;
    char errbuf[CURL_ERROR_SIZE] = {0};
    if (auto bad = connection_->prepare(easy.handle, headers, body, true, errbuf)) return err_start_streaming(*bad);

    std::function<void(const std::string&)> ignore = [](const std::string&) {};
    StreamState state(on_token ? on_token : ignore);
    state.easy = easy.handle;
    curl_easy_setopt(easy.handle, CURLOPT_WRITEFUNCTION, stream_body);
    curl_easy_setopt(easy.handle, CURLOPT_WRITEDATA, &state);
    SilenceWatch watch(connection_->timeouts.silence);
    watch.attach(easy.handle);
    CURLcode rc = curl_easy_perform(easy.handle);

    if (state.done) return std::move(state.reply);
    if (state.error) return err_streaming_response(*state.error);
    if (!state.checked) {
        long status = 0;
        curl_easy_getinfo(easy.handle, CURLINFO_RESPONSE_CODE, &status);
        if (status != 0 && !state.check_head()) return err_streaming_response(*state.error);
    }
    if (rc != CURLE_OK) {
        std::string cause = watch.timeout_text().value_or(transport_text(rc, errbuf));
        return err_streaming_response(fmt::format("stream failed: {}", cause));
    }
    return err_streaming_response("stream failed: Stream ended");
}

}  // namespace quorvel
