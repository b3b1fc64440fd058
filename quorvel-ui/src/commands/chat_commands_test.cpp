// The chat commands driven as the window drives them: turns streamed and
// saved, failures, overlapping turns and retrieval while the index changes;
// against a real SQLite index, real files, the synthetic ONNX model and a
// loopback chat-completions server.
#include "commands/commands.h"

#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/test_support.h"
#include "quorvel/prompts.h"
#include "testing/chat_server.h"

namespace quorvel::ui {
namespace {

using ::testing::StartsWith;
using quorvel::testing::error_reply;
using quorvel::testing::plain_reply;
using quorvel::testing::stream_reply;

// --- chat ----------------------------------------------------------------------

TEST_F(CommandsTest, ChatStreamsTokensAndStoresTheTurn) {
    // The turn's own store, on a database file that does not exist yet.
    const fs::path fresh_db = dir / "fresh" / "rag.db";
    {
        MutexLock<FifoMutex> lock(app->state->mutex);
        app->state->config.rag.db_path = fresh_db.string();
    }
    server.push(stream_reply({"Hel", "lo", "", " there"}));
    server.push(plain_reply("  Greeting  "));
    json reply = app->ok("chat", {{"sessionId", "20250101_120000"}, {"message", " hi "}, {"useRag", true}});
    EXPECT_EQ(reply, "Hello there");
    std::vector<std::string> payloads;
    for (const auto& [name, payload] : app->events.events()) {
        EXPECT_EQ(name, "stream_token");
        payloads.push_back(payload);
    }
    EXPECT_THAT(payloads, ::testing::ElementsAre(R"({"session_id":"20250101_120000","token":"Hel"})",
                                                 R"({"session_id":"20250101_120000","token":"lo"})",
                                                 R"({"session_id":"20250101_120000","token":""})",
                                                 R"({"session_id":"20250101_120000","token":" there"})"));
    // The empty database was opened (and created) but nothing was embedded.
    EXPECT_TRUE(fs::exists(fresh_db));
    EXPECT_EQ(app->ok("list_sessions").dump(),
              R"([{"session_id":"20250101_120000","title":"Greeting","turn_count":1}])");
    json messages = app->ok("get_messages", {{"sessionId", "20250101_120000"}});
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]["content"], " hi ");
    EXPECT_EQ(messages[1]["content"], "Hello there");

    // The finished turn is on disk already, as a save of the session writes it.
    const fs::path file = fs::path(config.conversation.history_dir) / "20250101_120000_Greeting.json";
    const std::string after_turn = read_file(file);
    {
        MutexLock<FifoMutex> lock(app->state->mutex);
        EXPECT_EQ(after_turn, conversation_to_json(app->state->sessions.at("20250101_120000"), 2));
    }
    EXPECT_EQ(app->ok("save_session", {{"sessionId", "20250101_120000"}}), nullptr);
    EXPECT_EQ(read_file(file), after_turn);
}

TEST_F(CommandsTest, FailedTurnsKeepTheMapAsItWas) {
    // A new id keeps the empty conversation made for it.
    server.push(error_reply(500, quorvel::testing::error_json("down")));
    EXPECT_THAT(app->err("chat", {{"sessionId", "new"}, {"message", "hi"}, {"useRag", false}}),
                StartsWith("Error in streaming response: "));
    EXPECT_EQ(app->ok("list_sessions").dump(), R"([{"session_id":"new","title":null,"turn_count":0}])");

    // A known session stays exactly as it was.
    server.push(stream_reply({"first"}));
    server.push(plain_reply("T"));
    app->ok("chat", {{"sessionId", "known"}, {"message", "one"}, {"useRag", false}});
    json before = app->ok("get_messages", {{"sessionId", "known"}});
    server.push(quorvel::testing::raw_stream_reply({quorvel::testing::sse_event(quorvel::testing::chunk_json("par"))}));
    EXPECT_THAT(app->err("chat", {{"sessionId", "known"}, {"message", "two"}, {"useRag", false}}),
                StartsWith("Error in streaming response: "));
    EXPECT_EQ(app->ok("get_messages", {{"sessionId", "known"}}), before);
}

