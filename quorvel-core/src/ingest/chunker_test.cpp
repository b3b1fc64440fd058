/*
 * Tests chunk_text by building texts as sequences of scalar values, encoding them with
 * append_utf8, and comparing the result against windows sliced by scalar index rather than by
 * byte. The cases cover the step arithmetic, empty input, multibyte and combining characters,
 * reassembly of overlapping windows, overlap at or above chunk_size, extreme settings, untrimmed
 * whitespace and repair of invalid bytes.
 */
#include "ingest/chunker.h"

#include <gtest/gtest.h>

#include "quorvel/text_util.h"

namespace quorvel::ingest {
namespace {

using Windows = std::vector<std::string>;

// A text of n distinct-looking characters, mixing ASCII, Japanese and an
// emoji so that a byte-based cut would show.
std::u32string scalars(std::size_t n) {
    // Its eight characters take one to four bytes each, so any cut on a byte offset would split
    // one of them.
    const std::u32string alphabet = U"ab\u65E5\u672C\U0001F600c\u3042\u00E9";
    std::u32string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(alphabet[i % alphabet.size()]);
    return s;
}

std::string utf8(const std::u32string& s) {
    std::string out;
    for (char32_t c : s) append_utf8(out, c);
    return out;
}

std::u32string decode(const std::string& s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        // The length comes from the lead byte alone and nothing is validated, so this is used only
        // on chunk_text output, which is valid UTF-8.
        std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07
        // for four.
        char32_t c = len == 1 ? b : b & (0xFF >> (len + 1));
        for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(c);
        i += len;
    }
    return out;
}

// A half-open range [from, to) of scalar values, encoded back to UTF-8.
std::string range(const std::u32string& s, std::size_t from, std::size_t to) {
    return utf8(s.substr(from, to - from));
}

// For example, n=1000, size 500, overlap 50 gives step 450, so windows start at 0, 450 and 900;
// the third is last because 500 >= 1000 - 900.
TEST(Chunker, WindowsFollowTheStepArithmetic) {
    struct Case {
        std::size_t n, size, overlap;
        std::vector<std::pair<std::size_t, std::size_t>> windows;
    } cases[] = {
        {1000, 500, 50, {{0, 500}, {450, 950}, {900, 1000}}},
        {950, 500, 50, {{0, 500}, {450, 950}}},
        {951, 500, 50, {{0, 500}, {450, 950}, {900, 951}}},
        {500, 500, 50, {{0, 500}}},
        {501, 500, 50, {{0, 500}, {450, 501}}},
        {10, 4, 0, {{0, 4}, {4, 8}, {8, 10}}},
        {3, 5, 9, {{0, 3}}},  // not longer than chunk_size: overlap does not matter
        {5, 3, 1, {{0, 3}, {2, 5}}},
    };
    for (const Case& c : cases) {
        std::u32string text = scalars(c.n);
        Windows expected;
        for (auto [from, to] : c.windows) expected.push_back(range(text, from, to));
        EXPECT_EQ(chunk_text(utf8(text), c.size, c.overlap), expected)
            << "n=" << c.n << " size=" << c.size << " overlap=" << c.overlap;
    }
}

TEST(Chunker, EmptyTextGivesNoWindows) {
    EXPECT_TRUE(chunk_text("", 500, 50).empty());
    EXPECT_TRUE(chunk_text("", 0, 0).empty());
    EXPECT_TRUE(chunk_text("", 1, 7).empty());
}

TEST(Chunker, CutsJapaneseByCharactersAndKeepsEmojiWhole) {
    EXPECT_EQ(chunk_text("\u3042\u3044\u3046\u3048\u304A", 3, 1),
              (Windows{"\u3042\u3044\u3046", "\u3046\u3048\u304A"}));
    EXPECT_EQ(chunk_text("a\U0001F600b\U0001F601", 2, 0), (Windows{"a\U0001F600", "b\U0001F601"}));
    // A letter and its combining mark are two scalar values.
    EXPECT_EQ(chunk_text("e\u0301x", 1, 0), (Windows{"e", "\u0301", "x"}));
}

TEST(Chunker, WindowsWithOverlapRemovedSpellTheTextOnce) {
    const std::u32string text = scalars(997);
    for (std::size_t overlap : {0u, 1u, 13u, 63u}) {
        Windows windows = chunk_text(utf8(text), 64, overlap);
        // This is one window plus the ceiling of (n - size) / step; with overlap 13 the step is
        // 51, and 1 + (933 + 50) / 51 = 20.
        ASSERT_EQ(windows.size(), 1 + (997 - 64 + (64 - overlap) - 1) / (64 - overlap));
        std::u32string joined = decode(windows[0]);
        for (std::size_t i = 1; i < windows.size(); ++i) {
            std::u32string w = decode(windows[i]);
            // Each later window must add at least one character beyond the shared part, or the
            // joined text could not reach the end.
            ASSERT_GE(w.size(), overlap + 1);
            // Consecutive windows share exactly `overlap` characters.
            EXPECT_EQ(w.substr(0, overlap), joined.substr(joined.size() - overlap));
            if (i + 1 < windows.size()) EXPECT_EQ(w.size(), 64u);
            joined += w.substr(overlap);
        }
        EXPECT_EQ(joined, text) << overlap;
    }
}

TEST(Chunker, OverlapNotBelowSizeStillEndsAndCoversTheText) {
    const std::u32string text = scalars(10);
    // Non-overlapping windows of chunk_size.
    EXPECT_EQ(chunk_text(utf8(text), 4, 4),
              (Windows{range(text, 0, 4), range(text, 4, 8), range(text, 8, 10)}));
    // An overlap of 100 leaves no room to advance, so the step falls back to chunk_size 3.
    EXPECT_EQ(chunk_text(utf8(text), 3, 100),
              (Windows{range(text, 0, 3), range(text, 3, 6), range(text, 6, 9), range(text, 9, 10)}));
    // chunk_size 0: the whole text as one window.
    EXPECT_EQ(chunk_text(utf8(text), 0, 0), (Windows{utf8(text)}));
    EXPECT_EQ(chunk_text(utf8(text), 0, 5), (Windows{utf8(text)}));
}

TEST(Chunker, HugeSettingsDoNotOverflow) {
    const std::uint64_t max = UINT64_MAX;
    // Here n <= chunk_size returns the text before any step is computed.
    EXPECT_EQ(chunk_text("abc", max, max), (Windows{"abc"}));
    // The overlap is at least chunk_size, so the step is 2 and no chunk_size - chunk_overlap is
    // taken.
    EXPECT_EQ(chunk_text("abcd", 2, max), (Windows{"ab", "cd"}));
}

TEST(Chunker, WhitespaceAtEdgesStaysAndInvalidBytesAreRepaired) {
    EXPECT_EQ(chunk_text(" a b ", 2, 0), (Windows{" a", " b", " "}));
    // The repair turns 0xFF into the three bytes of U+FFFD, which count as one character.
    EXPECT_EQ(chunk_text("a\xFF" "b", 2, 0), (Windows{"a\xEF\xBF\xBD", "b"}));
}

}  // namespace
}  // namespace quorvel::ingest
