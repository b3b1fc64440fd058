// The page's commands driven as the window drives them: JSON arguments in,
// JSON or error text out, events captured; against a real SQLite index, real
// files, the synthetic ONNX model and a loopback chat-completions server.
#include "commands/commands.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <unicode/locid.h>
#include <gtest/gtest.h>
#include <xlsxwriter.h>

#include "ingest/program.h"
#include "commands/test_support.h"
#include "quorvel/prompts.h"
#include "testing/chat_server.h"
#include "testing/pdf_builder.h"

namespace quorvel::ui::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using quorvel::testing::ChatServer;
using quorvel::testing::error_reply;
using quorvel::testing::plain_reply;
using quorvel::testing::stream_reply;

std::string text_of_size(size_t n, const std::string& word = "search index document ") {
    std::string s;
    while (s.size() < n) s += word;
    return s;
}

class CommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        config = make_config(dir.path(), server.base_url());
        app = std::make_unique<App>(config);
    }
    void TearDown() override { app.reset(); }

    void sql(const std::string& statement) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(config.rag.db_path.c_str(), &db), SQLITE_OK);
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
        sqlite3_free(error);
        sqlite3_close(db);
    }

    std::vector<int64_t> stored_ids() {
        std::lock_guard lock(app->state->mutex);
        std::vector<int64_t> ids;
        for (const Chunk& c : app->state->store.chunks()) ids.push_back(c.id);
        return ids;
    }

    // Bodies of the requests the chat server received.
    std::vector<json> request_bodies() {
        std::vector<json> out;
        for (const auto& r : server.requests()) out.push_back(json::parse(r.body));
        return out;
    }

    TempDir dir;
    ChatServer server;
    AppConfig config;
    std::unique_ptr<App> app;
};

// --- dispatcher -------------------------------------------------------------

TEST_F(CommandsTest, UnknownNamesAreLeftToTheShell) {
    for (const char* name : {"Chat", "INGEST", "list_Sessions", "dialog_open", "", "load_history "}) {
        bool answered = false;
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
    EXPECT_EQ(app->ok("get_messages", {{"sessionId", "nope"}}), json::array());
    EXPECT_EQ(app->ok("delete_session", {{"sessionId", "nope"}}), false);

    // save_session of an unknown id writes nothing but creates the directory.
    EXPECT_FALSE(fs::exists(config.conversation.history_dir));
    EXPECT_EQ(app->ok("save_session", {{"sessionId", "20250101_000000"}}), nullptr);
    EXPECT_TRUE(fs::is_directory(config.conversation.history_dir));
    EXPECT_EQ(app->ok("load_history"), json::array());
    EXPECT_TRUE(fs::is_empty(config.conversation.history_dir));
    EXPECT_EQ(app->ok("save_all_sessions"), nullptr);
    EXPECT_TRUE(fs::is_empty(config.conversation.history_dir));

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
    write_file(fs::path(config.conversation.history_dir) / "20250103_000000_Broken.json",
               R"({"id": "20250103_000000", "created_at": "1", "updated_at": "1"})");

    json history = app->ok("load_history");
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0]["session_id"], "20250103_000000");
    EXPECT_EQ(history[1]["session_id"], "20250102_030405");
    EXPECT_EQ(history[1]["title"], "Greeting");
    EXPECT_THAT(history[1]["path"].get<std::string>(), HasSubstr("20250102_030405_Greeting.json"));

    {
        // Unsaved messages under the same id are replaced by the file's.
        std::lock_guard lock(app->state->mutex);
        Conversation unsaved = new_conversation("20250102_030405");
        add_message(unsaved, Message{"user", "unsaved", "5"});
        app->state->sessions.emplace(unsaved.id, unsaved);
    }
    json conversation = app->ok("load_conversation", {{"sessionId", "20250102_030405"}});
    EXPECT_EQ(conversation.dump(),
              R"({"id":"20991231_235959","title":"Greeting","summary":null,"messages":[)"
              R"({"role":"user","content":"hello","created_at":"1735689600"},)"
              R"({"role":"assistant","content":"hi","created_at":"1735689601"}],)"
              R"("created_at":"1735689600","updated_at":"1735689601"})");
    EXPECT_EQ(app->ok("list_sessions"),
              json::parse(R"([{"session_id":"20991231_235959","title":"Greeting","turn_count":1}])"));
    EXPECT_EQ(app->ok("get_messages", {{"sessionId", "20250102_030405"}}), conversation["messages"]);

    EXPECT_THAT(app->err("load_conversation", {{"sessionId", "20250103_000000"}}),
                StartsWith("Failed to parse history file: "));

    // delete forgets memory only; the file is still listed.
    EXPECT_EQ(app->ok("delete_session", {{"sessionId", "20250102_030405"}}), true);
    EXPECT_EQ(app->ok("delete_session", {{"sessionId", "20250102_030405"}}), false);
    EXPECT_EQ(app->ok("load_history").size(), 2u);
    EXPECT_EQ(app->ok("list_sessions"), json::array());
}

