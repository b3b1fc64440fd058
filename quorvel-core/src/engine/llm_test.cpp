// The chat-completions client against a real loopback HTTP server.
#include "quorvel/llm.h"
#include "engine/engine_testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/sse_reader.h"
#include "testing/chat_server.h"

namespace quorvel {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ChatServer;
using testing::RawServer;
using testing::ScriptedReply;
using namespace std::chrono_literals;

// A retry clock that advances only when the client sleeps.
struct FakeRetry {
    // Starts at zero, and only sleep moves it, so the time the client measures is exactly the sum
    // of the delays it asked for; the 900 s budget test relies on this.
    std::chrono::nanoseconds now{0};
    // Each delay the client requested, in order. Tests read the count and the values to check the
    // backoff schedule.
    std::vector<std::chrono::nanoseconds> sleeps;
    // Every call to random returns this value. 0.0 gives the shortest delay of each range, and a
    // value just below 1 gives the longest.
    double r = 0.0;

    // The lambdas capture this FakeRetry, so it must outlive any client built from the returned
    // environment. Each sleep is recorded and also advances now, so no real time passes.
    RetryEnvironment env() {
        RetryEnvironment e;
        e.now = [this] { return now; };
        e.sleep = [this](std::chrono::nanoseconds d) {
            sleeps.push_back(d);
            now += d;
        };
        e.random = [this] { return r; };
        return e;
    }
};

// Every client made here sends the model "test-model", which the exact request bodies below
// expect. The key defaults to a non-empty value.
LlmClient client_for(const std::string& base_url, const std::string& key = "sk-test") {
    return LlmClient::create(LlmConfig{base_url, "test-model", key});
}

// The quote in the system text and the newline in the user text must be escaped in the JSON body.
// The Japanese bytes must pass through unescaped, as the expected body shows.
std::vector<ChatMessage> two_messages() {
    return {{ChatRole::System, "You are \"kind\"."}, {ChatRole::User, "日本語\nで"}};
}

// A port on which nothing listens.
int closed_port() {
    // The value-initialised addr leaves sin_port at 0, so bind takes a free port. The socket never
    // listens and is then closed, so a connect to that port finds no listener.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    // The chosen port is read back with getsockname because port 0 was requested.
    return ntohs(addr.sin_port);
}

TEST(LlmRequestTest, PlainRequestHasExactUrlHeadersAndBody) {
    ChatServer server;
    server.push(testing::plain_reply("ok"));
    // The base URL ends in "/v1/", which shows how the path is joined.
    LlmClient client = client_for(server.base_url() + "/v1/");
    Result<std::string> r = client.chat_completion(two_messages(), 0.7f);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "ok");

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    // "/chat/completions" is appended to the base path as it stands, so "/v1/" gives a double
    // slash and nothing collapses it.
    EXPECT_EQ(reqs[0].target, "/v1//chat/completions");
    EXPECT_EQ(reqs[0].header("Authorization").value_or("-"), "Bearer sk-test");
    EXPECT_EQ(reqs[0].header("OpenAI-Beta").value_or("-"), "assistants=v2");
    EXPECT_EQ(reqs[0].header("Content-Type").value_or("-"), "application/json");
    EXPECT_EQ(reqs[0].header("Accept").value_or("-"), "*/*");
    EXPECT_FALSE(reqs[0].header("OpenAI-Organization"));
    EXPECT_FALSE(reqs[0].header("OpenAI-Project"));
    // The keys appear in the order messages, model, temperature, and 0.7f is written as 0.7, its
    // shortest form, rather than a longer decimal expansion of the float.
    EXPECT_EQ(reqs[0].body,
              "{\"messages\":[{\"role\":\"system\",\"content\":\"You are \\\"kind\\\".\"},"
              "{\"role\":\"user\",\"content\":\"日本語\\nで\"}],\"model\":\"test-model\",\"temperature\":0.7}");
}

TEST(LlmRequestTest, StreamedRequestAddsStreamAndAcceptsEventStream) {
    ChatServer server;
    server.push(testing::stream_reply({"x"}));
    LlmClient client = client_for(server.base_url());
    // A null on_token is accepted. With no path in the base URL, the target is exactly
    // "/chat/completions".
    Result<std::string> r = client.chat_completion_stream({{ChatRole::Assistant, "a"}}, 0.3f, nullptr);
    ASSERT_TRUE(r.ok()) << r.error();
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/chat/completions");
    EXPECT_EQ(reqs[0].header("Accept").value_or("-"), "text/event-stream");
    // "stream":true is placed between model and temperature, keeping the keys in the same sorted
    // order as the plain body.
    EXPECT_EQ(reqs[0].body,
              "{\"messages\":[{\"role\":\"assistant\",\"content\":\"a\"}],\"model\":\"test-model\","
              "\"stream\":true,\"temperature\":0.3}");
}

