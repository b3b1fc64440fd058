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

}  // namespace
}  // namespace quorvel