TEST_F(CommandsTest, HistoryDirectoryThatCannotBeCreated) {
    // A file where the directory's parent should be (root ignores permissions).
    write_file(dir / "blocker", "x");
    config.conversation.history_dir = (dir / "blocker" / "history").string();
    app = std::make_unique<App>(config);
    EXPECT_THAT(app->err("save_session", {{"sessionId", "x"}}), StartsWith("Failed to create history dir: "));
    EXPECT_THAT(app->err("save_all_sessions"), StartsWith("Failed to create history dir: "));
    EXPECT_THAT(app->err("load_conversation", {{"sessionId", "x"}}), StartsWith("Failed to create history dir: "));
    EXPECT_EQ(app->ok("load_history"), json::array());

    // A turn goes through and stays in memory; its save fails aloud: a line
    // on standard error and an event for the page, with the error's text.
    server.push(stream_reply({"answer"}));
    server.push(plain_reply("T"));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(app->ok("chat", {{"sessionId", "20250101_000000"}, {"message", "q"}, {"useRag", false}}), "answer");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, StartsWith("Failed to save session 20250101_000000: Failed to create history dir: "));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    auto events = app->events.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().first, "session_save_failed");
    json payload = json::parse(events.back().second);
    EXPECT_EQ(payload["session_id"], "20250101_000000");
    EXPECT_EQ("Failed to save session 20250101_000000: " + payload["error"].get<std::string>() + "\n", err);
    EXPECT_EQ(app->ok("get_messages", {{"sessionId", "20250101_000000"}}).size(), 2u);

    // At exit the failure is reported and the caller ends with an error.
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(save_all_sessions_on_exit(*app->state));
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, StartsWith("Failed to init history manager: Failed to create history dir: "));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

TEST_F(CommandsTest, SaveAtExitWritesConversationsWithMessagesOnly) {
    {
        std::lock_guard lock(app->state->mutex);
        Conversation full = new_conversation("20250101_101010");
        full.title = "Kept";
        add_message(full, Message{"user", "q", "1"});
        add_message(full, Message{"assistant", "a", "2"});
        app->state->sessions.emplace(full.id, full);
        app->state->sessions.emplace("20250101_111111", new_conversation("20250101_111111"));
    }
    EXPECT_TRUE(save_all_sessions_on_exit(*app->state));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(config.conversation.history_dir))
        names.push_back(e.path().filename().string());
    EXPECT_THAT(names, ::testing::ElementsAre("20250101_101010_Kept.json"));
}

TEST_F(CommandsTest, SaveAllGoesOnPastAConversationThatCannotBeWritten) {
    // A folder where the second conversation's file would go.
    write_file(fs::path(config.conversation.history_dir) / "20250101_000002_Blocked.json" / "inside", "x");
    {
        std::lock_guard lock(app->state->mutex);
        for (const char* id : {"20250101_000001", "20250101_000002", "20250101_000003"}) {
            Conversation c = new_conversation(id);
            c.title = std::string(id) == "20250101_000002" ? "Blocked" : "Fine";
            add_message(c, Message{"user", "q", "1"});
            app->state->sessions.emplace(c.id, c);
        }
    }
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(app->ok("save_all_sessions"), nullptr);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, StartsWith("Failed to save session 20250101_000002: Failed to write history file: "));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(fs::exists(fs::path(config.conversation.history_dir) / "20250101_000001_Fine.json"));
    EXPECT_TRUE(fs::exists(fs::path(config.conversation.history_dir) / "20250101_000003_Fine.json"));
}