TEST(LlmRequestTest, EmptyKeyStillSendsBearerWithItsSpace) {
    // RawServer answers with these exact bytes. Content-Length is computed from the same
    // completion JSON, so the client reads the whole body.
    RawServer server("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(testing::completion_json("ok").size()) + "\r\nConnection: close\r\n\r\n" +
                     testing::completion_json("ok"));
    LlmClient client = client_for(server.base_url(), "");
    Result<std::string> r = client.chat_completion({{ChatRole::User, "q"}}, 0.7f);
    ASSERT_TRUE(r.ok()) << r.error();
    // An empty key still gives "Bearer " followed by CR LF, with the space kept.
    EXPECT_THAT(server.last_request(), HasSubstr("\r\nAuthorization: Bearer \r\n"));
    // The headers go out in this order, and nothing names an organisation.
    std::string head = server.last_request();
    // Each find is compared with the next header's position, which fixes the order Authorization,
    // OpenAI-Beta, Content-Type, Accept.
    EXPECT_LT(head.find("Authorization:"), head.find("OpenAI-Beta: assistants=v2"));
    EXPECT_LT(head.find("OpenAI-Beta:"), head.find("Content-Type: application/json"));
    EXPECT_LT(head.find("Content-Type:"), head.find("Accept: */*"));
    // The raw request must carry no Expect header at all.
    EXPECT_EQ(head.find("Expect:"), std::string::npos);
}

TEST(LlmRequestTest, KeyThatCannotBeAHeaderIsRefusedBeforeSending) {
    ChatServer server;
    server.set_fallback(testing::plain_reply("ok"));
    // These three keys cannot go into a header line: a CR LF that would start a new header, a NUL
    // byte (the constructor that takes a length keeps it, where a C string would end there), and
    // DEL.
    for (std::string key : {std::string("sk-1\r\nX-Evil: 1"), std::string("a\0b", 3), std::string("del\x7f")}) {
        LlmClient client = client_for(server.base_url(), key);
        Result<std::string> plain = client.chat_completion({{ChatRole::User, "q"}}, 0.7f);
        ASSERT_FALSE(plain.ok());
        // The plain and streamed calls report the same refusal under their own prefixes.
        EXPECT_EQ(plain.error(), "Failed to call Ollama API: the API key is not a valid HTTP header value");
        Result<std::string> stream = client.chat_completion_stream({{ChatRole::User, "q"}}, 0.7f, nullptr);
        ASSERT_FALSE(stream.ok());
        EXPECT_EQ(stream.error(), "Failed to start streaming from Ollama: the API key is not a valid HTTP header value");
    }
    // The fallback would answer any number of requests, so a count of zero shows both refusals
    // happen before anything is sent.
    EXPECT_EQ(server.request_count(), 0u);
    // A tab and bytes above 0x7F are allowed; the client stays usable.
    LlmClient client = client_for(server.base_url(), "k\tキー");
    // The same server accepts this call, so the refusal depends on the key's bytes and not on
    // state left by the earlier calls.
    EXPECT_TRUE(client.chat_completion({{ChatRole::User, "q"}}, 0.7f).ok());
}

TEST(LlmRequestTest, BadBaseUrlFailsBothCallsWithoutSending) {
    // "not a url" cannot be parsed as a URL, so no server is needed and both calls must fail on
    // their own.
    LlmClient client = client_for("not a url");
    Result<std::string> plain = client.chat_completion({{ChatRole::User, "q"}}, 0.7f);
    ASSERT_FALSE(plain.ok());
    // The plain call reports this as an "http error:", while the streamed call only guarantees its
    // start prefix.
    EXPECT_THAT(plain.error(), StartsWith("Failed to call Ollama API: http error: "));
    Result<std::string> stream = client.chat_completion_stream({{ChatRole::User, "q"}}, 0.7f, nullptr);
    ASSERT_FALSE(stream.ok());
    EXPECT_THAT(stream.error(), StartsWith("Failed to start streaming from Ollama: "));
}

// A member nested `depth` arrays deep, as a hostile or broken server may send.
std::string deeply_nested(std::size_t depth = 300000) {
    // The result is 300000 '[' followed by 300000 ']': 600000 bytes of valid JSON. The reader must
    // step over this when it does not need the member.
    return std::string(depth, '[') + std::string(depth, ']');
}

// A scripted reply for a plain call, and what that call must return.
struct PlainCase {
    const char* name;
    ScriptedReply reply;
    bool ok;
    std::string text;  // the result, or the error (a prefix when `prefix`)
    // When true, only the start of the error text is fixed, for messages whose tail comes from the
    // parser.
    bool prefix = false;
};

