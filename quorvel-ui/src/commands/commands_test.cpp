// The command dispatcher and the session commands driven as the window drives
// them: JSON arguments in, JSON or error text out, events captured; against
// a real SQLite index, the synthetic ONNX model and a loopback
// chat-completions server.
#include "commands/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/test_support.h"
#include "testing/chat_server.h"

namespace quorvel::ui {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using quorvel::testing::plain_reply;
using quorvel::testing::stream_reply;

// --- dispatcher -------------------------------------------------------------

TEST_F(CommandsTest, UnknownNamesAreLeftToTheShell) {
    // Every name here differs from a command name only by case, a trailing space or a prefix, or
    // is empty, and all must be refused because names are compared byte for byte.
    for (const char* name : {"Chat", "INGEST", "list_Sessions", "dialog_open", "", "load_history "}) {
        bool answered = false;
        // The callback only records that an answer arrived, so a later reply.ok proves the refused
        // Reply was left untaken and still answers once.
        Reply reply([&](CommandOutcome) { answered = true; });
        EXPECT_FALSE(invoke_handler(app->context, name, nlohmann::json::object(), reply)) << name;
        reply.ok("null");
        EXPECT_TRUE(answered) << "the reply must still be usable for " << name;
    }
}

TEST_F(CommandsTest, MalformedArgumentsAreRejectedBeforeTheBody) {
    struct Case {
        const char* cmd;
        json args;
        const char* key;
    };
    // Each case pairs a bad argument object with the key the error must name: a missing key, a
    // null, a wrong JSON type, the snake_case spelling of sessionId, a non-string inside the
    // extensions array, or a top-level array instead of an object.
    const std::vector<Case> cases = {
        {"get_messages", json::object(), "sessionId"},
        {"get_messages", {{"sessionId", 20250101}}, "sessionId"},
        {"save_session", {{"sessionId", nullptr}}, "sessionId"},
        {"delete_session", {{"session_id", "x"}}, "sessionId"},
        {"load_conversation", {{"sessionId", json::array()}}, "sessionId"},
        {"chat", {{"sessionId", 1}, {"message", "hi"}, {"useRag", false}}, "sessionId"},
        {"chat", {{"sessionId", "s"}, {"useRag", false}}, "message"},
        {"chat", {{"sessionId", "s"}, {"message", "hi"}, {"useRag", "yes"}}, "useRag"},
        {"query", {{"text", "q"}}, "useRag"},
        {"ingest", {{"extensions", nullptr}}, "path"},
        {"ingest", {{"path", dir.path().string()}, {"extensions", "pdf"}}, "extensions"},
        {"ingest", {{"path", dir.path().string()}, {"extensions", json::array({"pdf", 3})}}, "extensions"},
        {"ingest", json::array({"x"}), "path"},
    };
    // The text must name both the offending key and the command, each in backticks, so the page
    // can tell which check failed.
    for (const Case& c : cases) {
        std::string error = app->err(c.cmd, c.args);
        EXPECT_THAT(error, HasSubstr(fmt::format("`{}`", c.key))) << c.cmd << " " << c.args.dump();
        EXPECT_THAT(error, HasSubstr(fmt::format("`{}`", c.cmd)));
    }
    // No body ran: no session made, no request sent, nothing stored.
    EXPECT_EQ(app->ok("list_sessions"), json::array());
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_EQ(app->ok("index_stats")["total_chunks"], 0);
}

// --- session commands ------------------------------------------------------

TEST_F(CommandsTest, SessionCommandsOnAnEmptyMap) {
    EXPECT_EQ(app->ok("list_sessions"), json::array());
    // An unknown id is answered with an empty list, and delete with false, not with an error.
    EXPECT_EQ(app->ok("get_messages", {{"sessionId", "nope"}}), json::array());
    EXPECT_EQ(app->ok("delete_session", {{"sessionId", "nope"}}), false);

    // save_session of an unknown id writes nothing but creates the directory.
    EXPECT_FALSE(fs::exists(config.conversation.history_dir));
    // Saving an unknown id still creates the history directory, but the next checks show it writes
    // no file there.
    EXPECT_EQ(app->ok("save_session", {{"sessionId", "20250101_000000"}}), nullptr);
    EXPECT_TRUE(fs::is_directory(config.conversation.history_dir));
    EXPECT_EQ(app->ok("load_history"), json::array());
    EXPECT_TRUE(fs::is_empty(config.conversation.history_dir));
    EXPECT_EQ(app->ok("save_all_sessions"), nullptr);
    EXPECT_TRUE(fs::is_empty(config.conversation.history_dir));

    // When no file matches the id, load_conversation fails with the id in the text.
    EXPECT_EQ(app->err("load_conversation", {{"sessionId", "20250101_000000"}}),
              "Session not found: 20250101_000000");
}

TEST_F(CommandsTest, LoadedConversationReplacesMemoryAndKeepsItsStoredId) {
    fs::create_directories(config.conversation.history_dir);
    // A file found under one id that holds another id.
    write_file(fs::path(config.conversation.history_dir) / "20250102_030405_Greeting.json",
               R"({"id": "20991231_235959", "title": "Greeting", "summary": null,
                   "messages": [{"role": "user", "content": "hello", "created_at": "1735689600"},
                                {"role": "assistant", "content": "hi", "created_at": "1735689601"}],
                   "created_at": "1735689600", "updated_at": "1735689601"})");
    // This file has no messages; it still appears in the listing below, and only load_conversation
    // fails to parse it.
    write_file(fs::path(config.conversation.history_dir) / "20250103_000000_Broken.json",
               R"({"id": "20250103_000000", "created_at": "1", "updated_at": "1"})");

