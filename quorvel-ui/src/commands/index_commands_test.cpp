// The index commands driven as the window drives them: ingest, stats, reset
// and query, and the insertion loop beside the synchronous commands; against
// a real SQLite index, real files, the synthetic ONNX model and a loopback
// chat-completions server.
#include "commands/commands.h"

#include <linux/capability.h>
#include <sqlite3.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <unicode/locid.h>
#include <gtest/gtest.h>
#include <xlsxwriter.h>

#include "ingest/program.h"
#include "commands/test_support.h"
#include "testing/chat_server.h"
#include "testing/pdf_builder.h"

namespace quorvel::ui {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using quorvel::testing::error_reply;
using quorvel::testing::plain_reply;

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
    using ingest::run_program;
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
        Result<ingest::ProgramRun> made = run_program("ffmpeg", args);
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
        MutexLock<FifoMutex> lock(app->state->mutex);
        for (const Chunk& c : app->state->store.chunks()) by_name[fs::path(c.file_path).filename().string()] = c;
    }
    const std::map<std::string, std::pair<std::string, std::string>> expected = {
        {"notes.txt", {"text", "plain text notes"}},
        {"guide.md", {"text", "Guide\nSome bold words."}},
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

// Runs `fn` with permission checks applied even to root: the capabilities
// that pass them by are dropped from this thread's effective set (and so from
// the threads it starts) meanwhile, and raised again afterwards.
template <class F>
void with_permission_checks(F fn) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct held[2]{};
    ASSERT_EQ(::syscall(SYS_capget, &header, held), 0);
    __user_cap_data_struct checked[2] = {held[0], held[1]};
    checked[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    ASSERT_EQ(::syscall(SYS_capset, &header, checked), 0);
    fn();
    ASSERT_EQ(::syscall(SYS_capset, &header, held), 0);
}

// A folder that cannot be listed is skipped with its warning, as an
// unreadable file is; the rest of the folder is ingested.
TEST_F(CommandsTest, IngestWarnsOfAFolderItCannotList) {
    const fs::path docs = dir / "locked";
    const fs::path closed = docs / "closed";
    write_file(docs / "fine.txt", "a normal document");
    write_file(closed / "inside.txt", "never read");
    fs::permissions(closed, fs::perms::none);

    ::testing::internal::CaptureStderr();
    json result;
    with_permission_checks([&] { result = app->ok("ingest", {{"path", docs.string()}}); });
    std::string err = ::testing::internal::GetCapturedStderr();
    fs::permissions(closed, fs::perms::owner_all);
    EXPECT_EQ(result.dump(), R"({"total_chunks":1,"files_processed":1})");
    EXPECT_EQ(err, fmt::format("[WARN] skipped {}: Failed to read {}: Permission denied\n", closed.string(),
                               closed.string()));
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
        MutexLock<FifoMutex> lock(app->state->mutex);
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
        MutexLock<FifoMutex> lock(app->state->mutex);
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
        MutexLock<FifoMutex> lock(app->state->mutex);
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
        MutexLock<FifoMutex> lock(app->state->mutex);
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

    MutexLock<FifoMutex> lock(app->state->mutex);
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

// --- query ---------------------------------------------------------------------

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

}  // namespace
}  // namespace quorvel::ui
