// The conversation turn against a loopback chat-completions server.
#include "quorvel/conversation.h"
#include "engine/engine_testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "testing/scratch_dir.h"
#include "testing/chat_server.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using TempDir = quorvel::testing::ScratchDir;
using quorvel::testing::read_file;
using ::testing::StartsWith;
using testing::ChatServer;

// The messages of a recorded request body, as (role, content) pairs.
std::vector<std::pair<std::string, std::string>> sent_messages(const std::string& body) {
    // Throws if the recorded body is not JSON. Pairs are kept in request order, so comparisons
    // check the order of the messages as well as their content.
    std::vector<std::pair<std::string, std::string>> out;
    const nlohmann::json j = nlohmann::json::parse(body);
    for (const auto& m : j["messages"]) out.emplace_back(m["role"], m["content"]);
    return out;
}

// summary_dir is `dir` itself, so fs::is_empty(dir) in the tests tells whether a summary file was
// written.
ConversationConfig settings(std::uint64_t max_turns, std::uint64_t keep, bool save, const fs::path& dir) {
    ConversationConfig c;
    c.max_history_turns = max_turns;
    c.summary_keep_recent = keep;
    c.auto_save_summary = save;
    c.summary_dir = dir.string();
    c.history_dir = (dir / "history").string();
    return c;
}

// A conversation of `pairs` user/assistant exchanges, q1/a1, q2/a2, ...
Conversation with_pairs(const std::string& id, int pairs) {
    // Every user message is stamped "100" and every assistant message "101". updated_at is fixed
    // at "101" so the summary file name can be predicted.
    Conversation c = new_conversation(id);
    for (int i = 1; i <= pairs; ++i) {
        c.messages.push_back({"user", "q" + std::to_string(i), "100"});
        c.messages.push_back({"assistant", "a" + std::to_string(i), "101"});
    }
    c.updated_at = "101";
    return c;
}

// These must equal the prefixes in conversation.cpp byte for byte, because the tests compare whole
// message contents against them.
const char* kTitlePrompt =
    "以下のメッセージから会話タイトルを10文字以内で生成してください。タイトルのみ返してください。\n\n";
const char* kSummaryPrompt =
    "以下の会話を3〜5文で簡潔に要約してください。重要な事実・決定事項・文脈を保持してください。\n\n";

SearchHit hit(const std::string& path, const std::string& content, float score) {
    SearchHit h;
    h.chunk.file_path = path;
    h.chunk.content = content;
    h.score = score;
    return h;
}

TEST(ConversationTurnTest, FirstTurnStreamsAppendsAndGetsATitle) {
    TempDir tmp;
    ChatServer server;
    // Replies are served in the order they are pushed: the streamed reply first, then the plain
    // title reply. The empty piece checks that empty tokens still reach on_token.
    server.push(testing::stream_reply({"答え", "", "です"}));
    server.push(testing::plain_reply(" \u3000短いタイトル\n"));
    ConversationManager manager(new_conversation("20250517_093015"), settings(10, 3, true, tmp.path()),
                                LlmClient::create(LlmConfig{server.base_url(), "m", "k"}));
    std::vector<std::string> tokens;
    Result<std::string> reply = manager.chat_turn(" 質問 \n", {hit("a.txt", "alpha", 0.9f)}, "SYS",
                                                  [&tokens](const std::string& t) { tokens.push_back(t); });
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(*reply, "答えです");
    EXPECT_EQ(tokens, (std::vector<std::string>{"答え", "", "です"}));

    const Conversation& c = manager.conversation;
    ASSERT_EQ(c.messages.size(), 2u);
    EXPECT_EQ(c.messages[0].role, "user");
    // The user's text is stored exactly as given, spaces and newline included; only the title is
    // trimmed.
    EXPECT_EQ(c.messages[0].content, " 質問 \n");
    EXPECT_EQ(c.messages[1].role, "assistant");
    EXPECT_EQ(c.messages[1].content, "答えです");
    ASSERT_TRUE(c.title.has_value());
    EXPECT_EQ(*c.title, "短いタイトル");
    EXPECT_FALSE(c.summary.has_value());
    // auto_save_summary is true here, but one user message never exceeds max 10, so no file
    // appears.
    EXPECT_TRUE(fs::is_empty(tmp.path()));  // no summarising, no file

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(sent_messages(reqs[0].body),
              (std::vector<std::pair<std::string, std::string>>{
                  {"system", "SYS"},
                  {"user", "以下のコンテキストを参考に回答してください。\n\n[1] (source: a.txt, score: 0.90)\nalpha"},
                  {"user", " 質問 \n"}}));
    // The reply body ends with stream true and temperature 0.7. The title request further down has
    // no "stream" key at all.
    EXPECT_NE(reqs[0].body.find("\"stream\":true,\"temperature\":0.7}"), std::string::npos);
    EXPECT_EQ(sent_messages(reqs[1].body),
              (std::vector<std::pair<std::string, std::string>>{{"user", std::string(kTitlePrompt) + " 質問 \n"}}));
    EXPECT_NE(reqs[1].body.find("\"temperature\":0.3}"), std::string::npos);
    EXPECT_EQ(reqs[1].body.find("\"stream\""), std::string::npos);
}

