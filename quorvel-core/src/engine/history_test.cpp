// History files in a real temporary directory.
#include "testing/scratch_dir.h"
#include "quorvel/history.h"
#include "engine/engine_testing.h"
#include "base/clock_testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using TempDir = quorvel::testing::ScratchDir;
using quorvel::testing::read_file;
using ::testing::StartsWith;

// Writes `text` byte for byte and replaces any file already there. The stream is a temporary, so
// it is flushed and closed when the statement ends and the file is complete before the caller goes
// on.
void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Collects the bare name of every entry directly inside `dir`, whatever its kind. A test can then
// compare the whole directory, temporary files included, against an exact set.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// A failed create is reported through EXPECT_TRUE together with its error text before the value is
// taken.
HistoryManager manager_in(const fs::path& dir) {
    Result<HistoryManager> m = HistoryManager::create(dir.string());
    EXPECT_TRUE(m.ok()) << m.error();
    return std::move(m).value();
}

// Both timestamps are set to the same fixed string, so a saved file depends only on the id, the
// title and whatever the test adds afterwards.
Conversation conversation(const std::string& id, std::optional<std::string> title) {
    Conversation c;
    c.id = id;
    c.title = std::move(title);
    c.created_at = "1747474215";
    c.updated_at = "1747474215";
    return c;
}

// The manager creates its directory together with any missing parents. The saved name is the id,
// an underscore, the title and ".json". Listing splits that name back into id, timestamp and
// title.
TEST(HistoryTest, SavedConversationIsListedAndFoundByItsId) {
    TempDir tmp;
    HistoryManager h = manager_in(tmp.path() / "a" / "b");  // parents are created
    Result<std::string> path = h.save_conversation(conversation("20250517_093015", "今日の天気"));
    ASSERT_TRUE(path.ok()) << path.error();
    // A non-ASCII title is kept as it is in the file name.
    EXPECT_EQ(*path, (tmp.path() / "a" / "b" / "20250517_093015_今日の天気.json").string());
    EXPECT_TRUE(fs::exists(*path));

    Result<std::vector<HistoryEntry>> list = h.list_history();
    ASSERT_TRUE(list.ok()) << list.error();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].path, *path);
    EXPECT_EQ((*list)[0].id, "20250517_093015");
    EXPECT_EQ((*list)[0].timestamp, "20250517_093015");
    EXPECT_EQ((*list)[0].title, "今日の天気");
    EXPECT_EQ(h.find_history_file("20250517_093015").value_or("-"), *path);
    // Lookup needs the whole stamp: an id one digit short finds nothing, and so does the full id
    // with the separator appended.
    EXPECT_FALSE(h.find_history_file("20250517_09301").has_value());
    EXPECT_FALSE(h.find_history_file("20250517_093015_").has_value());
}

TEST(HistoryTest, FileIsPrettyPrintedExactly) {
    TempDir tmp;
    HistoryManager h = manager_in(tmp.path());
    Conversation c = conversation("20250517_093015", std::nullopt);
    c.summary = "quote \" back \\ slash / ctl \b\t\n\f\r\x01\x1f del \x7f 日本語";
    c.messages = {{"user", "質問", "1747474216"}, {"assistant", "", "x"}};
    Result<std::string> path = h.save_conversation(c);
    ASSERT_TRUE(path.ok()) << path.error();
    // With no title, the title part of the name becomes "untitled".
    EXPECT_EQ(*path, (tmp.path() / "20250517_093015_untitled.json").string());
    // There is no newline after the closing brace.
    EXPECT_EQ(read_file(*path),
              "{\n"
              "  \"id\": \"20250517_093015\",\n"
              "  \"title\": null,\n"
              "  \"summary\": \"quote \\\" back \\\\ slash / ctl \\b\\t\\n\\f\\r\\u0001\\u001f del \x7f 日本語\",\n"
              "  \"messages\": [\n"
              "    {\n"
              "      \"role\": \"user\",\n"
              "      \"content\": \"質問\",\n"
              "      \"created_at\": \"1747474216\"\n"
              "    },\n"
              "    {\n"
              "      \"role\": \"assistant\",\n"
              "      \"content\": \"\",\n"
              "      \"created_at\": \"x\"\n"
              "    }\n"
              "  ],\n"
              "  \"created_at\": \"1747474215\",\n"
              "  \"updated_at\": \"1747474215\"\n"
              "}");

    // An empty title is written as "" rather than null. An absent summary is written as null, and
    // an empty message list as [] on one line.
    Conversation empty = conversation("20250101_000000", "");
    empty.summary.reset();
    Result<std::string> p2 = h.save_conversation(empty);
    ASSERT_TRUE(p2.ok());
    EXPECT_EQ(read_file(*p2),
              "{\n  \"id\": \"20250101_000000\",\n  \"title\": \"\",\n  \"summary\": null,\n  \"messages\": [],\n"
              "  \"created_at\": \"1747474215\",\n  \"updated_at\": \"1747474215\"\n}");
}

