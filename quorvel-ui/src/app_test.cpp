// The real program: start-up failures and their exit codes, and one run of
// the window under Xvfb (window manager, XEmbed tray) driven through
// WebKitWebDriver: a chat through the page's bridge, minimise and restore
// through the tray icon, and "quit" from the tray menu; the page used with
// the real pointer while an ingest of 20,000 chunks runs.
#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quorvel/history.h"
#include "commands/test_support.h"
#include "testing/chat_server.h"

namespace quorvel::ui {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string binary() { return std::string(QUORVEL_BINARY_DIR) + "/quorvel-ui/quorvel"; }

std::string toml_string(const std::string& s) { return json(s).dump(); }

std::string config_toml(const AppConfig& c) {
    return fmt::format(R"([rag]
db_path = {}
chunk_size = {}
chunk_overlap = {}
top_k = {}
score_threshold = 0.0

[embedder]
model_type = "test"
onnx_path = {}
tokenizer_path = {}
doc_prefix = "passage: "
query_prefix = "query: "
embed_batch_size = {}

[llm]
base_url = {}
model = "test-model"
api_key = "k"

[conversation]
max_history_turns = 10
summary_keep_recent = 3
auto_save_summary = false
summary_dir = {}
history_dir = {}
)",
                       toml_string(c.rag.db_path), c.rag.chunk_size, c.rag.chunk_overlap, c.rag.top_k,
                       toml_string(c.embedder.onnx_path), toml_string(c.embedder.tokenizer_path),
                       c.embedder.embed_batch_size,
                       toml_string(c.llm.base_url), toml_string(c.conversation.summary_dir),
                       toml_string(c.conversation.history_dir));
}

struct RunResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs a shell command line with its output captured in files.
RunResult run_command(const TempDir& dir, const std::string& command) {
    fs::path out = dir / "run.out";
    fs::path err = dir / "run.err";
    int status = std::system(fmt::format("{} >'{}' 2>'{}'", command, out.string(), err.string()).c_str());
    RunResult r;
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
}

class AppTest : public ::testing::Test {
protected:
    void SetUp() override { config = make_config(dir.path(), server.base_url()); }

    // Starts the program without a display, so that anything past the state
    // fails in the shell with 101.
    RunResult start_headless(const AppConfig& c) {
        write_file(dir / "config.toml", config_toml(c));
        return run_command(dir, fmt::format("env -u DISPLAY -u WAYLAND_DISPLAY RAG_CONFIG='{}' timeout 60 '{}'",
                                    (dir / "config.toml").string(), binary()));
    }

    TempDir dir;
    quorvel::testing::ChatServer server;
    AppConfig config;
};

TEST_F(AppTest, StartupFailuresEndWithOneLineAndTheirExitCode) {
    RunResult missing = run_command(dir, fmt::format("env RAG_CONFIG='{}' '{}'", (dir / "none.toml").string(), binary()));
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_THAT(missing.err, StartsWith(fmt::format("Failed to load config '{}': Failed to read config: ",
                                                    (dir / "none.toml").string())));

    AppConfig no_model = config;
    no_model.embedder.onnx_path = (dir / "nowhere" / "model.onnx").string();
    RunResult r = start_headless(no_model);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, StartsWith("Failed to initialize app state: Failed to init embedder: Failed to read ONNX: "));
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;

    write_file(dir / "blocker", "");
    AppConfig bad_db = config;
    bad_db.rag.db_path = (dir / "blocker" / "rag.db").string();
    r = start_headless(bad_db);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, StartsWith("Failed to initialize app state: Failed to open store: "));

    // An index file that is there is read while the model loads: when both
    // fail, the model's failure is still the one told, and the file is left
    // as it was.
    write_file(dir / "broken.db", "not an index");
    AppConfig both = no_model;
    both.rag.db_path = (dir / "broken.db").string();
    r = start_headless(both);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, StartsWith("Failed to initialize app state: Failed to init embedder: Failed to read ONNX: "));
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    both.embedder = config.embedder;
    r = start_headless(both);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, StartsWith("Failed to initialize app state: Failed to open store: "));
    EXPECT_EQ(read_file(dir / "broken.db"), "not an index");

    // A state that builds, but no display for the shell. What saves cut short
    // by a crash left in the history folder is gone by then, and nothing else.
    const fs::path history = config.conversation.history_dir;
    write_file(history / ".save-0123456789ab.tmp", "{\"id\"");
    write_file(history / ".history-save-0123456789ab.tmp", "{");
    write_file(history / "20250101_000000_kept.json.tmp", "{");
    r = start_headless(config);
    EXPECT_EQ(r.exit_code, 101) << r.err;
    EXPECT_FALSE(r.err.empty());
    EXPECT_TRUE(fs::exists(config.rag.db_path)) << "the index was opened before the shell";
    EXPECT_FALSE(fs::exists(history / ".save-0123456789ab.tmp"));
    EXPECT_FALSE(fs::exists(history / ".history-save-0123456789ab.tmp"));
    EXPECT_TRUE(fs::exists(history / "20250101_000000_kept.json.tmp"));
}