// Three pairs plus a tool message make seven messages with three user messages, which exceeds max
// 2. keep is 2 x 1 = 2, so the first five messages (q1, tool, a1, q2, a2) are summarised and only
// q3 and a3 remain.
TEST(ConversationTurnTest, SummarisesOlderMessagesAndWritesTheSummaryFile) {
    TempDir tmp;
    fs::path dir = tmp.path() / "nested" / "summaries";
    ChatServer server;
    server.push(testing::plain_reply(" 新しい要約 "));
    server.push(testing::stream_reply({"reply"}));
    Conversation start = with_pairs("20250517_093015", 3);
    start.title = "t";
    start.summary = "古い要約";
    // The tool message appears in the summary prompt but does not count as a user message.
    start.messages.insert(start.messages.begin() + 1, Message{"tool", "lookup", "100"});
    start.updated_at = "2025-05-17T09:30:15";  // read from a file: colons become hyphens in the name
    ConversationManager manager(start, settings(2, 1, true, dir),
                                LlmClient::create(LlmConfig{server.base_url(), "m", "k"}));
    Result<std::string> reply = manager.chat_turn("q4", {}, "SYS", nullptr);
    ASSERT_TRUE(reply.ok()) << reply.error();

    auto reqs = server.requests();
    // The title is already "t", so no title request follows the reply.
    ASSERT_EQ(reqs.size(), 2u);  // summary, reply; the title is already set
    EXPECT_EQ(sent_messages(reqs[0].body),
              (std::vector<std::pair<std::string, std::string>>{
                  {"user", std::string(kSummaryPrompt) + "user: q1\ntool: lookup\nassistant: a1\nuser: q2\nassistant: a2"}}));
    EXPECT_NE(reqs[0].body.find(",\"temperature\":0.3}"), std::string::npos);
    // The reply request carries the whole summary as a second system message, and no context.
    EXPECT_EQ(sent_messages(reqs[1].body),
              (std::vector<std::pair<std::string, std::string>>{{"system", "SYS"},
                                                                {"system", "これまでの会話の要約:\n\n古い要約\n\n 新しい要約 "},
                                                                {"user", "q3"},
                                                                {"assistant", "a3"},
                                                                {"user", "q4"}}));

    const Conversation& c = manager.conversation;
    EXPECT_EQ(c.summary.value_or("-"), "古い要約\n\n 新しい要約 ");
    // q3 and a3 are kept, then q4 and "reply" are appended: four in all.
    ASSERT_EQ(c.messages.size(), 4u);
    EXPECT_EQ(c.messages[0].content, "q3");
    EXPECT_EQ(c.messages[3].content, "reply");
    EXPECT_EQ(c.title.value_or("-"), "t");

    // The id is unchanged, and the colons of updated_at become hyphens.
    fs::path file = dir / "20250517_093015_2025-05-17T09-30-15.md";
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(read_file(file),
              "# Session: 20250517_093015\n\n## Summary\n古い要約\n\n 新しい要約 \n\n"
              "## Recent Messages (last 1 turns)\n**user**: q3\n\n**assistant**: a3\n");
}