TEST(LlmPlainTest, RepliesAndErrorReplies) {
    using testing::error_json;
    using testing::error_reply;
    // This body has content but no "id", so the whole body is refused rather than the content
    // returned.
    const std::string no_id =
        "{\"object\":\"chat.completion\",\"created\":1,\"model\":\"m\",\"choices\":[{\"index\":0,"
        "\"message\":{\"role\":\"assistant\",\"content\":\"hi\"}}]}";
    // An empty choices array parses, but gives the no-content error.
    const std::string no_choices = "{\"id\":\"x\",\"object\":\"o\",\"created\":1,\"model\":\"m\",\"choices\":[]}";
    // The null finish_reason and logprobs are accepted; only the null content leads to the
    // no-content error.
    const std::string null_content =
        "{\"id\":\"x\",\"object\":\"o\",\"created\":1,\"model\":\"m\",\"choices\":[{\"index\":0,"
        "\"message\":{\"role\":\"assistant\",\"content\":null},\"finish_reason\":null,\"logprobs\":null}]}";
    // The unknown "extra" member is ignored, and only the first of the two choices is returned.
    const std::string two_choices =
        "{\"id\":\"x\",\"object\":\"o\",\"created\":1,\"model\":\"m\",\"extra\":[1],\"choices\":["
        "{\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":\"first\"}},"
        "{\"index\":1,\"message\":{\"role\":\"assistant\",\"content\":\"second\"}}]}";
    const std::string deep_member =
        "{\"id\":\"x\",\"object\":\"o\",\"created\":1,\"model\":\"m\",\"choices\":[{\"index\":0,"
        "\"message\":{\"role\":\"assistant\",\"content\":\"deep\",\"tool_calls\":" + deeply_nested() + "}}]}";
    // A created of -1 is refused because created must fit an unsigned 32-bit integer.
    const std::string bad_created =
        "{\"id\":\"x\",\"object\":\"o\",\"created\":-1,\"model\":\"m\",\"choices\":[]}";

    // error_reply(200, body) sends any body with a success status, so the same helper drives both
    // the success-path parsing and the error-status cases.
    std::vector<PlainCase> cases = {
        {"content", testing::plain_reply("こんにちは"), true, "こんにちは"},
        {"empty content", testing::plain_reply(""), true, ""},
        {"first of two choices", error_reply(200, two_choices), true, "first"},
        {"deeply nested member", error_reply(200, deep_member), true, "deep"},
        {"no choices", error_reply(200, no_choices), false, "No content in Ollama response"},
        {"null content", error_reply(200, null_content), false, "No content in Ollama response"},
        {"missing id", error_reply(200, no_id), false,
         "Failed to call Ollama API: failed to deserialize api response: missing field `id`"},
        {"negative created", error_reply(200, bad_created), false,
         "Failed to call Ollama API: failed to deserialize api response: invalid value: integer `-1`, expected u32"},
        {"200 not json", error_reply(200, "<html>"), false,
         "Failed to call Ollama API: failed to deserialize api response: ", true},
        {"error with every part", error_reply(400, error_json("bad", "invalid_request_error", "model", "c1")), false,
         "Failed to call Ollama API: invalid_request_error: bad (param: model) (code: c1)"},
        {"error with null param", error_reply(404, error_json("no model", "not_found", "", "404")), false,
         "Failed to call Ollama API: not_found: no model (code: 404)"},
        {"error with message only", error_reply(400, "{\"error\":{\"message\":\"just this\"}}"), false,
         "Failed to call Ollama API: just this"},
        {"5xx fails at once", error_reply(503, error_json("busy", "server_error")), false,
         "Failed to call Ollama API: server_error: busy"},
        {"429 out of quota fails at once", error_reply(429, error_json("pay", "insufficient_quota")), false,
         "Failed to call Ollama API: insufficient_quota: pay"},
        {"error body from a proxy", error_reply(502, "<html><body>Bad Gateway</body></html>"), false,
         "Failed to call Ollama API: failed to deserialize api response: ", true},
        {"error without message", error_reply(400, "{\"error\":{\"type\":\"t\"}}"), false,
         "Failed to call Ollama API: failed to deserialize api response: missing field `message`"},
        {"error code not a string", error_reply(400, "{\"error\":{\"message\":\"m\",\"code\":5}}"), false,
         "Failed to call Ollama API: failed to deserialize api response: invalid type: integer `5`, expected a string"},
        // How each kind of value is described: floats in their shortest form
        // (an exponent where that is shorter), strings as JSON text.
        {"error code a whole float", error_reply(400, "{\"error\":{\"message\":\"m\",\"code\":5.0}}"), false,
         "Failed to call Ollama API: failed to deserialize api response: invalid type: floating point `5.0`, "
         "expected a string"},
        {"error code a huge float", error_reply(400, "{\"error\":{\"message\":\"m\",\"code\":1e21}}"), false,
         "Failed to call Ollama API: failed to deserialize api response: invalid type: floating point `1e+21`, "
         "expected a string"},
        {"error code a tiny float", error_reply(400, "{\"error\":{\"message\":\"m\",\"code\":-0.0000001}}"),
         false,
         "Failed to call Ollama API: failed to deserialize api response: invalid type: floating point `-1e-07`, "
         "expected a string"},
        {"error code a boolean", error_reply(400, "{\"error\":{\"message\":\"m\",\"code\":false}}"), false,
         "Failed to call Ollama API: failed to deserialize api response: invalid type: boolean `false`, "
         "expected a string"},
        {"error code a list", error_reply(400, "{\"error\":{\"message\":\"m\",\"code\":[]}}"), false,
         "Failed to call Ollama API: failed to deserialize api response: invalid type: sequence, expected a string"},
        {"error a string", error_reply(400, "{\"error\":\"a\\u0001\\\"b\"}"), false,
         "Failed to call Ollama API: failed to deserialize api response: invalid type: string \"a\\u0001\\\"b\", "
         "expected struct ApiError"},
        {"created a huge integer", error_reply(200, "{\"id\":\"x\",\"object\":\"o\",\"created\":4294967296,"
                                                    "\"model\":\"m\",\"choices\":[]}"), false,
         "Failed to call Ollama API: failed to deserialize api response: invalid value: integer `4294967296`, "
         "expected u32"},
        {"created a map", error_reply(200, "{\"id\":\"x\",\"object\":\"o\",\"created\":{},"
                                           "\"model\":\"m\",\"choices\":[]}"), false,
         "Failed to call Ollama API: failed to deserialize api response: invalid type: map, expected u32"},
    };
    // Each case gets a fresh server and FakeRetry, so counts and sleeps are per case. retry is
    // declared before client, so it is destroyed after it and the captured pointer stays valid.
    for (const PlainCase& c : cases) {
        SCOPED_TRACE(c.name);
        ChatServer server;
        server.push(c.reply);
        FakeRetry retry;
        LlmClient client = LlmClient::create(LlmConfig{server.base_url(), "m", "k"}, retry.env());
        Result<std::string> r = client.chat_completion({{ChatRole::User, "q"}}, 0.3f);
        // On a mismatch the message shows the text or the error that actually came back.
        ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? *r : r.error());
        if (c.ok) {
            EXPECT_EQ(*r, c.text);
        } else if (c.prefix) {
            EXPECT_THAT(r.error(), StartsWith(c.text));
        } else {
            EXPECT_EQ(r.error(), c.text);
        }
        EXPECT_EQ(server.request_count(), 1u);  // nothing here is retried
        // Even the 503 and the insufficient_quota 429 end after one request without a sleep. Among
        // 429s, only some error types are retried.
        EXPECT_TRUE(retry.sleeps.empty());
    }
}