TEST_F(CommandsTest, ModelAndStoreFailuresOfQueryAndChat) {
    // An index database that cannot be loaded: a chunk with a non-blob vector.
    write_file(dir / "docs" / "a.txt", "words");
    app->ok("ingest", {{"path", (dir / "docs").string()}});
    sql("UPDATE embeddings SET vector = 'text'");
    std::string store_error = app->err("query", {{"text", "q"}, {"useRag", true}});
    EXPECT_THAT(store_error, StartsWith("DB row error: "));
    EXPECT_EQ(app->err("chat", {{"sessionId", "s"}, {"message", "q"}, {"useRag", true}}),
              "Failed to open store: " + store_error);
    EXPECT_EQ(app->ok("list_sessions"), json::array()) << "the map is not touched";

    // A model that cannot be loaded fails both, even without retrieval.
    {
        MutexLock<FifoMutex> lock(app->state->mutex);
        app->state->config.embedder.tokenizer_path = (dir / "nothing.json").string();
    }
    EXPECT_THAT(app->err("query", {{"text", "q"}, {"useRag", false}}), StartsWith("Failed to read tokenizer: "));
    EXPECT_THAT(app->err("chat", {{"sessionId", "s"}, {"message", "q"}, {"useRag", false}}),
                StartsWith("Failed to read tokenizer: "));
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(CommandsTest, OverlappingTurnsOfOneSessionLastToFinishWins) {
    quorvel::testing::ScriptedReply slow = stream_reply({"slow reply"});
    slow.delay_before = std::chrono::milliseconds(2500);  // room for the other turn on a busy machine
    server.push(slow);
    server.push(stream_reply({"fast reply"}));
    // Title requests fall back to the server's error: titles stay unset.
    Pending first = app->start("chat", {{"sessionId", "s"}, {"message", "slow question"}, {"useRag", false}});
    for (int i = 0; i < 500 && server.request_count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(server.request_count(), 1u);
    CommandOutcome fast = app->call("chat", {{"sessionId", "s"}, {"message", "fast question"}, {"useRag", false}});
    ASSERT_TRUE(fast.ok) << fast.text;
    CommandOutcome slow_result = first.get();
    ASSERT_TRUE(slow_result.ok) << slow_result.text;
    json messages = app->ok("get_messages", {{"sessionId", "s"}});
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]["content"], "slow question");
    EXPECT_EQ(messages[1]["content"], "slow reply");
}

// Chats and queries search the state's index while it equals the file and a
// snapshot otherwise; whatever the moment, their context is the one a store
// freshly opened on the file gives, during an ingest and after every change.
TEST_F(CommandsTest, RetrievalEqualsAFreshOpenDuringAndAfterChanges) {
    const fs::path docs = dir.path() / "docs";
    fs::create_directories(docs);
    for (int f = 0; f < 6; ++f) {
        std::string text;
        for (int i = 0; i < 40; ++i) text += fmt::format("file {} line {} about topic {}. ", f, i, (f * 7 + i) % 5);
        std::ofstream(docs / fmt::format("f{}.txt", f)) << text;
    }
    server.set_fallback(stream_reply({"ok"}));
    const std::string question = "which line is about topic 3?";

    // Chats while an ingest runs: each succeeds.
    Pending ingest = app->start("ingest", {{"path", docs.string()}});
    std::vector<Pending> chats;
    for (int i = 0; i < 4; ++i)
        chats.push_back(app->start("chat", {{"sessionId", fmt::format("c{}", i)}, {"message", question}, {"useRag", true}}));
    for (const Pending& c : chats) EXPECT_TRUE(c.get().ok);
    ASSERT_TRUE(ingest.get().ok);

    // The context a fresh open gives, and the one the last request carried.
    auto expected_context = [&] {
        auto embedder = create_embedder(clone_embedder_config(config.embedder));
        auto vector = embed_query(*embedder, question);
        auto fresh = open_vector_store(config.rag.db_path);
        EXPECT_TRUE(fresh.ok());
        return build_context(search_chunks(*fresh, *vector, config.rag.top_k, config.rag.score_threshold));
    };
    auto chat_context = [&](const std::string& id) {
        EXPECT_TRUE(app->call("chat", {{"sessionId", id}, {"message", question}, {"useRag", true}}).ok);
        // The title request follows the turn; the turn's request is the one before.
        std::vector<json> bodies = request_bodies();
        for (auto it = bodies.rbegin(); it != bodies.rend(); ++it) {
            for (const json& m : (*it)["messages"]) {
                const std::string content = m["content"];
                if (content.find(question) != std::string::npos && it->contains("stream") && (*it)["stream"] == true) {
                    for (const json& n : (*it)["messages"])
                        if (n["content"].get<std::string>().find("file ") != std::string::npos) return n["content"].get<std::string>();
                    return std::string();
                }
            }
        }
        return std::string("no request");
    };

    struct Case {
        const char* change;
        std::function<void()> apply;
    };
    const std::vector<Case> cases = {
        {"after the ingest", [] {}},
        {"a row written by another connection",
         [&] {
             auto embedder = create_embedder(clone_embedder_config(config.embedder));
             Embedding v = *embed_query(*embedder, question);
             std::string hex;
             for (float x : v) {
                 unsigned char b[4];
                 std::memcpy(b, &x, 4);
                 for (unsigned char c : b) hex += fmt::format("{:02x}", c);
             }
             sql(fmt::format("INSERT INTO chunks VALUES (100000, 'text', 'outside', NULL, 0, 'file outside', '1');"
                             "INSERT INTO embeddings VALUES (100000, x'{}');",
                             hex));
         }},
        {"reset_index", [&] { app->ok("reset_index"); }},
        {"an ingest after the reset", [&] { app->ok("ingest", {{"path", (docs / "f2.txt").string()}}); }},
    };
    int session = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.change);
        k.apply();
        const std::string expected = expected_context();
        for (int twice = 0; twice < 2; ++twice) {
            // The context message is a fixed line, a blank line and the context.
            const std::string got = chat_context(fmt::format("s{}", session++));
            if (expected.empty()) EXPECT_EQ(got, "");
            else EXPECT_THAT(got, ::testing::EndsWith("\n\n" + expected));
        }
    }
}

}  // namespace
}  // namespace quorvel::ui