// --- index commands and ingest ------------------------------------------------

TEST_F(CommandsTest, IngestWalksAFolderWithFilterLinksAndBrokenFiles) {
    fs::path docs = dir / "docs";
    write_file(docs / "a.txt", text_of_size(450));       // three chunks
    write_file(docs / "sub" / "b.md", "# Title\n\nsearch index");
    write_file(docs / "empty.txt", "   \n  ");           // no chunks, not counted
    write_file(docs / "photo.png", "not really a png");  // refused by its reader
    write_file(docs / "data.bin", "ignored");            // unknown kind
    write_file(docs / std::string("bad\xff\xfe name.txt"), "non utf-8 name");
    fs::create_directory_symlink("..", docs / "sub" / "loop");  // a cycle
    fs::create_symlink(docs / "missing", docs / "dangling.txt");

    ::testing::internal::CaptureStderr();
    json result = app->ok("ingest", {{"path", docs.string()}, {"extensions", nullptr}});
    std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(result.dump(), R"({"total_chunks":5,"files_processed":3})");
    EXPECT_EQ(err, fmt::format("[WARN] skipped {0}: OCR processing not yet implemented for file: {0}\n",
                               (docs / "photo.png").string()));
    EXPECT_EQ(stored_ids(), (std::vector<int64_t>{0, 1, 2, 3, 4}));
    std::set<std::string> paths;
    for (const Chunk& c : app->state->store.chunks()) paths.insert(c.file_path);
    EXPECT_TRUE(paths.count("" + (docs / "bad\xef\xbf\xbd\xef\xbf\xbd name.txt").string())) << "lossy path text";

    json stats = app->ok("index_stats");
    EXPECT_EQ(stats.dump(), R"({"total_chunks":5,"by_source_type":[["text",5]]})");
    // The next start finds the index in memory at once.
    EXPECT_EQ(App(config).ok("index_stats"), stats);

    // A second call continues the ids; after a reset they start again at 0.
    EXPECT_EQ(app->ok("ingest", {{"path", (docs / "sub" / "b.md").string()}})["total_chunks"], 1);
    EXPECT_EQ(stored_ids().back(), 5);
    EXPECT_EQ(app->ok("reset_index"), nullptr);
    EXPECT_EQ(app->ok("index_stats").dump(), R"({"total_chunks":0,"by_source_type":[]})");
    EXPECT_EQ(app->ok("ingest", {{"path", (docs / "sub" / "b.md").string()}})["total_chunks"], 1);
    EXPECT_EQ(stored_ids(), (std::vector<int64_t>{0}));
}