// Case traces: three pairs against max 3 gives 3 user messages, which is not above 3. Four pairs
// is above 3 and keep 2 leaves 2 of 8, plus 2 new messages, giving 4. With keep 4, keep becomes 8,
// so nothing beyond the kept messages. With 2^63, keep is held at SIZE_MAX.
TEST(ConversationTurnTest, WhenSummarisingHappens) {
    struct Case {
        const char* name;
        int pairs;
        std::uint64_t max_turns;
        std::uint64_t keep;
        bool summarised;
    } cases[] = {
        {"exactly max_history_turns user messages", 3, 3, 1, false},
        {"one more user message", 4, 3, 1, true},
        {"more than max but nothing beyond the kept ones", 4, 3, 4, false},
        {"twice the kept turns is beyond any count", 4, 3, std::uint64_t{1} << 63, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TempDir tmp;
        ChatServer server;
        if (k.summarised) server.push(testing::plain_reply("S"));
        server.push(testing::stream_reply({"r"}));
        Conversation start = with_pairs("20250517_093015", k.pairs);
        start.title = "t";
        ConversationManager manager(start, settings(k.max_turns, k.keep, true, tmp.path()),
                                    LlmClient::create(LlmConfig{server.base_url(), "m", "k"}));
        ASSERT_TRUE(manager.chat_turn("new", {}, "SYS", nullptr).ok());
        EXPECT_EQ(server.request_count(), k.summarised ? 2u : 1u);
        EXPECT_EQ(manager.conversation.summary.has_value(), k.summarised);
        // When summarising happens, the conversation holds the kept 2 x keep messages plus the two
        // appended ones. Otherwise it holds every earlier message plus those two.
        EXPECT_EQ(manager.conversation.messages.size(),
                  k.summarised ? 2 * k.keep + 2 : static_cast<std::size_t>(2 * k.pairs + 2));
        // A file appears exactly when summarising ran, because auto_save_summary is on in every
        // case.
        EXPECT_EQ(fs::is_empty(tmp.path()), !k.summarised);
    }
}

// With max 0 and keep 0, the single earlier user message exceeds 0, so both messages are
// summarised away. After the turn there is exactly one user message and no title, so a title is
// requested; its 500 leaves the title unset. Three requests in total.
TEST(ConversationTurnTest, KeepingNothingSummarisesEverythingAndAsksForATitleAgain) {
    TempDir tmp;
    ChatServer server;
    server.push(testing::plain_reply("all of it"));
    // An empty stream gives the reply "", no on_token calls, and still a stored assistant message.
    server.push(testing::stream_reply({}));  // no content at all
    server.push(testing::error_reply(500, testing::error_json("no title today")));
    Conversation start = with_pairs("abc", 1);
    ConversationManager manager(start, settings(0, 0, true, tmp.path()),
                                LlmClient::create(LlmConfig{server.base_url(), "m", "k"}));
    std::vector<std::string> tokens;
    Result<std::string> reply =
        manager.chat_turn("again", {}, "SYS", [&tokens](const std::string& t) { tokens.push_back(t); });
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(*reply, "");
    EXPECT_TRUE(tokens.empty());
    const Conversation& c = manager.conversation;
    ASSERT_EQ(c.messages.size(), 2u);
    EXPECT_EQ(c.messages[1].role, "assistant");
    EXPECT_EQ(c.messages[1].content, "");
    EXPECT_FALSE(c.title.has_value());  // the title request failed: left unset, turn still fine
    EXPECT_EQ(server.request_count(), 3u);
    // updated_at is still "101" from with_pairs, so the file is "abc_101.md". Nothing was kept, so
    // the Recent Messages section is empty.
    EXPECT_EQ(read_file(tmp.path() / ("abc_" + start.updated_at + ".md")),
              "# Session: abc\n\n## Summary\nall of it\n\n## Recent Messages (last 0 turns)\n\n");
}

// A whitespace-only title is trimmed to "" but counts as set. On the second turn there are two
// user messages, so there is no third title request, only the second reply.
TEST(ConversationTurnTest, BlankTitleIsStoredEmptyAndNotAskedAgain) {
    TempDir tmp;
    ChatServer server;
    server.push(testing::stream_reply({"r"}));
    server.push(testing::plain_reply(" \n\t "));
    server.push(testing::stream_reply({"r2"}));
    ConversationManager manager(new_conversation("20250517_093015"), settings(10, 3, false, tmp.path()),
                                LlmClient::create(LlmConfig{server.base_url(), "m", "k"}));
    ASSERT_TRUE(manager.chat_turn("first", {}, "SYS", nullptr).ok());
    EXPECT_EQ(manager.conversation.title.value_or("unset"), "");
    ASSERT_TRUE(manager.chat_turn("second", {}, "SYS", nullptr).ok());
    EXPECT_EQ(server.request_count(), 3u);
}

TEST(ConversationTurnTest, FailureRows) {
    struct Case {
        const char* name;
        std::vector<testing::ScriptedReply> replies;
        std::string key = "k";
        bool blocked_dir = false;   // a regular file where the summary directory should be
        bool blocked_file = false;  // a directory where the summary file should be
        std::string error;          // prefix of the turn's error
        bool summarised = false;    // the copy holds the new summary and shortened messages
        std::vector<std::string> tokens;
    };
    // A stream that breaks after one piece: "part" reaches on_token before the turn fails, and the
    // summary made earlier stays applied.
    testing::ScriptedReply cut = testing::stream_reply({"part"}, false);
    std::vector<Case> cases = {
        {"summary request fails", {testing::error_reply(500, testing::error_json("down", "server_error"))}, "k",
         false, false, "Failed to call Ollama API: server_error: down"},
        {"summary without content", {testing::error_reply(200, "{\"id\":\"x\",\"object\":\"o\",\"created\":1,\"model\":\"m\",\"choices\":[]}")},
         "k", false, false, "No content in Ollama response"},
        {"summary dir cannot be made", {testing::plain_reply("S")}, "k", true, false,
         "Failed to create summary dir: ", true},
        {"summary file cannot be written", {testing::plain_reply("S")}, "k", false, true,
         "Failed to write summary md: ", true},
        {"stream cannot start", {}, "bad\nkey", false, false, "Failed to start streaming from Ollama: "},
        {"stream breaks", {testing::plain_reply("S"), cut}, "k", false, false,
         "Error in streaming response: stream failed: Stream ended", true, {"part"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TempDir tmp;
        fs::path dir = tmp.path() / "summaries";
        Conversation start = with_pairs("20250517_093015", 3);
        // A regular file at the summary directory path makes create_directories fail. A directory
        // at the summary file's own path makes the file write fail. In both cases the summary is
        // already applied when the error returns.
        if (k.blocked_dir) std::ofstream(dir) << "a file";
        if (k.blocked_file) fs::create_directories(dir / summary_file_name(start));
        ChatServer server;
        for (const auto& r : k.replies) server.push(r);
        // The bad-key case must fail at the stream: no summarising there.
        ConversationConfig cfg = settings(k.key == "k" ? 2 : 10, 1, true, dir);
        ConversationManager manager(start, cfg, LlmClient::create(LlmConfig{server.base_url(), "m", k.key}));
        std::vector<std::string> tokens;
        Result<std::string> r =
            manager.chat_turn("q4", {}, "SYS", [&tokens](const std::string& t) { tokens.push_back(t); });
        ASSERT_FALSE(r.ok());
        EXPECT_THAT(r.error(), StartsWith(k.error));
        EXPECT_EQ(tokens, k.tokens);
        const Conversation& c = manager.conversation;
        EXPECT_EQ(c.summary.has_value(), k.summarised);
        // Summarised rows keep 2 x 1 = 2 messages, the others the original six. updated_at and
        // title stay as they were because no turn completes.
        EXPECT_EQ(c.messages.size(), k.summarised ? 2u : 6u);  // nothing appended in any case
        EXPECT_EQ(c.updated_at, start.updated_at);
        EXPECT_FALSE(c.title.has_value());
    }
}

// The raw server accepts the connection and sends nothing. The 300 ms timeout passed to
// LlmClient::create turns that into a stream error, and the JSON comparison shows the conversation
// is unchanged.
TEST(ConversationTurnTest, ServerThatAcceptsAndSaysNothingFailsTheTurnAndKeepsTheConversation) {
    using namespace std::chrono_literals;
    TempDir tmp;
    testing::RawServer silent("", true, true);
    const Conversation start = with_pairs("20250517_093015", 1);
    ConversationManager manager(start, settings(10, 3, false, tmp.path()),
                                LlmClient::create(LlmConfig{silent.base_url(), "m", "k"}, default_retry_environment(),
                                                  HttpTimeouts{2000ms, 300ms}));
    Result<std::string> r = manager.chat_turn("q2", {}, "SYS", nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Error in streaming response: stream failed: timed out: nothing received for 300 ms");
    EXPECT_EQ(conversation_to_json(manager.conversation, 2), conversation_to_json(start, 2));
}

// Slash, backslash, colon, wildcards, quotes, angle brackets, pipe and the control character each
// become "_". Dots are kept, so ".." survives only as part of a single file name with no separator
// left.
TEST(ConversationTurnTest, SummaryFileNameCannotLeaveTheDirectory) {
    Conversation c = new_conversation("../a/b\\c:d*e?f\"g<h>i|j\x01k");
    c.updated_at = "12:34";
    EXPECT_EQ(summary_file_name(c), ".._a_b_c_d_e_f_g_h_i_j_k_12-34.md");
    Conversation plain = new_conversation("20250517_093015");
    plain.updated_at = "1747474215";
    EXPECT_EQ(summary_file_name(plain), "20250517_093015_1747474215.md");
}

// Quotes and the newline are escaped by the JSON dump, and an empty token gives "".
TEST(StreamTokenTest, PayloadAndEmission) {
    EXPECT_EQ(stream_token_payload("20250517_093015", "a \"b\"\n"),
              "{\"session_id\":\"20250517_093015\",\"token\":\"a \\\"b\\\"\\n\"}");
    EXPECT_EQ(stream_token_payload("s", ""), "{\"session_id\":\"s\",\"token\":\"\"}");

    std::vector<std::pair<std::string, std::string>> emitted;
    TokenCallback cb = make_stream_token_callback("s1", [&emitted](const std::string& event, const std::string& payload) {
        emitted.emplace_back(event, payload);
        // The second emission throws after recording. The callback swallows it, and the third call
        // still emits, so three entries are recorded.
        if (emitted.size() == 2) throw std::runtime_error("page gone");
    });
    cb("x");
    cb("y");
    cb("z");
    ASSERT_EQ(emitted.size(), 3u);
    EXPECT_EQ(emitted[0], (std::pair<std::string, std::string>{"stream_token", "{\"session_id\":\"s1\",\"token\":\"x\"}"}));
    EXPECT_EQ(emitted[2].second, "{\"session_id\":\"s1\",\"token\":\"z\"}");
}

}  // namespace
}  // namespace quorvel