// The table shows the naming rules. A title is cut to 50 characters counted by code point: 20 x
// plus 40 y keeps 20 x plus 30 y, and 55 three-byte あ keep 50 of them, which is 150 bytes.
// Characters a name cannot hold become _. Outer spaces, ideographic spaces included, are trimmed,
// while a line feed becomes _. An empty or blank title becomes "untitled". Text after a valid
// stamp in the id is kept and cleaned the same way.
TEST(HistoryTest, FileNames) {
    struct Case {
        const char* name;
        std::string id;
        std::optional<std::string> title;
        std::string file;  // expected file name; "{utc}" stands for a fresh UTC stamp
    } cases[] = {
        {"no title", "20250517_093015", std::nullopt, "20250517_093015_untitled.json"},
        {"long title cut to 50 characters", "20250517_093015", std::string(20, 'x') + std::string(40, 'y'),
         "20250517_093015_" + std::string(20, 'x') + std::string(30, 'y') + ".json"},
        {"50 characters counted, not bytes", "20250517_093015",
         [] { std::string s; for (int i = 0; i < 55; ++i) s += "あ"; return s; }(),
         "20250517_093015_" + [] { std::string s; for (int i = 0; i < 50; ++i) s += "あ"; return s; }() + ".json"},
        {"characters a name cannot hold", "20250517_093015", "a/b:c?d*e\"f<g>h\\i|j", "20250517_093015_a_b_c_d_e_f_g_h_i_j.json"},
        {"white space trimmed, line feed kept", "20250517_093015", " \u3000x\n", "20250517_093015_x_.json"},
        {"empty title", "20250517_093015", "", "20250517_093015_untitled.json"},
        {"blank title", "20250517_093015", " \u3000 ", "20250517_093015_untitled.json"},
        {"session id with more after it", "20250517_093015extra", "t", "20250517_093015extra_t.json"},
        {"session id with a path after it", "20250517_093015/../../x", "t", "20250517_093015_.._.._x_t.json"},
        {"session id with a NUL after it", std::string("20250517_093015\0x", 17), "t", "20250517_093015_x_t.json"},
        {"id of another form", "abc", "t", "{utc}_t.json"},
        {"id with a letter in the stamp", "2025051a_093015", "t", "{utc}_t.json"},
    };
    // A fresh directory for each case lets the last check prove that the save left exactly one
    // file and no temporary one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        HistoryManager h = manager_in(tmp.path());
        Result<std::string> path = h.save_conversation(conversation(c.id, c.title));
        ASSERT_TRUE(path.ok()) << path.error();
        std::string name = fs::path(*path).filename().string();
        // "{utc}" marks ids that lack the eight digits, underscore and six digits at their start.
        // Such ids get a new stamp, so only its pattern can be checked.
        if (c.file.rfind("{utc}", 0) == 0) {
            // substr(5) drops the marker and leaves the part expected after the stamp.
            EXPECT_TRUE(std::regex_match(name, std::regex("\\d{8}_\\d{6}" + c.file.substr(5)))) << name;
        } else {
            EXPECT_EQ(name, c.file);
        }
        EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{name});
    }
}