// One file of every kind the index reads, each made the way users' files
// are made (workbook writer, sqlite3, ffmpeg): every reader's chunk text
// arrives in the index under its source type.
TEST_F(CommandsTest, IngestOfAFolderWithEveryFileKind) {
    using ingestor::run_program;
    const fs::path docs = dir / "docs";
    write_file(docs / "notes.txt", "plain text notes");
    write_file(docs / "guide.md", "# Guide\n\nSome **bold** words.");
    write_file(docs / "page.html", "<html><head><title>T</title><script>x()</script></head><body><p>Hello page</p></body></html>");
    write_file(docs / "report.pdf",
               quorvel::testing::build_pdf({{{quorvel::testing::pdf_text_lines(
                   {"Quarterly report of the search index.", "Second line of the report."})}}}));
    write_file(docs / "table.csv", "name,qty\napple,3\n\"pear, green\",5\n");
    {
        lxw_workbook* wb = workbook_new((docs / "book.xlsx").c_str());
        lxw_worksheet* sheet = workbook_add_worksheet(wb, "Prices");
        worksheet_write_string(sheet, 1, 1, "pen", nullptr);
        worksheet_write_number(sheet, 1, 2, 1.25, nullptr);
        ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
    }
    write_file(docs / "dump.sql", "CREATE TABLE `t` (a, b);\nINSERT INTO t VALUES (1, NULL);\n");
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((docs / "shop.db").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE item (name TEXT, price REAL); INSERT INTO item VALUES ('pen', 1.25);",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    const std::vector<std::string> silence = {"-v", "error", "-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", "0.1"};
    auto make_media = [&](std::vector<std::string> args) {
        Result<ingestor::ProgramRun> made = run_program("ffmpeg", args);
        ASSERT_TRUE(made && made->exit_code == 0) << args.back();
    };
    std::vector<std::string> mp3 = silence, m4a = silence;
    mp3.insert(mp3.end(), {"-c:a", "libmp3lame", "-metadata", "title=夜の曲", "-metadata", "artist=A",
                           (docs / "song.mp3").string()});
    m4a.insert(m4a.end(), {"-c:a", "aac", "-metadata", "album=Live", (docs / "tune.m4a").string()});
    make_media(mp3);
    make_media(m4a);
    make_media({"-v", "error", "-f", "lavfi", "-i", "color=c=black:s=16x16:d=0.1", "-c:v", "mpeg4",
                (docs / "clip.mp4").string()});
    write_file(docs / "clip.srt", "1\n00:00:01,000 --> 00:00:02,000\nHello\nworld\n\n2\n00:00:03,000 --> 00:00:04,000\nBye\n");
    write_file(docs / "sound.wav", "");
    write_file(docs / "photo.png", "not really a png");
    write_file(docs / "data.bin", "ignored");  // like clip.srt, no reader: passed over

    ::testing::internal::CaptureStderr();
    json result = app->ok("ingest", {{"path", docs.string()}});
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result.dump(), R"({"total_chunks":12,"files_processed":12})");
    EXPECT_EQ(err, fmt::format("[WARN] skipped {0}: OCR processing not yet implemented for file: {0}\n",
                               (docs / "photo.png").string()));

    std::map<std::string, Chunk> by_name;
    {
        std::lock_guard lock(app->state->mutex);
        for (const Chunk& c : app->state->store.chunks()) by_name[fs::path(c.file_path).filename().string()] = c;
    }
    const std::map<std::string, std::pair<std::string, std::string>> expected = {
        {"notes.txt", {"text", "plain text notes"}},
        {"guide.md", {"text", "GuideSome bold words."}},  // a heading runs into what follows
        {"page.html", {"text", "T\nHello page"}},
        {"report.pdf", {"pdf", "Quarterly report of the search index.\nSecond line of the report."}},
        {"table.csv", {"spreadsheet", "apple | 3\npear, green | 5"}},
        {"book.xlsx", {"spreadsheet", "## Sheet: Prices\npen | 1.25"}},
        {"dump.sql", {"sqlite_dump", "## Table: t\n1, [NULL]"}},
        {"shop.db", {"sqlite", "## Table: item\nColumns: name | price\npen | 1.25"}},
        {"song.mp3", {"audio", "タイトル: 夜の曲\nアーティスト: A"}},
        {"tune.m4a", {"audio", "アルバム: Live"}},
        {"sound.wav", {"audio", "Audio file: " + (docs / "sound.wav").string() +
                                    " (metadata extraction not yet implemented for wav)"}},
    };
    for (const auto& [name, kind_and_text] : expected) {
        ASSERT_TRUE(by_name.count(name)) << name;
        EXPECT_EQ(by_name[name].source_type, kind_and_text.first) << name;
        EXPECT_EQ(by_name[name].content, kind_and_text.second) << name;
        EXPECT_EQ(by_name[name].file_path, (docs / name).string());
    }
    const Chunk& video = by_name["clip.mp4"];
    EXPECT_EQ(video.source_type, "video");
    EXPECT_THAT(video.content, StartsWith("Video file: " + (docs / "clip.mp4").string() + "\n\nFFprobe output:\n{"));
    EXPECT_THAT(video.content, HasSubstr("\"codec_name\": \"mpeg4\""));
    EXPECT_THAT(video.content, ::testing::EndsWith("}\n\n## Subtitles\nHello world \nBye"));
    EXPECT_EQ(by_name.size(), 12u);
}