TEST(LlmRetryTest, RateLimitIsRetriedWithGrowingRandomisedDelays) {
    ChatServer server;
    // The three 429s carry the types rate_limit, none at all, and requests. All three are retried;
    // the fourth reply succeeds.
    server.push(testing::error_reply(429, testing::error_json("slow down", "rate_limit")));
    server.push(testing::error_reply(429, "{\"error\":{\"message\":\"slow down\"}}"));  // no type: retried too
    server.push(testing::error_reply(429, testing::error_json("slow down", "requests")));
    server.push(testing::plain_reply("finally"));
    FakeRetry retry;
    // Each delay is interval × (0.5 + r). The interval starts at 0.5 s and grows by 1.5 each time:
    // 0.5 s, 0.75 s, 1.125 s. With r = 0 this gives 250 ms, 375 ms and 562.5 ms.
    retry.r = 0.0;
    LlmClient client = LlmClient::create(LlmConfig{server.base_url(), "m", "k"}, retry.env());
    Result<std::string> r = client.chat_completion({{ChatRole::User, "q"}}, 0.3f);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "finally");
    EXPECT_EQ(server.request_count(), 4u);
    // r = 0 gives the low end of each range: half the interval.
    ASSERT_EQ(retry.sleeps.size(), 3u);
    EXPECT_EQ(retry.sleeps[0], 250ms);
    EXPECT_EQ(retry.sleeps[1], 375ms);
    EXPECT_EQ(retry.sleeps[2], 562500us);
    // Every attempt sends the same body again.
    auto reqs = server.requests();
    // The first and the last attempt send byte-identical bodies.
    EXPECT_EQ(reqs[0].body, reqs[3].body);
}

TEST(LlmRetryTest, HighRandomGivesTheTopOfEachRange) {
    ChatServer server;
    server.push(testing::error_reply(429, testing::error_json("slow down")));
    server.push(testing::error_reply(429, testing::error_json("slow down")));
    server.push(testing::plain_reply("ok"));
    FakeRetry retry;
    // 0.5 s × 1.499999 ≈ 749.9995 ms falls in (749, 750] ms, and 0.75 s × 1.499999 ≈ 1124.99925 ms
    // falls in (1124, 1125] ms.
    retry.r = 0.999999;
    LlmClient client = LlmClient::create(LlmConfig{server.base_url(), "m", "k"}, retry.env());
    ASSERT_TRUE(client.chat_completion({{ChatRole::User, "q"}}, 0.3f).ok());
    ASSERT_EQ(retry.sleeps.size(), 2u);
    EXPECT_GT(retry.sleeps[0], 749ms);
    EXPECT_LE(retry.sleeps[0], 750ms);
    EXPECT_GT(retry.sleeps[1], 1124ms);
    EXPECT_LE(retry.sleeps[1], 1125ms);
}