// A save whose id is found again reuses that file even though the title has changed. The name
// therefore keeps "untitled" while the content carries the new title.
TEST(HistoryTest, LaterSavesKeepTheFirstNameOrWriteAnew) {
    TempDir tmp;
    HistoryManager h = manager_in(tmp.path());
    Conversation c = conversation("20250517_093015", std::nullopt);
    ASSERT_TRUE(h.save_conversation(c).ok());
    c.title = "今日";
    c.messages.push_back({"user", "q", "1"});
    Result<std::string> again = h.save_conversation(c);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(fs::path(*again).filename(), "20250517_093015_untitled.json");
    EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"20250517_093015_untitled.json"});
    EXPECT_NE(read_file(*again).find("\"title\": \"今日\""), std::string::npos);

    // Not found by its id: each save writes under the name it would get now.
    Conversation longer = conversation("20250517_093015x", "t");
    // The id is replaced after the conversation is built, so the value passed to conversation()
    // plays no part.
    longer.id = "20250101_000000x";
    ASSERT_TRUE(h.save_conversation(longer).ok());
    ASSERT_TRUE(h.save_conversation(longer).ok());
    // There are two files: the untitled one from above and one for the longer id. The second save
    // of the longer id wrote under the same name again instead of adding a third file.
    EXPECT_EQ(names_in(tmp.path()).size(), 2u);
}

// Only names made of stamp, underscore, a non-empty title and a lowercase ".json" are listed.
// Wrong case, extra suffixes, a missing title, a broken stamp or a byte that is not UTF-8 exclude
// a name. The list runs newest stamp first.
TEST(HistoryTest, ListingSkipsWhatIsNotAHistoryFileNewestFirst) {
    TempDir tmp;
    const fs::path d = tmp.path();
    for (const char* name : {"x.json", "20250517_093015.json", "20250517_093015_.json", "20250517_093015_a.JSON",
                             ".json", "20250517_093015_a.json.tmp", "20250517_093015_a", "20250517_09301\xe3\x81\x82title.json",
                             "20250517_093015_\xff.json", "20230101_000000_old.json", "20250517_093015_a.json",
                             "20240101_120000_b.c.json", "..json"}) {
        write_file(d / name, "{}");
    }
    // A directory with a history-style name is listed too, because listing goes by name and not by
    // the kind of entry.
    fs::create_directory(d / "20241231_235959_dir.json");
    // A symbolic link whose target does not exist is still listed under its own name.
    fs::create_symlink(d / "missing-target", d / "20240601_000000_link.json");

    HistoryManager h = manager_in(d);
    Result<std::vector<HistoryEntry>> list = h.list_history();
    ASSERT_TRUE(list.ok()) << list.error();
    std::vector<std::string> got;
    for (const HistoryEntry& e : *list) got.push_back(e.id + "|" + e.title);
    // Titles may contain dots; only the final ".json" is stripped, as "b.c" shows.
    EXPECT_EQ(got, (std::vector<std::string>{"20250517_093015|a", "20241231_235959|dir", "20240601_000000|link",
                                             "20240101_120000|b.c", "20230101_000000|old"}));
    EXPECT_EQ((*list)[1].path, (d / "20241231_235959_dir.json").string());
}

// Both files with the same stamp are listed. Lookup returns the one that comes first in the
// listing, so lookup and listing agree.
TEST(HistoryTest, EqualStampsAreBothListedAndTheFirstIsFound) {
    TempDir tmp;
    write_file(tmp.path() / "20250517_093015_one.json", "{}");
    write_file(tmp.path() / "20250517_093015_two.json", "{}");
    HistoryManager h = manager_in(tmp.path());
    Result<std::vector<HistoryEntry>> list = h.list_history();
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ(h.find_history_file("20250517_093015").value_or("-"), (*list)[0].path);
}

TEST(HistoryTest, DirectoryFailures) {
    TempDir tmp;
    write_file(tmp.path() / "file", "x");
    // create fails when one of the parents is a regular file.
    Result<HistoryManager> bad = HistoryManager::create((tmp.path() / "file" / "sub").string());
    ASSERT_FALSE(bad.ok());
    EXPECT_THAT(bad.error(), StartsWith("Failed to create history dir: "));

    HistoryManager h = manager_in(tmp.path() / "gone");
    // Removing the directory after create makes listing and saving fail with their own message
    // prefixes, while lookup just returns nothing.
    fs::remove(tmp.path() / "gone");
    Result<std::vector<HistoryEntry>> list = h.list_history();
    ASSERT_FALSE(list.ok());
    EXPECT_THAT(list.error(), StartsWith("Failed to read history dir: "));
    EXPECT_FALSE(h.find_history_file("20250517_093015").has_value());
    Result<std::string> saved = h.save_conversation(conversation("20250517_093015", "t"));
    ASSERT_FALSE(saved.ok());
    EXPECT_THAT(saved.error(), StartsWith("Failed to write history file: "));
}