// A file too large to read is skipped with its reason; the rest of the
// folder is ingested. Alone, the same file fails the command.
TEST_F(CommandsTest, IngestSkipsAHugeFileAndKeepsTheRest) {
    const fs::path docs = dir / "hostile";
    write_file(docs / "fine.txt", "a normal document");
    write_file(docs / "page.html",
               "<head><noscript>Enable JavaScript</noscript></head><body><p>Body sentence</p></body>");
    write_file(docs / "huge.txt", "x");
    fs::resize_file(docs / "huge.txt", 2ull << 30);  // sparse

    ::testing::internal::CaptureStderr();
    json result = app->ok("ingest", {{"path", docs.string()}});
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result.dump(), R"({"total_chunks":2,"files_processed":2})");
    const std::string reason = fmt::format(
        "Failed to read {}: file too large: 2147483648 bytes, the limit is 268435456 bytes (256 MiB)",
        (docs / "huge.txt").string());
    EXPECT_EQ(err, fmt::format("[WARN] skipped {}: {}\n", (docs / "huge.txt").string(), reason));
    std::set<std::string> contents;
    for (const Chunk& c : app->state->store.chunks()) contents.insert(c.content);
    EXPECT_EQ(contents, (std::set<std::string>{"a normal document", "Body sentence"}));

    EXPECT_EQ(app->err("ingest", {{"path", (docs / "huge.txt").string()}}), reason);
}

TEST_F(CommandsTest, IngestExtensionFilter) {
    fs::path docs = dir / "docs";
    write_file(docs / "a.pdf", "%PDF broken");  // fails: counts only as a warning
    write_file(docs / "b.Md", "markdown text");
    write_file(docs / "README", "no extension");
    write_file(docs / "notes.", "ends in a dot");
    write_file(docs / "c.txt", "plain text");
    struct Case {
        json extensions;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {json::array({"MD"}), R"({"total_chunks":1,"files_processed":1})"},
        {json::array({".md", ".txt"}), R"({"total_chunks":0,"files_processed":0})"},
        {json::array({""}), R"({"total_chunks":0,"files_processed":0})"},  // kept, but no reader
        {json::array(), R"({"total_chunks":0,"files_processed":0})"},
        {json::array({"txt", "md"}), R"({"total_chunks":2,"files_processed":2})"},
    };
    for (const Case& c : cases) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(app->ok("ingest", {{"path", docs.string()}, {"extensions", c.extensions}}).dump(), c.expected)
            << c.extensions.dump();
        ::testing::internal::GetCapturedStderr();
    }
    // A single file ignores the filter; its reader's failure is the command's.
    EXPECT_EQ(app->ok("ingest", {{"path", (docs / "c.txt").string()}, {"extensions", json::array()}})["total_chunks"], 1);
    ::testing::internal::CaptureStderr();
    std::string error = app->err("ingest", {{"path", (docs / "a.pdf").string()}});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "no diagnostic for a returned error";
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(app->ok("ingest", {{"path", (docs / "README").string()}}).dump(),
              R"({"total_chunks":0,"files_processed":0})");
}

TEST_F(CommandsTest, IngestExtensionFilterIgnoresTheLocale) {
    // Under a Turkish locale "I" lower-cases to a dotless "ı" unless the
    // filter lower-cases the same way in every locale.
    const fs::path scans = dir / "scans";
    write_file(scans / "page.tif", "not really a tiff");  // kept: refused by its reader
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale previous = icu::Locale::getDefault();
    icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
    ASSERT_TRUE(U_SUCCESS(status));
    ::testing::internal::CaptureStderr();
    CommandOutcome out = app->call("ingest", {{"path", scans.string()}, {"extensions", json::array({"TIF"})}});
    std::string err = ::testing::internal::GetCapturedStderr();
    icu::Locale::setDefault(previous, status);
    EXPECT_TRUE(out.ok) << out.text;
    EXPECT_THAT(err, StartsWith("[WARN] skipped " + (scans / "page.tif").string() + ": "));
}

