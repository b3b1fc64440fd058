#include "base/file_io.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/scratch_dir.h"

namespace quorvel {
namespace {

TEST(ReadFileBytes, GivesTheWholeContentOrTheSystemsReason) {
    testing::ScratchDir dir;
    const std::string big(300000, 'x');
    dir.write("big.bin", big + std::string("\0end", 4));
    ASSERT_EQ(mkfifo((dir / "pipe.txt").c_str(), 0600), 0);

    auto whole = read_file_bytes(dir / "big.bin");
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(*whole, big + std::string("\0end", 4));

    struct Case {
        std::filesystem::path path;
        std::string error;
    };
    const Case cases[] = {
        {dir / "missing.txt", "No such file or directory"},
        {dir.path(), "Is a directory"},
        {dir / "pipe.txt", "not a regular file"},  // must not wait for a writer
        {std::filesystem::path(std::string("a\0b", 3)), "file name contained an unexpected NUL byte"},
    };
    for (const Case& c : cases) {
        auto r = read_file_bytes(c.path);
        ASSERT_FALSE(r.ok()) << c.path;
        EXPECT_EQ(r.error(), c.error) << c.path;
    }
}

TEST(WriteFileAtomically, ReplacesTheFileWholeOrLeavesItAsItWas) {
    testing::ScratchDir dir;
    namespace fs = std::filesystem;

    // A new file, then a replacement that keeps the old file's permissions.
    ASSERT_TRUE(write_file_atomically(dir / "a.md", "first").ok());
    EXPECT_EQ(testing::read_file(dir / "a.md"), "first");
    fs::permissions(dir / "a.md", fs::perms(0640));
    ASSERT_TRUE(write_file_atomically(dir / "a.md", "second, longer").ok());
    EXPECT_EQ(testing::read_file(dir / "a.md"), "second, longer");
    EXPECT_EQ(fs::status(dir / "a.md").permissions() & fs::perms::all, fs::perms(0640));

    // A link is followed: the file it points to changes, the link stays a link.
    fs::create_symlink("a.md", dir / "link.md");
    ASSERT_TRUE(write_file_atomically(dir / "link.md", "through the link").ok());
    EXPECT_TRUE(fs::is_symlink(dir / "link.md"));
    EXPECT_EQ(testing::read_file(dir / "a.md"), "through the link");

    // Failures name the system's cause and leave no temporary file behind.
    fs::create_directory(dir / "sub.md");
    auto into_dir = write_file_atomically(dir / "sub.md", "x");
    ASSERT_FALSE(into_dir.ok());
    EXPECT_EQ(into_dir.error(), "Is a directory");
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

TEST(ParentFolder, IsThePathWithoutItsLastComponent) {
    struct Case {
        std::string path;
        std::optional<std::string> parent;
    };
    const Case cases[] = {
        {"a/b/c.onnx", "a/b"}, {"a/b/", "a"},   {"a//b", "a"},   {"/b", "/"},    {"//b", "/"},
        {"name", ""},          {".", ""},       {"..", ""},      {"a/.", "a"},   {"/a//b//", "/a"},
        {"", std::nullopt},    {"/", std::nullopt}, {"///", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parent_folder(c.path), c.parent) << c.path;
}

}  // namespace
}  // namespace quorvel