// Limits the size of files this process may write, for one scope.
class ScopedFileSizeLimit {
public:
    // Only the soft limit is lowered. The hard limit stays as it was, so the destructor is allowed
    // to raise the soft limit back.
    explicit ScopedFileSizeLimit(rlim_t bytes) {
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
        getrlimit(RLIMIT_FSIZE, &old_);
        rlimit lim = old_;
        lim.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    // The limit is restored before the handler, so no write between the two steps can raise
    // SIGXFSZ while the default action is back in place.
    ~ScopedFileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }

private:
    // The soft and hard limits in force before the constructor ran.
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
};

// A save that fails part way must leave the earlier file's bytes unchanged and must leave no extra
// entry in the directory.
TEST(HistoryTest, FailingWriteLeavesTheSavedFileIntact) {
    TempDir tmp;
    HistoryManager h = manager_in(tmp.path());
    Conversation c = conversation("20250517_093015", "t");
    c.messages.push_back({"user", "short", "1"});
    Result<std::string> first = h.save_conversation(c);
    ASSERT_TRUE(first.ok());
    const std::string before = read_file(*first);

    // 64 KiB of content makes the new file pass the 4096-byte limit set below.
    c.messages.push_back({"assistant", std::string(64 * 1024, 'z'), "2"});
    // The lambda confines the limit to the one save, so the reads and checks that follow run
    // without it.
    Result<std::string> second = [&] {
        ScopedFileSizeLimit limit(4096);
        return h.save_conversation(c);
    }();
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "Failed to write history file: File too large");
    EXPECT_EQ(read_file(*first), before);
    EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"20250517_093015_t.json"});  // no temporary file left

    // Without the limit the same save goes through.
    ASSERT_TRUE(h.save_conversation(c).ok());
    EXPECT_GT(read_file(*first).size(), 64u * 1024u);
}

// Leftovers named ".save-" or ".history-save-", followed by twelve characters and ".tmp", are
// removed. Names that differ in length, prefix or ending stay.
TEST(HistoryTest, SaveRemovesWhatSavesCutShortByACrashLeftBehind) {
    TempDir tmp;
    HistoryManager h = manager_in(tmp.path());
    // Left by a crash, in this version's form and an older one's.
    write_file(tmp.path() / ".save-0123456789ab.tmp", "{\"id\": \"2025");
    write_file(tmp.path() / ".history-save-ba9876543210.tmp", "{");
    // Anything else stays, however close its name.
    const std::set<std::string> others = {"20250101_000000_old.json", ".history-save-1.tmp", "notes.tmp",
                                          ".save-0123456789ab.tmp.json"};
    for (const std::string& name : others) write_file(tmp.path() / name, "x");
    // Called directly here; further down, a save runs the same sweep by itself.
    remove_interrupted_saves(tmp.path().string());
    EXPECT_EQ(names_in(tmp.path()), others);

    // An empty leftover is also removed by the save, after which the directory holds only the
    // other files and the new one.
    write_file(tmp.path() / ".save-cdcdcdcdcdcd.tmp", "");
    ASSERT_TRUE(h.save_conversation(conversation("20250517_093015", "t")).ok());
    std::set<std::string> after = others;
    after.insert("20250517_093015_t.json");
    EXPECT_EQ(names_in(tmp.path()), after);
}