    json history = app->ok("load_history");
    ASSERT_EQ(history.size(), 2u);
    // Here the listing puts 20250103 before 20250102, and session_id comes from the file name, not
    // the stored id.
    EXPECT_EQ(history[0]["session_id"], "20250103_000000");
    EXPECT_EQ(history[1]["session_id"], "20250102_030405");
    EXPECT_EQ(history[1]["title"], "Greeting");
    EXPECT_THAT(history[1]["path"].get<std::string>(), HasSubstr("20250102_030405_Greeting.json"));

    {
        // Unsaved messages under the same id are replaced by the file's.
        MutexLock<FifoMutex> lock(app->state->mutex);
        Conversation unsaved = new_conversation("20250102_030405");
        add_message(unsaved, Message{"user", "unsaved", "5"});
        app->state->sessions.emplace(unsaved.id, unsaved);
    }
    // The answer carries the stored id 20991231_235959, but get_messages below still finds it
    // under the requested id, so the map keeps the requested key.
    json conversation = app->ok("load_conversation", {{"sessionId", "20250102_030405"}});
    EXPECT_EQ(conversation.dump(),
              R"({"id":"20991231_235959","title":"Greeting","summary":null,"messages":[)"
              R"({"role":"user","content":"hello","created_at":"1735689600"},)"
              R"({"role":"assistant","content":"hi","created_at":"1735689601"}],)"
              R"("created_at":"1735689600","updated_at":"1735689601"})");
    // The unsaved message is gone, and two messages, one user and one assistant, count as a
    // turn_count of 1.
    EXPECT_EQ(app->ok("list_sessions"),
              json::parse(R"([{"session_id":"20991231_235959","title":"Greeting","turn_count":1}])"));
    EXPECT_EQ(app->ok("get_messages", {{"sessionId", "20250102_030405"}}), conversation["messages"]);

    EXPECT_THAT(app->err("load_conversation", {{"sessionId", "20250103_000000"}}),
                StartsWith("Failed to parse history file: "));

    // delete forgets memory only; the file is still listed.
    EXPECT_EQ(app->ok("delete_session", {{"sessionId", "20250102_030405"}}), true);
    // A second delete of the same id finds nothing and answers false.
    EXPECT_EQ(app->ok("delete_session", {{"sessionId", "20250102_030405"}}), false);
    // Deleting leaves the file alone, so the listing still has both entries.
    EXPECT_EQ(app->ok("load_history").size(), 2u);
    EXPECT_EQ(app->ok("list_sessions"), json::array());
}

// The reply's exact text: the conversation's compact JSON form, whatever
// form the file had (members in another order, extra members, messages as
// arrays), with only the escapes JSON needs.
TEST_F(CommandsTest, LoadedConversationIsAnsweredInItsCompactForm) {
    fs::create_directories(config.conversation.history_dir);
    // The input puts members out of order, adds an extra member, gives one message as a [role,
    // content, created_at] array and omits title.
    write_file(fs::path(config.conversation.history_dir) / "20250104_000000_Escapes.json",
               "{\"updated_at\": \"2\", \"extra\": [1, {}], \"id\": \"20250104_000000\",\n"
               " \"summary\": \"s\\/t\", \"created_at\": \"1\",\n"
               " \"messages\": [[\"user\", \"a\\\"b\\\\c\\u0001\\n\\t日本語 é \\ud83d\\ude00\", \"1\"],\n"
               "              {\"created_at\": \"2\", \"content\": \"\", \"role\": \"assistant\"}]}");
    // call is used rather than ok so the raw reply text is compared, not a parsed value.
    CommandOutcome out = app->call("load_conversation", {{"sessionId", "20250104_000000"}});
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_EQ(out.text,
              "{\"id\":\"20250104_000000\",\"title\":null,\"summary\":\"s/t\",\"messages\":["
              "{\"role\":\"user\",\"content\":\"a\\\"b\\\\c\\u0001\\n\\t日本語 é 😀\",\"created_at\":\"1\"},"
              "{\"role\":\"assistant\",\"content\":\"\",\"created_at\":\"2\"}],"
              "\"created_at\":\"1\",\"updated_at\":\"2\"}");
    EXPECT_EQ(app->ok("get_messages", {{"sessionId", "20250104_000000"}}), json::parse(out.text)["messages"]);
}