// With a display, the shell starts and the page loads while the state is
// built; a state that fails still ends the process with its one line and
// exit code 1, shows no window at any moment, leaves no process of the page
// behind, and leaves the later steps undone (a model that
// fails creates no index). The broken model fails late, in ONNX Runtime,
// when the shell has already begun.
TEST_F(AppTest, StateFailuresUnderADisplayShowNoWindow) {
    const fs::path broken = dir / "broken";
    fs::create_directories(broken);
    for (const char* name : {"tokenizer.json", "config.json", "special_tokens_map.json", "tokenizer_config.json"})
        fs::copy_file(fs::path(config.embedder.onnx_path).parent_path() / name, broken / name);
    write_file(broken / "model.onnx", "not a model");
    write_file(dir / "blocker", "");

    // Runs the program under Xvfb and tells its exit code, whether its window
    // ever became visible, and whether a process it started (the page's)
    // outlived it; the program's standard error goes to its own file, so
    // that nothing of xvfb-run's is taken for the program's. (xvfb-run is
    // given its authority file: the cleanup of the temporary folder it would
    // make otherwise fails now and then under load, with exit code 5.)
    const fs::path watch = dir / "watch.sh";
    const fs::path program_err = dir / "program_err.txt";
    write_file(watch, "\"$@\" 2>\"$PROGRAM_ERR\" & pid=$!\nseen=no\nkids=\nwhile kill -0 $pid 2>/dev/null; do\n"
                      "  xdotool search --onlyvisible --name '^MEVOLT_RAG/UI$' >/dev/null 2>&1 && seen=yes\n"
                      "  kids=\"$kids $(pgrep -P $pid)\"\n"
                      "  sleep 0.02\ndone\nwait $pid; code=$?\nleft=no\n"
                      "for k in $kids; do kill -0 $k 2>/dev/null && left=yes; done\n"
                      "echo \"exit code: $code, window seen: $seen, left behind: $left\"\n");

    AppConfig no_model = config;
    no_model.embedder.onnx_path = (dir / "nowhere" / "model.onnx").string();
    AppConfig broken_model = config;
    broken_model.embedder.onnx_path = (broken / "model.onnx").string();
    broken_model.embedder.tokenizer_path = (broken / "tokenizer.json").string();
    AppConfig bad_db = config;
    bad_db.rag.db_path = (dir / "blocker" / "rag.db").string();
    const struct {
        const char* what;
        AppConfig config;
        const char* line;
    } cases[] = {
        {"missing model", no_model, "Failed to initialize app state: Failed to init embedder: Failed to read ONNX: "},
        {"broken model", broken_model,
         "Failed to initialize app state: Failed to init embedder: Failed to load embedding model: "},
        {"index that cannot open", bad_db, "Failed to initialize app state: Failed to open store: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(dir / "config.toml", config_toml(c.config));
        RunResult r = run_command(dir, fmt::format("env RAG_CONFIG='{}' XDG_CACHE_HOME='{}' PROGRAM_ERR='{}' "
                                                   "timeout 60 xvfb-run -a -f '{}' sh '{}' '{}'",
                                                   (dir / "config.toml").string(), (dir / "cache").string(),
                                                   program_err.string(), (dir / "Xauthority").string(), watch.string(),
                                                   binary()));
        const std::string err = read_file(program_err);
        EXPECT_EQ(r.out, "exit code: 1, window seen: no, left behind: no\n") << r.err;
        EXPECT_THAT(err, StartsWith(c.line));
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_FALSE(fs::exists(config.rag.db_path));
    }
}

class WindowTest : public AppTest {
protected:
    // Runs the real window under Xvfb with smoke_driver.py; returns its report.
    // `history_dir`, when given, replaces the configured one for the program.
    json drive(const std::string& mode, const std::optional<std::string>& history_dir = std::nullopt,
               const std::string& end_signal = "SIGTERM") {
        // An earlier run left chunks in the index and a saved conversation.
        {
            write_file(dir / "earlier" / "notes.txt", "Notes from an earlier run about the harbour.");
            App earlier(config);
            earlier_chunks = earlier.ok("ingest", {{"path", (dir / "earlier").string()}})["total_chunks"];
            auto history = HistoryManager::create(config.conversation.history_dir);
            EXPECT_TRUE(history.ok());
            Conversation saved{"20240101_000000", "Old", std::nullopt, {{"user", "hi", "1"}}, "1", "1"};
            if (history.ok()) EXPECT_TRUE(history->save_conversation(saved).ok());
        }
        server.push(quorvel::testing::stream_reply({"Hi", " from", " the model"}));
        server.push(quorvel::testing::plain_reply("Smoke"));
        AppConfig run_config = config;
        if (history_dir) run_config.conversation.history_dir = *history_dir;
        write_file(dir / "config.toml", config_toml(run_config));
        fs::path work = dir / "work";
        fs::create_directories(work);
        // xvfb-run is given its authority file (see StateFailuresUnderADisplayShowNoWindow).
        RunResult r = run_command(
            dir, fmt::format("env {} RAG_CONFIG='{}' QUORVEL_WEBVIEW_DATA_DIR='{}' HISTORY_DIR='{}' END_SIGNAL={} "
                             "timeout 270 xvfb-run -a -f '{}' -s '-screen 0 1024x768x24' /usr/bin/python3 "
                             "'{}/quorvel-ui/src/smoke_driver.py' '{}' '{}' {}",
                             extra_env, (dir / "config.toml").string(), (dir / "webview").string(),
                             run_config.conversation.history_dir, end_signal, (dir / "Xauthority").string(),
                             source_dir(), binary(), work.string(), mode));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        json report = json::parse(r.out, nullptr, false);
        if (!report.is_object()) ADD_FAILURE() << r.out << r.err;
        return report.is_object() ? report : json::object();
    }

    json earlier_chunks;
    // More variables for the driver, "NAME='value' ...".
    std::string extra_env;

    void expect_chat_and_saved_exit(const json& report) {
        ASSERT_FALSE(report.contains("error")) << report.dump(2);
        EXPECT_EQ(report["title"], "MEVOLT_RAG/UI");
        // The index is in memory before the window shows; the session map starts empty.
        EXPECT_EQ(report["startup"]["index_stats"],
                  fmt::format(R"({{"ok":{{"total_chunks":{},"by_source_type":[["text",{}]]}}}})", earlier_chunks.dump(),
                              earlier_chunks.dump()));
        EXPECT_EQ(report["startup"]["list_sessions"], R"({"ok":[]})");
        EXPECT_EQ(report["url"], "app://localhost/index.html");
        EXPECT_EQ(report["chat"]["reply"], R"({"ok":"Hi from the model"})");
        json tokens = json::array();
        for (const json& e : report["chat"]["events"]) {
            EXPECT_EQ(e[0], "stream_token");
            EXPECT_EQ(e[1]["session_id"], "20250101_120000");
            tokens.push_back(e[1]["token"]);
        }
        EXPECT_EQ(tokens, json::array({"Hi", " from", " the model"}));
        EXPECT_EQ(report["unknown"]["reply"], R"({"err":"command Chat not found"})");
        const json& probe = report["probe"];
        EXPECT_THAT(probe["csp"].get<std::string>(), StartsWith("default-src 'self'; script-src 'self'"));
        EXPECT_EQ(probe["missing_status"], 404);
        EXPECT_EQ(probe["inline_ran"], false);
        EXPECT_EQ(probe["url_after_https://example.com/refreshed"], "app://localhost/index.html");
        EXPECT_EQ(probe["url_after_about:blank"], "app://localhost/index.html");
        EXPECT_EQ(probe["opened_urls"].get<std::string>().find("refreshed"), std::string::npos) << probe.dump(2);
        EXPECT_EQ(report["exit_code"], 0) << report.dump(2);
        EXPECT_EQ(report["stderr"], "");
        EXPECT_TRUE(fs::exists(fs::path(config.conversation.history_dir) / "20250101_120000_Smoke.json"))
            << report.dump(2);
    }
};

TEST_F(WindowTest, ChatThroughThePageTrayIconAndQuitFromTheMenu) {
    json report = drive("menu");
    expect_chat_and_saved_exit(report);
    // Shell operations, the dialogs answered from the automation script.
    std::vector<std::string> replies = report["shell_ops"].get<std::vector<std::string>>();
    ASSERT_EQ(replies.size(), 6u);
    EXPECT_EQ(replies[0], R"({"ok":"/picked/folder"})");
    EXPECT_EQ(replies[1], R"({"ok":null})");
    EXPECT_EQ(replies[2], R"({"ok":true})");
    EXPECT_THAT(replies[3], StartsWith(R"({"err":"No answer for dialog 3 in )"));
    EXPECT_EQ(replies[4], R"({"ok":null})");
    EXPECT_EQ(replies[5], R"({"err":"Refused to open 'file:///etc/passwd': only http and https links are opened"})");
    EXPECT_EQ(report["opened_urls"], "https://example.com/a b\n");
    ASSERT_TRUE(report["tray_embedded"].get<bool>()) << report.dump(2);
    EXPECT_TRUE(report["hidden_after_minimise"].get<bool>());
    EXPECT_FALSE(report["shown_after_single_clicks"].get<bool>());
    EXPECT_TRUE(report["shown_after_double_click"].get<bool>());
}

TEST_F(WindowTest, WithoutATrayMinimisingDoesNotHide) {
    json report = drive("notray");
    expect_chat_and_saved_exit(report);
    EXPECT_FALSE(report["tray_embedded"].get<bool>());
    EXPECT_THAT(report["wm_state_after_minimise"].get<std::string>(), HasSubstr("Iconic"));
}

TEST_F(WindowTest, ClosingTheWindowSavesAndEnds) {
    expect_chat_and_saved_exit(drive("close"));
}

// The conversation of the chat in the history folder, as the turn left it.
void expect_saved_turn(const AppConfig& config) {
    const fs::path file = fs::path(config.conversation.history_dir) / "20250101_120000_Smoke.json";
    Result<Conversation> saved = read_conversation_file(file.string());
    ASSERT_TRUE(saved.ok()) << saved.error();
    ASSERT_EQ(saved->messages.size(), 2u);
    EXPECT_EQ(saved->messages[0].content, "hello");
    EXPECT_EQ(saved->messages[1].content, "Hi from the model");
    EXPECT_EQ(saved->title.value_or(""), "Smoke");
}

// The page loads while the state is built; what it asks meanwhile waits for
// the state and is answered in order, with the state's own answers.
TEST_F(WindowTest, RequestsWhileTheStateIsBuiltWaitForIt) {
    extra_env = fmt::format("INDEX_HELD='{}'", config.rag.db_path);
    json report = drive("quit");
    ASSERT_FALSE(report.contains("error")) << report.dump(2);
    // While the index is held the state cannot be built, so the window is
    // not shown yet. (On a machine so slow that the driver's session comes
    // only after the hold, the requests are simply answered.)
    if (report["asked_while_index_held"] == true) EXPECT_EQ(report["hidden_while_state_built"], true) << report.dump(2);
    EXPECT_EQ(report["startup"]["index_stats"],
              fmt::format(R"({{"ok":{{"total_chunks":{},"by_source_type":[["text",{}]]}}}})", earlier_chunks.dump(),
                          earlier_chunks.dump()));
    EXPECT_EQ(report["startup"]["list_sessions"], R"({"ok":[]})");
    EXPECT_EQ(report["chat"]["reply"], R"({"ok":"Hi from the model"})");
    EXPECT_EQ(report["exit_code"], 0) << report.dump(2);
    EXPECT_EQ(report["stderr"], "");
}

TEST_F(WindowTest, FinishedTurnOutlivesAKill) {
    json report = drive("sigkill");
    ASSERT_FALSE(report.contains("error")) << report.dump(2);
    EXPECT_EQ(report["chat"]["reply"], R"({"ok":"Hi from the model"})");
    EXPECT_EQ(report["exit_code"], 128 + SIGKILL);
    expect_saved_turn(config);
}

// Logout or shutdown (SIGTERM), a closed terminal (SIGHUP), Ctrl+C (SIGINT).
TEST_F(WindowTest, EndSignalsSaveEverySessionAndEndAsQuitDoes) {
    for (const char* end_signal : {"SIGTERM", "SIGHUP", "SIGINT"}) {
        SCOPED_TRACE(end_signal);
        json report = drive("sigterm", std::nullopt, end_signal);
        ASSERT_FALSE(report.contains("error")) << report.dump(2);
        // The file of the turn was taken away: only the save at the signal brings it back.
        EXPECT_EQ(report["removed"], json::array({"20250101_120000_Smoke.json"}));
        EXPECT_EQ(report["exit_code"], 0) << report.dump(2);
        EXPECT_EQ(report["stderr"], "");
        expect_saved_turn(config);
    }
}

TEST_F(WindowTest, QuitWhenTheHistoryFolderCannotBeCreatedFailsAloud) {
    write_file(dir / "blocker", "x");
    json report = drive("quit", (dir / "blocker" / "history").string());
    ASSERT_FALSE(report.contains("error")) << report.dump(2);
    // The turn itself succeeds; its save fails and the page is told why.
    EXPECT_EQ(report["chat"]["reply"], R"({"ok":"Hi from the model"})");
    const json& last_event = report["chat"]["events"].back();
    EXPECT_EQ(last_event[0], "session_save_failed");
    EXPECT_EQ(last_event[1]["session_id"], "20250101_120000");
    EXPECT_THAT(last_event[1]["error"].get<std::string>(), StartsWith("Failed to create history dir: "));
    ASSERT_TRUE(report["tray_embedded"].get<bool>()) << report.dump(2);
    EXPECT_EQ(report["exit_code"], 1) << report.dump(2);
    const std::string err = report["stderr"].get<std::string>();
    EXPECT_THAT(err, HasSubstr("Failed to save session 20250101_120000: Failed to create history dir: "));
    EXPECT_THAT(err, HasSubstr("Failed to init history manager: Failed to create history dir: "));
}

// The window's thread runs the page's synchronous commands, and the ingest
// stores its chunks under the same state lock: a person who scrolls and
// clicks while 20,000 chunks are being stored sees each action answered at
// once, long before the ingest ends, and the ingest still stores every chunk.
// The driver holds the inserts after their first run until it has acted
// (--hold-storing), so the order does not depend on the machine's speed.
TEST_F(WindowTest, PageAnswersTheWheelAndClicksWhileChunksAreStored) {
    // A saved conversation long enough to scroll.
    Conversation long_one{"20240102_000000", "Long", std::nullopt, {}, "1", "1"};
    for (int i = 0; i < 40; ++i)
        long_one.messages.push_back({i % 2 == 0 ? "user" : "assistant",
                                     fmt::format("Message {} {}", i, text_of_size(300, "about the harbour ")), "1"});
    auto history = HistoryManager::create(config.conversation.history_dir);
    ASSERT_TRUE(history.ok()) << history.error();
    ASSERT_TRUE(history->save_conversation(long_one).ok());

    // One text file of exactly 20,000 windows of 100 characters, each 90 on
    // from the last: as much text to embed as 10,000 windows of 200, and
    // twice as long a run of inserts for the person to act in.
    constexpr std::int64_t kChunks = 20000;
    config.rag.chunk_size = 100;
    config.rag.chunk_overlap = 10;
    config.embedder.embed_batch_size = 64;
    const std::size_t length = 100 + (kChunks - 1) * 90;
    const fs::path big = dir / "big" / "corpus.txt";
    write_file(big, text_of_size(length, "the lighthouse keeper logs every ship ").substr(0, length));
    extra_env = fmt::format("INGEST_PATH='{}'", big.string());

    json report = drive("ingest");
    ASSERT_FALSE(report.contains("error")) << report.dump(2);
    const std::int64_t earlier = earlier_chunks.get<std::int64_t>();
    EXPECT_EQ(report["conversation"]["badge"], "20240102_000000");
    EXPECT_EQ(report["conversation"]["rows"], 40);
    // The person acted once chunks were being stored, and everything was
    // answered before the ingest's own answer: the wheel moved the messages
    // up, the session list came, and the panel's count came from the half
    // stored index (its inserts held after their first run).
    const json& during = report["during"];
    EXPECT_GT(during["count_when_storing"].get<std::int64_t>(), earlier) << report.dump(2);
    EXPECT_GE(during["wheel_events"].get<int>(), 1);
    EXPECT_LT(during["scroll_top_after"].get<double>(), report["conversation"]["scroll_top"].get<double>());
    EXPECT_GE(during["sessions"].get<int>(), 2);
    EXPECT_EQ(during["panel_count"].get<std::int64_t>(), during["count_when_storing"].get<std::int64_t>());
    EXPECT_LT(during["panel_count"].get<std::int64_t>(), earlier + kChunks) << report.dump(2);
    EXPECT_THAT(during["run_button"].get<std::string>(), HasSubstr("処理中"));
    EXPECT_FALSE(during["ingest_answered"].get<bool>()) << report.dump(2);

    // Then the ingest ended with every chunk, shown in the panel and stored
    // with consecutive ids after the earlier ones.
    EXPECT_EQ(report["ingest"]["reply"], R"({"ok":{"total_chunks":20000,"files_processed":1}})");
    EXPECT_EQ(report["ingest"]["panel_count"], earlier + kChunks);
    EXPECT_EQ(report["exit_code"], 0) << report.dump(2);
    EXPECT_EQ(report["stderr"], "");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(config.rag.db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT COUNT(*), MIN(id), MAX(id), (SELECT COUNT(*) FROM embeddings) FROM chunks",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(stmt, 0), earlier + kChunks);
    EXPECT_EQ(sqlite3_column_int64(stmt, 1), 0);
    EXPECT_EQ(sqlite3_column_int64(stmt, 2), earlier + kChunks - 1);
    EXPECT_EQ(sqlite3_column_int64(stmt, 3), earlier + kChunks);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    // For the log only: the page's longest wait for an answer, its longest
    // gap between frames, and how far the store was when the panel answered.
    std::printf("ingest in the window: %s\nduring: %s\n", report["ingest"].dump().c_str(), during.dump().c_str());
}

}  // namespace
}  // namespace quorvel::ui