// Runs `fn` as a user other than root (root may write any file): in a child
// process that drops to "nobody" when this one runs as root. Returns its text.
std::string run_unprivileged(const std::function<std::string()>& fn) {
    // When not running as root, the caller's own rights already apply, so `fn` runs in this
    // process.
    if (::geteuid() != 0) return fn();
    int fds[2];
    // Failure texts are returned as the result, so the caller's equality check fails and shows
    // them.
    if (::pipe(fds) != 0) return "pipe failed";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // The group is changed before the user, because once setuid has dropped root, setgid is no
        // longer permitted.
        std::string out = ::setgid(65534) == 0 && ::setuid(65534) == 0 ? fn() : "setuid failed";
        // The pipe is the child's only way back. _exit skips the atexit handlers and stream
        // flushes inherited from the test process.
        ssize_t written = ::write(fds[1], out.data(), out.size());
        ::_exit(written == static_cast<ssize_t>(out.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    std::string out;
    char buf[256];
    // Reads until end of file, which arrives when the child exits and its write end closes. The
    // parent closed its own copy of the write end just before; otherwise read would never see end
    // of file.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    // The child is reaped so it does not linger as a zombie; its exit status is not looked at.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
}

// The file is read-only while its directory stays writable. The save must still fail with
// "Permission denied" rather than replace the file through the directory.
TEST(HistoryTest, FileTheUserMayNotWriteStaysAsItIs) {
    TempDir tmp;
    HistoryManager h = manager_in(tmp.path());
    Conversation c = conversation("20250517_093015", "t");
    Result<std::string> first = h.save_conversation(c);
    ASSERT_TRUE(first.ok());
    const std::string before = read_file(*first);
    fs::permissions(*first, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(tmp.path(), fs::perms::all);  // the directory itself stays writable

    c.messages.push_back({"user", "q", "1"});
    // This runs as a non-root user because root bypasses file modes. Under fork, the lambda works
    // on the child's copies of `h` and `c`, and only the returned text comes back.
    std::string result = run_unprivileged([&] {
        Result<std::string> r = h.save_conversation(c);
        return r.ok() ? std::string("saved") : r.error();
    });
    EXPECT_EQ(result, "Failed to write history file: Permission denied");
    EXPECT_EQ(read_file(*first), before);
    EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"20250517_093015_t.json"});
}

// A name that is a symbolic link stays a link, and the new content lands in the file it points to,
// even in another directory.
TEST(HistoryTest, SaveThroughASymbolicLinkReplacesItsTarget) {
    TempDir tmp;
    fs::create_directory(tmp.path() / "history");
    fs::create_directory(tmp.path() / "elsewhere");
    write_file(tmp.path() / "elsewhere" / "real.json", "old");
    // The relative target is resolved against the link's own directory, "history".
    fs::create_symlink("../elsewhere/real.json", tmp.path() / "history" / "20250517_093015_t.json");
    HistoryManager h = manager_in(tmp.path() / "history");
    Result<std::string> saved = h.save_conversation(conversation("20250517_093015", "t"));
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_TRUE(fs::is_symlink(tmp.path() / "history" / "20250517_093015_t.json"));
    EXPECT_THAT(read_file(tmp.path() / "elsewhere" / "real.json"), StartsWith("{\n  \"id\": \"20250517_093015\""));
}

TEST(HistoryTest, SavedFileReadsBackTheSameConversation) {
    TempDir tmp;
    HistoryManager h = manager_in(tmp.path());
    Conversation c = conversation("20250517_093015", "題");
    c.summary = "s\n\"q\"";
    c.messages = {{"user", "q \u0001", "1"}, {"assistant", "a", "2"}};
    Result<std::string> path = h.save_conversation(c);
    ASSERT_TRUE(path.ok());
    Result<Conversation> back = read_conversation_file(*path);
    ASSERT_TRUE(back.ok()) << back.error();
    // Comparing the JSON forms covers title, summary and escaped control characters without
    // needing operator== on Conversation.
    EXPECT_EQ(conversation_to_json(*back), conversation_to_json(c));
}

TEST(HistoryTest, ReadingFailures) {
    TempDir tmp;
    const fs::path d = tmp.path();
    // Members in any order and unknown members are accepted, and an absent title reads as no
    // title.
    write_file(d / "reordered.json",
               "{\"messages\":[],\"extra\":{\"x\":[1]},\"updated_at\":\"2\",\"id\":\"i\",\"created_at\":\"1\"}\n");
    // The reader also accepts a JSON array with the fields given by position; only the message
    // count is checked here.
    write_file(d / "array.json", "[\"i\",null,\"s\",[[\"user\",\"c\",\"1\"]],\"1\",\"2\"]");
    write_file(d / "no_messages.json", "{\"id\":\"i\",\"created_at\":\"1\",\"updated_at\":\"2\"}");
    // A leading UTF-8 byte order mark is not skipped, so parsing fails.
    write_file(d / "bom.json", "\xEF\xBB\xBF{\"id\":\"i\",\"messages\":[],\"created_at\":\"1\",\"updated_at\":\"2\"}");
    // A byte that is not valid UTF-8 already fails at reading, with the read prefix rather than
    // the parse prefix.
    write_file(d / "latin1.json", "{\"id\":\"\xe9\",\"messages\":[],\"created_at\":\"1\",\"updated_at\":\"2\"}");
    fs::create_directory(d / "20250517_093015_dir.json");
    // A FIFO with no writer would block an open for reading. The test would hang unless the reader
    // rejects the FIFO as not a regular file.
    ASSERT_EQ(::mkfifo((d / "fifo.json").c_str(), 0600), 0);
    // A link to a device is followed and rejected in the same way.
    fs::create_symlink("/dev/null", d / "device.json");

    Result<Conversation> reordered = read_conversation_file((d / "reordered.json").string());
    ASSERT_TRUE(reordered.ok()) << reordered.error();
    EXPECT_FALSE(reordered->title.has_value());
    Result<Conversation> array = read_conversation_file((d / "array.json").string());
    ASSERT_TRUE(array.ok()) << array.error();
    EXPECT_EQ(array->messages.size(), 1u);

    struct Case {
        const char* file;
        const char* prefix;
    } cases[] = {
        {"no_messages.json", "Failed to parse history file: missing field `messages`"},
        {"bom.json", "Failed to parse history file: "},
        {"latin1.json", "Failed to read history file: "},
        {"missing.json", "Failed to read history file: "},
        {"20250517_093015_dir.json", "Failed to read history file: "},
        {"fifo.json", "Failed to read history file: not a regular file"},
        {"device.json", "Failed to read history file: not a regular file"},
    };
    for (const Case& c : cases) {
        Result<Conversation> r = read_conversation_file((d / c.file).string());
        ASSERT_FALSE(r.ok()) << c.file;
        EXPECT_THAT(r.error(), StartsWith(c.prefix)) << c.file;
    }
    // A directory with a history file name is listed all the same.
    EXPECT_EQ(manager_in(d).find_history_file("20250517_093015").value_or("-"),
              (d / "20250517_093015_dir.json").string());
}

TEST(HistoryTest, UtcStampsAndTitles) {
    // The stamp is UTC, formed as year, month and day, an underscore, then hour, minute and
    // second.
    EXPECT_EQ(utc_file_stamp_at(1747474215), "20250517_093015");
    // This case falls on a leap day.
    EXPECT_EQ(utc_file_stamp_at(1709251199), "20240229_235959");
    EXPECT_EQ(utc_file_stamp_at(0), "19700101_000000");
    // Negative times give the same stamp as zero rather than an earlier one.
    EXPECT_EQ(utc_file_stamp_at(-5), "19700101_000000");
    EXPECT_TRUE(std::regex_match(utc_file_stamp(), std::regex("\\d{8}_\\d{6}")));
    // The stamp is the wall clock's second, so a test clock fixes it.
    set_wall_clock_for_testing([] {
        // 999 ms past a whole second still gives that second, so fractions are dropped and not
        // rounded.
        return std::chrono::system_clock::from_time_t(1747474215) + std::chrono::milliseconds(999);
    });
    const std::string fixed = utc_file_stamp();
    // The test clock is cleared before any check, so nothing later runs with it set.
    set_wall_clock_for_testing(nullptr);
    EXPECT_EQ(fixed, "20250517_093015");
    // Control characters are replaced before trimming. Tab becomes _, which then stops the trim of
    // the leading spaces, so " \t a" gives "_ a".
    EXPECT_EQ(sanitize_file_title(" \t a b \u0085"), "_ a b _");  // tab and U+0085 are control characters
    // Ideographic spaces are trimmed like ASCII ones.
    EXPECT_EQ(sanitize_file_title("\u3000全角\u3000"), "全角");
    EXPECT_EQ(sanitize_file_title(""), "");
}

}  // namespace
}  // namespace quorvel
