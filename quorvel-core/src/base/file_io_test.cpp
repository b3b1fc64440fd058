/*
 * Tests the whole-file readers, the atomic writer, the cleaner of interrupted writes and
 * parent_folder in a scratch folder. Both readers run through one table, so read_large_file must
 * give the same bytes and error texts as read_file_bytes. A cleaner thread also runs against a
 * hundred writes of one file.
 */
#include "base/file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "testing/scratch_dir.h"

namespace quorvel {
namespace {

// Both whole-file readers give the same bytes and the same errors.
TEST(ReadFileBytes, GivesTheWholeContentOrTheSystemsReason) {
    testing::ScratchDir dir;
    // A NUL near the end means a reader that stopped at a NUL would give a shorter string.
    const std::string big = std::string(300000, 'x') + std::string("\0end", 4);
    std::string several_units(5 << 20, '\0');  // past two of the large reader's 2 MiB units
    // The bytes change with the offset and with each 4096-byte block, so a chunk that is misplaced
    // or repeated when the large reader grows its buffer shows as a mismatch.
    for (std::size_t i = 0; i < several_units.size(); ++i) several_units[i] = static_cast<char>(i * 7 + i / 4096);
    dir.write("big.bin", big);
    dir.write("units.bin", several_units);
    dir.write("empty.txt", "");
    // No writer ever opens this pipe, so its case below passes only if the readers open without
    // waiting and refuse it.
    ASSERT_EQ(mkfifo((dir / "pipe.txt").c_str(), 0600), 0);

    using Reader = Result<std::string> (*)(const std::filesystem::path&);
    // read_large_file is wrapped to return its view as a string, so that both readers share one
    // function pointer type.
    const std::pair<const char*, Reader> readers[] = {
        {"read_file_bytes", [](const std::filesystem::path& p) { return read_file_bytes(p); }},
        {"read_large_file",
         [](const std::filesystem::path& p) -> Result<std::string> {
             auto r = read_large_file(p);
             QUORVEL_RETURN_IF_ERROR(r);
             return std::string(r->view());
         }},
    };
    for (const auto& [name, read] : readers) {
        SCOPED_TRACE(name);
        const std::pair<std::filesystem::path, std::string> contents[] = {
            {dir / "big.bin", big}, {dir / "units.bin", several_units}, {dir / "empty.txt", ""}};
        for (const auto& [path, expected] : contents) {
            auto whole = read(path);
            ASSERT_TRUE(whole.ok()) << path << ": " << whole.error();
            EXPECT_TRUE(*whole == expected) << path;
        }
        // A file whose size the system does not know beforehand.
        auto status = read("/proc/self/status");
        // fstat gives this file a size of 0, so neither reader knows its length beforehand; both
        // must read until read returns 0.
        ASSERT_TRUE(status.ok());
        EXPECT_NE(status->find("\nPid:"), std::string::npos);

        struct Case {
            std::filesystem::path path;
            std::string error;
        };
        // A directory gets through open_checked and fails only at its first read, with the
        // system's text.
        const Case cases[] = {
            {dir / "missing.txt", "No such file or directory"},
            {dir.path(), "Is a directory"},
            {dir / "pipe.txt", "not a regular file"},  // must not wait for a writer
            {std::filesystem::path(std::string("a\0b", 3)), "file name contained an unexpected NUL byte"},
        };
        for (const Case& c : cases) {
            auto r = read(c.path);
            ASSERT_FALSE(r.ok()) << c.path;
            EXPECT_EQ(r.error(), c.error) << c.path;
        }
    }
}

TEST(WriteFileAtomically, ReplacesTheFileWholeOrLeavesItAsItWas) {
    testing::ScratchDir dir;
    namespace fs = std::filesystem;

    // A new file, then a replacement that keeps the old file's permissions.
    ASSERT_TRUE(write_file_atomically(dir / "a.md", "first").ok());
    EXPECT_EQ(testing::read_file(dir / "a.md"), "first");
    // A mode is set by hand, so the replacement can keep it only by copying it from the old file.
    fs::permissions(dir / "a.md", fs::perms(0640));
    ASSERT_TRUE(write_file_atomically(dir / "a.md", "second, longer").ok());
    EXPECT_EQ(testing::read_file(dir / "a.md"), "second, longer");
    EXPECT_EQ(fs::status(dir / "a.md").permissions() & fs::perms::all, fs::perms(0640));

    // A link is followed: the file it points to changes, the link stays a link.
    fs::create_symlink("a.md", dir / "link.md");
    // resolve_links turns link.md into a.md in the same folder, so the rename replaces a.md and
    // leaves the link as it is.
    ASSERT_TRUE(write_file_atomically(dir / "link.md", "through the link").ok());
    EXPECT_TRUE(fs::is_symlink(dir / "link.md"));
    EXPECT_EQ(testing::read_file(dir / "a.md"), "through the link");

    // Failures name the system's cause and leave no temporary file behind.
    fs::create_directory(dir / "sub.md");
    // access allows the directory, so the failure comes from renaming a file over a directory,
    // after which give_up removes the temporary file.
    auto into_dir = write_file_atomically(dir / "sub.md", "x");
    ASSERT_FALSE(into_dir.ok());
    EXPECT_EQ(into_dir.error(), "Is a directory");
    // Here open cannot create the temporary file because its folder does not exist.
    auto no_folder = write_file_atomically(dir / "missing" / "b.md", "x");
    ASSERT_FALSE(no_folder.ok());
    EXPECT_EQ(no_folder.error(), "No such file or directory");
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        EXPECT_NE(e.path().extension(), ".tmp") << e.path();
        ++entries;
    }
    EXPECT_EQ(entries, 3u);  // a.md, link.md, sub.md
}

TEST(RemoveInterruptedWrites, RemovesOnlyAbandonedTemporaryFilesOfTheExactForm) {
    testing::ScratchDir dir;
    namespace fs = std::filesystem;
    // Each name in kept differs from the exact form in one detail: upper-case digits, eleven or
    // thirteen digits, extra text before or after, another suffix or another prefix.
    const std::vector<std::string> abandoned = {".save-0123456789ab.tmp", ".save-ffffffff0000.tmp"};
    const std::vector<std::string> kept = {
        "20250101_000000_a.json",   ".save-0123456789AB.tmp",   ".save-0123456789a.tmp",
        ".save-0123456789abc.tmp",  ".save-0123456789ab.tmp~",  "x.save-0123456789ab.tmp",
        ".save-0123456789ab.json",  ".history-save-0123456789ab.tmp",
    };
    for (const std::string& name : abandoned) dir.write(name, "partial");
    for (const std::string& name : kept) dir.write(name, "keep");
    // Not regular files: a folder, and a link to a file outside.
    fs::create_directory(dir / ".save-aaaaaaaaaaaa.tmp");
    dir.write("outside.txt", "keep");
    // O_NOFOLLOW makes the open of the link fail, so the cleaner skips it.
    fs::create_symlink(dir / "outside.txt", dir / ".save-bbbbbbbbbbbb.tmp");
    // One whose writer is still running holds its lock.
    dir.write(".save-cccccccccccc.tmp", "being written");
    int running = ::open((dir / ".save-cccccccccccc.tmp").c_str(), O_RDWR);
    ASSERT_GE(running, 0);
    // The lock is held as a live writer would hold it, so the cleaner's non-blocking flock fails.
    ASSERT_EQ(::flock(running, LOCK_EX), 0);

    EXPECT_EQ(remove_interrupted_writes(dir.path()), abandoned.size());
    for (const std::string& name : abandoned) EXPECT_FALSE(fs::exists(dir / name)) << name;
    for (const std::string& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
    EXPECT_TRUE(fs::is_directory(dir / ".save-aaaaaaaaaaaa.tmp"));
    EXPECT_TRUE(fs::is_symlink(dir / ".save-bbbbbbbbbbbb.tmp"));
    EXPECT_EQ(testing::read_file(dir / "outside.txt"), "keep");
    EXPECT_TRUE(fs::exists(dir / ".save-cccccccccccc.tmp"));

    // Once its writer is gone, it is abandoned too; an older prefix is asked for by name.
    ::close(running);
    // Closing the descriptor dropped the lock; the .history-save- file matches only when that
    // prefix is passed.
    EXPECT_EQ(remove_interrupted_writes(dir.path()), 1u);
    EXPECT_EQ(remove_interrupted_writes(dir.path(), ".history-save-"), 1u);
    EXPECT_FALSE(fs::exists(dir / ".history-save-0123456789ab.tmp"));
    // For a missing folder the iterator sets its error code, so the loop never runs.
    EXPECT_EQ(remove_interrupted_writes(dir / "missing"), 0u);
}

TEST(RemoveInterruptedWrites, NeverTakesTheFileOfAWriteInProgress) {
    testing::ScratchDir dir;
    std::atomic<bool> stop{false};
    // The cleaner runs during each write, from the creation of its temporary file to its rename;
    // no write may fail.
    std::thread cleaner([&] {
        while (!stop) remove_interrupted_writes(dir.path());
    });
    int failures = 0;
    for (int i = 0; i < 100; ++i) {
        if (!write_file_atomically(dir / "a.json", std::to_string(i)).ok()) ++failures;
    }
    stop = true;
    cleaner.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(testing::read_file(dir / "a.json"), "99");
}

TEST(ParentFolder, IsThePathWithoutItsLastComponent) {
    struct Case {
        std::string path;
        std::optional<std::string> parent;
    };
    // "a//b" is cut at its last slash to "a/" and then trimmed to "a"; "///" trims to "/" and so
    // has no parent.
    const Case cases[] = {
        {"a/b/c.onnx", "a/b"}, {"a/b/", "a"},   {"a//b", "a"},   {"/b", "/"},    {"//b", "/"},
        {"name", ""},          {".", ""},       {"..", ""},      {"a/.", "a"},   {"/a//b//", "/a"},
        {"", std::nullopt},    {"/", std::nullopt}, {"///", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parent_folder(c.path), c.parent) << c.path;
}

}  // namespace
}  // namespace quorvel