TEST_F(CommandsTest, IngestOfAMissingPathFailsBeforeLoadingTheModel) {
    config.embedder.onnx_path = (dir / "no-model" / "model.onnx").string();
    {
        std::lock_guard lock(app->state->mutex);
        app->state->config = config;
    }
    EXPECT_EQ(app->err("ingest", {{"path", "does/not/exist"}}), "Path not found: does/not/exist");
    write_file(dir / "sub" / "f.txt", "text");
    const std::string under_file = (dir / "sub" / "f.txt" / "x").string();  // no access of any kind
    EXPECT_EQ(app->err("ingest", {{"path", under_file}}), "Path not found: " + under_file);
    // A NUL byte does not cut the path short to a folder that exists.
    const std::string with_nul = (dir / "sub").string() + std::string("\0/elsewhere", 11);
    EXPECT_EQ(app->err("ingest", {{"path", with_nul}}), "Path not found: " + with_nul);
    // With a path that exists, the model is loaded and its failure reported.
    EXPECT_THAT(app->err("ingest", {{"path", (dir / "sub").string()}}), StartsWith("Failed to read ONNX: "));
    // A large file of an unknown kind is passed over without being read.
    fs::path big = dir / "big" / "huge.bin";
    fs::create_directories(big.parent_path());
    { std::ofstream(big).close(); }
    fs::resize_file(big, 1ull << 30);
    {
        std::lock_guard lock(app->state->mutex);
        app->state->config = make_config(dir.path(), server.base_url());
    }
    EXPECT_EQ(app->ok("ingest", {{"path", (dir / "big").string()}}).dump(), R"({"total_chunks":0,"files_processed":0})");
}

TEST_F(CommandsTest, FailedInsertKeepsTheChunksBeforeIt) {
    sql("CREATE TRIGGER fail_fifth BEFORE INSERT ON chunks WHEN NEW.id = 4 "
        "BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");
    write_file(dir / "docs" / "a.txt", text_of_size(1000));  // seven chunks
    EXPECT_THAT(app->err("ingest", {{"path", (dir / "docs").string()}}),
                StartsWith("Failed to insert chunk: "));
    EXPECT_EQ(stored_ids(), (std::vector<int64_t>{0, 1, 2, 3}));
    EXPECT_EQ(app->ok("index_stats")["total_chunks"], 4);
}

TEST_F(CommandsTest, IngestWithTheLargestBatchSizeEmbedsEveryChunk) {
    {
        std::lock_guard lock(app->state->mutex);
        app->state->config.embedder.embed_batch_size = std::numeric_limits<std::uint64_t>::max();
    }
    write_file(dir / "docs" / "a.txt", text_of_size(450));  // three chunks, one batch
    EXPECT_EQ(app->ok("ingest", {{"path", (dir / "docs").string()}}).dump(), R"({"total_chunks":3,"files_processed":1})");
    EXPECT_EQ(stored_ids(), (std::vector<int64_t>{0, 1, 2}));
}

TEST_F(CommandsTest, ResetOnAReadOnlyIndexKeepsTheCounts) {
    write_file(dir / "docs" / "a.txt", "some text to index");
    EXPECT_EQ(app->ok("ingest", {{"path", (dir / "docs").string()}})["total_chunks"], 1);
    // The state's store reopened read-only (root ignores file permissions).
    Result<VectorStore> ro = open_vector_store("file:" + config.rag.db_path + "?mode=ro");
    ASSERT_TRUE(ro.ok()) << ro.error();
    {
        std::lock_guard lock(app->state->mutex);
        app->state->store = std::move(ro.value());
    }
    EXPECT_THAT(app->err("reset_index"), StartsWith("Failed to clear DB: "));
    EXPECT_EQ(app->ok("index_stats")["total_chunks"], 1);
}