TEST(LlmRetryTest, GivesUpWithTheLastErrorOnceNineHundredSecondsAreUsed) {
    ChatServer server;
    // The fallback answers every request with the same 429, so the client keeps retrying until its
    // time budget is used up.
    server.set_fallback(testing::error_reply(429, testing::error_json("too many", "rate_limit", "", "rl")));
    FakeRetry retry;
    retry.r = 0.0;
    LlmClient client = LlmClient::create(LlmConfig{server.base_url(), "m", "k"}, retry.env());
    Result<std::string> r = client.chat_completion({{ChatRole::User, "q"}}, 0.3f);
    ASSERT_FALSE(r.ok());
    // The final error is built from the last 429 body. The "" param leaves no "(param:" part in
    // the text.
    EXPECT_EQ(r.error(), "Failed to call Ollama API: rate_limit: too many (code: rl)");

    std::chrono::nanoseconds total{0};
    for (auto d : retry.sleeps) total += d;
    // The first twelve delays sum to 0.25 s × (1.5^12 − 1) / 0.5 ≈ 64.4 s. With every later delay
    // at 30 s, 27 more fit (≈ 874.4 s in total), and a 28th would reach ≈ 904.4 s.
    EXPECT_LE(total, 900s);
    // Intervals 0.5 s * 1.5^k until they reach 60 s: the 13th and later are 60 s.
    ASSERT_GT(retry.sleeps.size(), 14u);
    // Index 11 has an interval of 0.5 s × 1.5^11 ≈ 43.2 s, halved by r = 0 to about 21.6 s. Index
    // 12 would be 0.5 × 1.5^12 ≈ 64.9 s, which is capped at 60 s and halved to 30 s.
    EXPECT_EQ(retry.sleeps[11], std::chrono::nanoseconds(static_cast<std::int64_t>(0.25e9 * std::pow(1.5, 11))));
    EXPECT_EQ(retry.sleeps[12], 30s);
    EXPECT_EQ(retry.sleeps.back(), 30s);
    // There is one more request than there are sleeps, because the first attempt is sent without
    // waiting.
    EXPECT_EQ(server.request_count(), retry.sleeps.size() + 1);
    // The next delay would have passed the 900 s.
    EXPECT_GT(total + 30s, 900s);
}

TEST(LlmTransportTest, UnreachableGarbageAndClosedConnectionsAreHttpErrors) {
    {
        // A refused connect gives "http error:" on the plain call. The streamed call wraps the
        // same kind of failure in "Error in streaming response: stream failed:".
        LlmClient client = client_for("http://127.0.0.1:" + std::to_string(closed_port()));
        Result<std::string> r = client.chat_completion({{ChatRole::User, "q"}}, 0.7f);
        ASSERT_FALSE(r.ok());
        EXPECT_THAT(r.error(), StartsWith("Failed to call Ollama API: http error: "));
        Result<std::string> s = client.chat_completion_stream({{ChatRole::User, "q"}}, 0.7f, nullptr);
        ASSERT_FALSE(s.ok());
        EXPECT_THAT(s.error(), StartsWith("Error in streaming response: stream failed: "));
    }
    {
        // These bytes form no HTTP status line, so the failure must come from the transport layer
        // and not from JSON parsing.
        RawServer garbage("\x01\x02 this is not HTTP at all\r\n\r\n");
        LlmClient client = client_for(garbage.base_url());
        Result<std::string> r = client.chat_completion({{ChatRole::User, "q"}}, 0.7f);
        ASSERT_FALSE(r.ok());
        EXPECT_THAT(r.error(), StartsWith("Failed to call Ollama API: http error: "));
    }
    {
        RawServer closing("", false);
        // This server returns no response bytes; both calls must report a transport error rather
        // than a parse error.
        LlmClient client = client_for(closing.base_url());
        Result<std::string> r = client.chat_completion({{ChatRole::User, "q"}}, 0.7f);
        ASSERT_FALSE(r.ok());
        EXPECT_THAT(r.error(), StartsWith("Failed to call Ollama API: http error: "));
        Result<std::string> s = client.chat_completion_stream({{ChatRole::User, "q"}}, 0.7f, nullptr);
        ASSERT_FALSE(s.ok());
        EXPECT_THAT(s.error(), StartsWith("Error in streaming response: stream failed: "));
    }
    {
        // The head promises more body than arrives.
        RawServer short_body("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 500\r\n\r\n{\"id\"");
        // The head promises 500 bytes of body but only 5 arrive. The short read must surface as a
        // transport error, not as a parse error on the partial JSON.
        LlmClient client = client_for(short_body.base_url());
        Result<std::string> r = client.chat_completion({{ChatRole::User, "q"}}, 0.7f);
        ASSERT_FALSE(r.ok());
        EXPECT_THAT(r.error(), StartsWith("Failed to call Ollama API: http error: "));
    }
}