TEST_F(CommandsTest, HistoryDirectoryThatCannotBeCreated) {
    // A file where the directory's parent should be (root ignores permissions).
    write_file(dir / "blocker", "x");
    config.conversation.history_dir = (dir / "blocker" / "history").string();
    app = std::make_unique<App>(config);
    EXPECT_THAT(app->err("save_session", {{"sessionId", "x"}}), StartsWith("Failed to create history dir: "));
    EXPECT_THAT(app->err("save_all_sessions"), StartsWith("Failed to create history dir: "));
    EXPECT_THAT(app->err("load_conversation", {{"sessionId", "x"}}), StartsWith("Failed to create history dir: "));
    // Listing history stays quiet about the missing directory and answers an empty list, unlike
    // the three commands above.
    EXPECT_EQ(app->ok("load_history"), json::array());

    // A turn goes through and stays in memory; its save fails aloud: a line
    // on standard error and an event for the page, with the error's text.
    server.push(stream_reply({"answer"}));
    server.push(plain_reply("T"));
    ::testing::internal::CaptureStderr();
    // The chat answer still arrives even though saving the conversation afterwards fails.
    EXPECT_EQ(app->ok("chat", {{"sessionId", "20250101_000000"}, {"message", "q"}, {"useRag", false}}), "answer");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, StartsWith("Failed to save session 20250101_000000: Failed to create history dir: "));
    // The failure is written exactly once, not once per attempt or per layer.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    auto events = app->events.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().first, "session_save_failed");
    json payload = json::parse(events.back().second);
    EXPECT_EQ(payload["session_id"], "20250101_000000");
    // The event's error text and the stderr line carry the same message, with only the session
    // prefix and newline added.
    EXPECT_EQ("Failed to save session 20250101_000000: " + payload["error"].get<std::string>() + "\n", err);
    // The user and assistant messages stay in memory although they could not be saved.
    EXPECT_EQ(app->ok("get_messages", {{"sessionId", "20250101_000000"}}).size(), 2u);

    // At exit the failure is reported and the caller ends with an error.
    ::testing::internal::CaptureStderr();
    // At exit the directory failure is reported once under its own prefix, before any single
    // conversation is tried, and the result is false.
    EXPECT_FALSE(save_all_sessions_on_exit(*app->state));
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, StartsWith("Failed to init history manager: Failed to create history dir: "));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

TEST_F(CommandsTest, SaveAtExitWritesConversationsWithMessagesOnly) {
    {
        MutexLock<FifoMutex> lock(app->state->mutex);
        Conversation full = new_conversation("20250101_101010");
        full.title = "Kept";
        add_message(full, Message{"user", "q", "1"});
        add_message(full, Message{"assistant", "a", "2"});
        app->state->sessions.emplace(full.id, full);
        // This second conversation has no messages, so the save at exit must skip it.
        app->state->sessions.emplace("20250101_111111", new_conversation("20250101_111111"));
    }
    EXPECT_TRUE(save_all_sessions_on_exit(*app->state));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(config.conversation.history_dir))
        names.push_back(e.path().filename().string());
    // Only the conversation with messages is written, under the name id_title.json.
    EXPECT_THAT(names, ::testing::ElementsAre("20250101_101010_Kept.json"));
}

TEST_F(CommandsTest, SaveAllGoesOnPastAConversationThatCannotBeWritten) {
    // A folder where the second conversation's file would go.
    write_file(fs::path(config.conversation.history_dir) / "20250101_000002_Blocked.json" / "inside", "x");
    {
        MutexLock<FifoMutex> lock(app->state->mutex);
        for (const char* id : {"20250101_000001", "20250101_000002", "20250101_000003"}) {
            Conversation c = new_conversation(id);
            c.title = std::string(id) == "20250101_000002" ? "Blocked" : "Fine";
            add_message(c, Message{"user", "q", "1"});
            app->state->sessions.emplace(c.id, c);
        }
    }
    ::testing::internal::CaptureStderr();
    // save_all_sessions still answers null on a partial failure; the failure shows only on
    // standard error.
    EXPECT_EQ(app->ok("save_all_sessions"), nullptr);
    std::string err = ::testing::internal::GetCapturedStderr();
    // The failing conversation gives exactly one line naming its id and the write error.
    EXPECT_THAT(err, StartsWith("Failed to save session 20250101_000002: Failed to write history file: "));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // Both the first and third conversations are written, so one failure does not stop the rest.
    EXPECT_TRUE(fs::exists(fs::path(config.conversation.history_dir) / "20250101_000001_Fine.json"));
    EXPECT_TRUE(fs::exists(fs::path(config.conversation.history_dir) / "20250101_000003_Fine.json"));
}

}  // namespace
}  // namespace quorvel::ui