// The window's synchronous commands are answered while an ingest's insertion
// loop runs, not after it: they see the index grow. Two ingests at once still
// insert one after the other, each call's chunks under consecutive ids.
TEST_F(CommandsTest, SynchronousCommandsAnswerDuringAnInsertionLoop) {
    write_file(dir / "one" / "a.txt", text_of_size(200000));
    write_file(dir / "two" / "b.txt", text_of_size(100000, "water fire earth "));
    Pending first = app->start("ingest", {{"path", (dir / "one").string()}});
    Pending second = app->start("ingest", {{"path", (dir / "two").string()}});
    std::set<int> seen;
    std::atomic<int> finished{0};
    std::thread window([&] {
        while (finished < 2) {
            seen.insert(app->ok("index_stats")["total_chunks"].get<int>());
            app->ok("list_sessions");
        }
    });
    CommandOutcome a = first.get();
    ++finished;
    CommandOutcome b = second.get();
    ++finished;
    window.join();
    ASSERT_TRUE(a.ok) << a.text;
    ASSERT_TRUE(b.ok) << b.text;
    const int total_a = json::parse(a.text)["total_chunks"];
    const int total_b = json::parse(b.text)["total_chunks"];
    ASSERT_GT(total_a, 1000);
    ASSERT_GT(total_b, 500);
    int partial = 0;
    for (int n : seen) partial += n != 0 && n != total_a && n != total_b && n != total_a + total_b;
    EXPECT_GT(partial, 0) << "no synchronous command ran during an insertion loop";

    std::lock_guard lock(app->state->mutex);
    const std::vector<Chunk>& chunks = app->state->store.chunks();
    ASSERT_EQ(chunks.size(), static_cast<size_t>(total_a + total_b));
    // One file's chunks first, then the other's, ids 0 to n - 1.
    size_t switches = 0;
    for (size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(chunks[i].id, static_cast<int64_t>(i));
        if (i > 0 && chunks[i].file_path != chunks[i - 1].file_path) ++switches;
    }
    EXPECT_EQ(switches, 1u);
}

// --- query and chat ------------------------------------------------------------

TEST_F(CommandsTest, QueryOnAnEmptyIndexSendsNoContext) {
    // Rows written behind the state's back that no store could load: the
    // state's empty list decides, so no store is opened.
    sql("INSERT INTO chunks VALUES (0, 'text', 'x.txt', NULL, 0, 'hidden', '1');"
        "INSERT INTO embeddings VALUES (0, 'not a blob');");
    server.push(plain_reply("the answer"));
    EXPECT_EQ(app->ok("query", {{"text", "what?"}, {"useRag", true}}), "the answer");
    auto bodies = request_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    ASSERT_EQ(bodies[0]["messages"].size(), 2u);
    EXPECT_EQ(bodies[0]["messages"][0]["role"], "system");
    EXPECT_EQ(bodies[0]["messages"][1]["content"], "what?");
    EXPECT_TRUE(app->events.events().empty());
}

TEST_F(CommandsTest, QueryWithRetrievalSendsTheRetrievedText) {
    write_file(dir / "docs" / "a.txt", "the secret word is hello");
    app->ok("ingest", {{"path", (dir / "docs").string()}});
    server.push(plain_reply("ok"));
    EXPECT_EQ(app->ok("query", {{"text", "secret?"}, {"useRag", true}}), "ok");
    auto bodies = request_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0]["messages"].size(), 3u);
    EXPECT_THAT(bodies[0].dump(), HasSubstr("the secret word is hello"));
    server.push(error_reply(500, quorvel::testing::error_json("boom")));
    EXPECT_THAT(app->err("query", {{"text", "x"}, {"useRag", false}}), StartsWith("Failed to call Ollama API: "));
}

TEST_F(CommandsTest, ChatStreamsTokensAndStoresTheTurn) {
    // The turn's own store, on a database file that does not exist yet.
    const fs::path fresh_db = dir / "fresh" / "rag.db";
    {
        std::lock_guard lock(app->state->mutex);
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
        std::lock_guard lock(app->state->mutex);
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
        std::lock_guard lock(app->state->mutex);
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

}  // namespace
}  // namespace quorvel::ui::test

namespace quorvel::ui::test {
namespace {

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
}  // namespace quorvel::ui::test