// A server that stops talking, before its head or in the middle of a
// stream, ends the call with the client's own transport error once nothing
// has come for the silence limit; a slow but steady one is waited for.
TEST(LlmTransportTest, SilentServersTimeOutSlowOnesAreWaitedFor) {
    // The second limit, 300 ms, is the silence limit named in the errors below; the first bounds
    // connecting, as the accept-queue test shows.
    const HttpTimeouts short_limits{2000ms, 300ms};
    auto client_with_limits = [&](const std::string& base_url) {
        // The real retry environment is used; none of the replies in this test is retried.
        return LlmClient::create(LlmConfig{base_url, "test-model", "k"}, default_retry_environment(), short_limits);
    };
    {
        RawServer silent("", true, true);
        LlmClient client = client_with_limits(silent.base_url());
        Result<std::string> r = client.chat_completion({{ChatRole::User, "q"}}, 0.7f);
        ASSERT_FALSE(r.ok());
        // The error text is exact, including the limit in milliseconds.
        EXPECT_EQ(r.error(), "Failed to call Ollama API: http error: timed out: nothing received for 300 ms");
        Result<std::string> s = client.chat_completion_stream({{ChatRole::User, "q"}}, 0.7f, nullptr);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error(), "Error in streaming response: stream failed: timed out: nothing received for 300 ms");
    }
    {
        // One piece, then nothing: the piece stays handed out.
        RawServer stalls("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n" +
                             testing::sse_event(testing::chunk_json("Hi")),
                         true, true);
        LlmClient client = client_with_limits(stalls.base_url());
        std::vector<std::string> tokens;
        Result<std::string> s = client.chat_completion_stream({{ChatRole::User, "q"}}, 0.7f,
                                                              [&](const std::string& t) { tokens.push_back(t); });
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error(), "Error in streaming response: stream failed: timed out: nothing received for 300 ms");
        // The piece delivered before the stall still reached on_token, even though the call
        // failed.
        EXPECT_EQ(tokens, std::vector<std::string>{"Hi"});
    }
    {
        // Gaps shorter than the limit, a whole reply far longer than it.
        ChatServer server;
        ScriptedReply slow = testing::stream_reply({"a", "b", "c", "d", "e", "f"});
        slow.delay_before = 150ms;
        // With 150 ms before the first piece and 150 ms between the six pieces, the stream takes
        // at least 900 ms, three times the 300 ms limit. It still succeeds, so the limit applies
        // to each gap, not to the whole reply.
        slow.delay_between = 150ms;
        server.push(slow);
        ScriptedReply late = testing::plain_reply("late");
        // The wait before the head stays under the limit, so a late plain reply is waited for too.
        late.delay_before = 150ms;
        server.push(late);
        LlmClient client = client_with_limits(server.base_url());
        Result<std::string> s = client.chat_completion_stream({{ChatRole::User, "q"}}, 0.7f, nullptr);
        ASSERT_TRUE(s.ok()) << s.error();
        EXPECT_EQ(*s, "abcdef");
        Result<std::string> r = client.chat_completion({{ChatRole::User, "q"}}, 0.7f);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(*r, "late");
    }
}

// A listener whose accept queue is full answers no new connection attempt:
// the call gives up after the connection limit.
TEST(LlmTransportTest, ConnectionThatIsNeverAcceptedTimesOut) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Backlog 0 and no accept: the queue fills after a few connects.
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    std::vector<int> fillers;
    // Four non-blocking connects fill the queue without waiting for an answer; their results are
    // ignored because only the filling matters.
    for (int i = 0; i < 4; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers.push_back(fd);
    }
    LlmClient client = LlmClient::create(LlmConfig{"http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), "m", "k"},
                                         default_retry_environment(), HttpTimeouts{300ms, 60'000ms});
    Result<std::string> r = client.chat_completion({{ChatRole::User, "q"}}, 0.7f);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), StartsWith("Failed to call Ollama API: http error: "));
    // The regex matches "time" in either capitalisation, because only the start of the message is
    // fixed.
    EXPECT_THAT(r.error(), ::testing::ContainsRegex("[Tt]ime"));
    Result<std::string> s = client.chat_completion_stream({{ChatRole::User, "q"}}, 0.7f, nullptr);
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error(), StartsWith("Error in streaming response: stream failed: "));
    EXPECT_THAT(s.error(), ::testing::ContainsRegex("[Tt]ime"));
    // The fillers are closed only after both calls, so the queue stays full throughout.
    for (int fd : fillers) ::close(fd);
    ::close(listener);
}

TEST(LlmTransportTest, HugeGarbageReplyGivesAClearError) {
    ChatServer server;
    // 50u << 20 is 52,428,800 bytes of 'x', sent with status 200.
    server.push(testing::error_reply(200, std::string(50u << 20, 'x')));
    LlmClient client = client_for(server.base_url());
    Result<std::string> r = client.chat_completion({{ChatRole::User, "q"}}, 0.7f);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), StartsWith("Failed to call Ollama API: failed to deserialize api response: "));
    // The error text must stay under 1000 characters, so it cannot include the body it failed to
    // parse.
    EXPECT_LT(r.error().size(), 1000u);
}

// A scripted streamed reply, and the pieces, reply or error the call must give.
struct StreamCase {
    const char* name;
    ScriptedReply reply;
    std::vector<std::string> tokens;  // what on_token received, in order
    bool ok;
    std::string text;  // the reply, or the error (a prefix when `prefix`)
    bool prefix = false;
};

// Wraps any delta JSON in an otherwise valid chunk, for deltas that only set a role or carry a
// null content.
std::string chunk_with_delta(const std::string& delta) {
    return "{\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":\"m\",\"choices\":[{\"index\":0,"
           "\"delta\":" + delta + "}]}";
}

TEST(LlmStreamTest, StreamsAndTheirFailures) {
    using testing::chunk_json;
    using testing::raw_stream_reply;
    using testing::sse_event;
    using testing::stream_reply;
    // "[DONE]" framed as one event, ready to append after other events.
    const std::string done = sse_event("[DONE]");
    const std::string no_choices = "{\"id\":\"c\",\"object\":\"o\",\"created\":1,\"model\":\"m\",\"choices\":[]}";

    ScriptedReply wrong_type = stream_reply({"a"});
    wrong_type.content_type = "application/json";
    ScriptedReply with_charset = stream_reply({"a"});
    // The content type is matched regardless of case, and parameters after ';' are ignored.
    with_charset.content_type = "Text/Event-Stream; charset=utf-8";
    ScriptedReply not_found = stream_reply({"a"});
    not_found.status = 404;
    ScriptedReply created = stream_reply({"a"});
    // 201 is refused just like 404, so a success status other than 200 does not start a stream.
    created.status = 201;
    // A 429 that the plain call would retry ends the stream call at once.
    ScriptedReply limited = testing::error_reply(429, testing::error_json("slow"));
    // false leaves out [DONE], as in the "no [DONE]" case. With cut_after_pieces set, the case
    // expects a transport error instead of "Stream ended".
    ScriptedReply cut = stream_reply({"a", "b"}, false);
    cut.cut_after_pieces = true;
    ScriptedReply slow = stream_reply({"s", "l", "o", "w"});
    slow.delay_between = std::chrono::milliseconds(20);

    // An empty delta content still reaches on_token. Role-only deltas, null content and empty
    // choices are skipped without error. "[DONE] " with a trailing space is read as JSON and
    // fails. Anything after [DONE] is never parsed.
    std::vector<StreamCase> cases = {
        {"pieces in order", stream_reply({"こん", "にち", "は"}), {"こん", "にち", "は"}, true, "こんにちは"},
        {"slow pieces", slow, {"s", "l", "o", "w"}, true, "slow"},
        {"empty content is a piece", stream_reply({"a", "", "b"}), {"a", "", "b"}, true, "ab"},
        {"nothing at all", raw_stream_reply({done}), {}, true, ""},
        {"role only, null content, no choices",
         raw_stream_reply({sse_event(chunk_with_delta("{\"role\":\"assistant\"}")),
                           sse_event(chunk_with_delta("{\"content\":null}")), sse_event(no_choices),
                           sse_event(chunk_json("x")), done}),
         {"x"}, true, "x"},
        {"deeply nested member",
         raw_stream_reply({sse_event(chunk_with_delta("{\"content\":\"deep\",\"x\":" + deeply_nested() + "}")), done}),
         {"deep"}, true, "deep"},
        {"any event name, comments, CRLF",
         raw_stream_reply({": keep-alive\r\n\r\n", "event: delta\r\ndata: " + chunk_json("a") + "\r\n\r\n",
                           "event: message\ndata: " + chunk_json("b") + "\n\n", "data: [DONE]\r\n\r\n"}),
         {"a", "b"}, true, "ab"},
        {"data over several lines and split pieces",
         raw_stream_reply({"data: {\"id\":\"c\",\"object\":\"o\",\n", "data: \"created\":1,\"model\":\"m\",\"choices\":",
                           "[{\"index\":0,\"delta\":{\"content\":\"joined\"}}]}\n", "\n", "data: [DO", "NE]\n\n"}),
         {"joined"}, true, "joined"},
        {"content type with parameters", with_charset, {"a"}, true, "a"},
        {"events after [DONE] are not read", raw_stream_reply({sse_event(chunk_json("a")) + done + "data: junk\n\n"}),
         {"a"}, true, "a"},
        {"no [DONE]", stream_reply({"a", "b"}, false), {"a", "b"}, false,
         "Error in streaming response: stream failed: Stream ended"},
        {"[DONE] with a trailing space", raw_stream_reply({sse_event(chunk_json("a")), sse_event("[DONE] ")}), {"a"},
         false, "Error in streaming response: failed to deserialize api response: ", true},
        {"chunk without id", raw_stream_reply({sse_event("{\"object\":\"o\",\"created\":1,\"model\":\"m\",\"choices\":[]}")}),
         {}, false, "Error in streaming response: failed to deserialize api response: missing field `id`"},
        {"wrong content type", wrong_type, {}, false,
         "Error in streaming response: stream failed: Invalid header value: application/json"},
        {"status 404", not_found, {}, false, "Error in streaming response: stream failed: Invalid status code: 404"},
        {"status 201", created, {}, false, "Error in streaming response: stream failed: Invalid status code: 201"},
        {"429 is not retried", limited, {}, false,
         "Error in streaming response: stream failed: Invalid status code: 429"},
        {"connection cut mid-stream", cut, {"a", "b"}, false, "Error in streaming response: stream failed: ", true},
    };
    // Each case uses a fresh server and client, so request counts do not carry over between cases.
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        ChatServer server;
        server.push(c.reply);
        LlmClient client = client_for(server.base_url());
        std::vector<std::string> tokens;
        Result<std::string> r = client.chat_completion_stream(
            {{ChatRole::User, "q"}}, 0.7f, [&tokens](const std::string& piece) { tokens.push_back(piece); });
        // Tokens are compared before the result, so pieces delivered before a failure are checked
        // too.
        EXPECT_EQ(tokens, c.tokens);
        ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? *r : r.error());
        if (c.ok) {
            EXPECT_EQ(*r, c.text);
        } else if (c.prefix) {
            EXPECT_THAT(r.error(), StartsWith(c.text));
            // A prefix case must not be the clean-end error. This tells a dropped connection apart
            // from a stream that closed without [DONE].
            EXPECT_THAT(r.error(), ::testing::Not(HasSubstr("Stream ended")));
        } else {
            EXPECT_EQ(r.error(), c.text);
        }
        // Exactly one request per case, including the 429 that the streamed call does not retry.
        EXPECT_EQ(server.request_count(), 1u);
    }
}

TEST(LlmStreamTest, MissingContentTypeIsAnInvalidHeaderValue) {
    // The head has no Content-Type at all, so the error ends with an empty value after "Invalid
    // header value: ".
    RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    LlmClient client = client_for(server.base_url());
    Result<std::string> r = client.chat_completion_stream({{ChatRole::User, "q"}}, 0.7f, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Error in streaming response: stream failed: Invalid header value: ");
}

TEST(LlmStreamTest, ConcurrentStreamsOnOneClientEachGetTheirWholeReply) {
    ChatServer server;
    // All eight replies are identical, so any pairing of thread and reply must give "abc". The 5
    // ms gaps make the streams overlap in time.
    for (int i = 0; i < 8; ++i) {
        ScriptedReply r = testing::stream_reply({"a", "b", "c"});
        r.delay_between = std::chrono::milliseconds(5);
        server.push(r);
    }
    LlmClient client = client_for(server.base_url());
    std::vector<std::thread> threads;
    // An atomic counter, because all eight threads may increment it at once.
    std::atomic<int> good{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            Result<std::string> r = client.chat_completion_stream({{ChatRole::User, "q"}}, 0.7f, nullptr);
            if (r.ok() && *r == "abc") ++good;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 8);
}

TEST(LlmTransportTest, CallsOfOneClientReuseTheirConnection) {
    ChatServer server;
    server.push(testing::plain_reply("1"));
    server.push(testing::plain_reply("2"));
    server.push(testing::stream_reply({"3"}));
    LlmClient client = client_for(server.base_url());
    ASSERT_TRUE(client.chat_completion({{ChatRole::User, "q"}}, 0.7f).ok());
    ASSERT_TRUE(client.chat_completion({{ChatRole::User, "q"}}, 0.7f).ok());
    ASSERT_TRUE(client.chat_completion_stream({{ChatRole::User, "q"}}, 0.7f, nullptr).ok());
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    // remote_port is the client's source port as the server saw it. Equal ports mean that one TCP
    // connection served all three calls, plain and streamed alike.
    EXPECT_EQ(reqs[0].remote_port, reqs[1].remote_port);
    EXPECT_EQ(reqs[1].remote_port, reqs[2].remote_port);
}

TEST(SseReaderTest, SameEventsWhateverThePieceBoundaries) {
    // The text starts with a UTF-8 BOM and uses CR LF, lone CR and LF endings. A comment-only
    // block and a block with an event name but no data give nothing, and that name does not carry
    // over. A bare "data" gives empty data. Only one space after the colon is removed. The final
    // block never ends, so it gives no event.
    const std::string text =
        "\xEF\xBB\xBF" "data: one\r\n\r\n"
        "event: custom\rdata:two\rdata: lines\r\r"
        ": comment only\n\n"
        "event: no data is no event\n\n"
        "data\n\n"
        "id: 5\nretry: 10\ndata:  two spaces\n\n"
        "data: unfinished";
    std::vector<engine::SseEvent> expected = {
        {"message", "one"}, {"custom", "two\nlines"}, {"message", ""}, {"message", " two spaces"}};
    // A step of 1 splits the BOM and every CR LF pair. Steps 2 and 7 cut elsewhere, and
    // text.size() feeds everything at once.
    for (std::size_t step : {text.size(), std::size_t{1}, std::size_t{2}, std::size_t{7}}) {
        SCOPED_TRACE(step);
        std::vector<engine::SseEvent> got;
        // Returning true keeps the reader going, which is why every feed must return true.
        engine::SseReader reader([&got](const engine::SseEvent& e) {
            got.push_back(e);
            return true;
        });
        // substr clamps the last piece when i + step passes the end of the text.
        for (std::size_t i = 0; i < text.size(); i += step) ASSERT_TRUE(reader.feed(std::string_view(text).substr(i, step)));
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].event, expected[i].event);
            EXPECT_EQ(got[i].data, expected[i].data);
        }
    }
}

}  // namespace
}  // namespace quorvel
