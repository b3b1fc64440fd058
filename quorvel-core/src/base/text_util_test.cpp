/*
 * Checks the text helpers against outside references. ICU's White_Space property is the reference
 * for the space test. utf8_lossy serves as the reference for the validator: a text counts as valid
 * exactly when lossy decoding leaves it unchanged. Trimming, path text and decimal printing are
 * held to fixed expected strings. The validator's fast paths are driven through edge bytes, block
 * boundaries and random damage, so any disagreement with the decoder surfaces as a failed
 * equality.
 */
#include "quorvel/text_util.h"

#include <iterator>
#include <limits>
#include <random>

#include <gtest/gtest.h>
#include <unicode/uchar.h>

namespace quorvel {
namespace {

TEST(TextUtil, WhiteSpaceIsExactlyTheUnicodeProperty) {
    int count = 0;
    // char32_t holds 32 bits, so incrementing past 0x10FFFF reaches 0x110000 and ends the loop
    // rather than wrapping. The surrogates D800–DFFF are included, so the helper must reject them
    // as ICU does.
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        bool expected = u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
        // ASSERT stops at the first mismatch and prints the code point in hex.
        ASSERT_EQ(is_unicode_white_space(c), expected) << std::hex << static_cast<unsigned>(c);
        count += expected;
    }
    // The total pins the property's size in the linked ICU data: even if the helper and ICU agree
    // everywhere, a change in that data shows up here.
    EXPECT_EQ(count, 25);
}

TEST(TextUtil, TrimmedRemovesWhiteSpaceAtBothEndsOnly) {
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"", ""},
        {" \t\r\n", ""},
        {"  a b  ", "a b"},
        {"\xE3\x80\x80\xE6\x97\xA5\xE3\x80\x80", "\xE6\x97\xA5"},            // U+3000 around 日
        {"\xC2\x85\xC2\xA0x\xE2\x80\xA8\xE2\x80\xAF", "x"},                  // U+0085 U+00A0 / U+2028 U+202F
        {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},          // U+200B is not White_Space
        {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                                   // nor is U+FEFF
        {" \xA0 x \xA0", "\xA0 x \xA0"},                                      // stray bytes are not spaces
        {"\x80 ", "\x80"},
    };
    // Streaming the input into the failure message shows which case failed.
    for (const Case& c : cases) EXPECT_EQ(trimmed(c.in), c.out) << c.in;
}

// A sequence that starts well but is cut short is replaced by one U+FFFD. A lead followed by a
// byte outside its allowed range stands alone, and each following stray byte is then replaced on
// its own, which is why some cases expand to several replacements.
TEST(TextUtil, Utf8LossyReplacesEachMaximalIllFormedSubsequence) {
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"abc", "abc"},
        {"a\x80" "b", "a\xEF\xBF\xBD" "b"},
        {"\xE6\x97", "\xEF\xBF\xBD"},                                 // truncated: one U+FFFD
        {"\xE6\x97x", "\xEF\xBF\xBDx"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},   // surrogate: three
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                   // overlong
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8_lossy(c.in), c.out);
        // Validity is defined here as the decoder changing nothing, so the same table also checks
        // is_valid_utf8.
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
    }
}

// The validator's shortcuts for two- and three-byte sequences agree with the
// full decoder (utf8_lossy keeps exactly the valid text) for every lead byte
// followed by the bytes at the edges of every range, whole and cut short.
TEST(TextUtil, Utf8ValidationAgreesWithTheDecoderAtEveryEdge) {
    const unsigned char edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0,
                                   0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
    // Leads 00–7F are single bytes and always valid, so only 80–FF are tried: 128 leads × 23 × 23
    // follow bytes × 3 lengths gives 203,136 checks.
    for (int lead = 0x80; lead <= 0xFF; ++lead) {
        for (unsigned char b1 : edges) {
            for (unsigned char b2 : edges) {
                const std::string whole = {static_cast<char>(lead), static_cast<char>(b1), static_cast<char>(b2)};
                for (std::size_t len : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
                    // The "ab" prefix keeps the sequence off the start of the text, and len 1–3
                    // cuts it short at the very end.
                    const std::string in = "ab" + whole.substr(0, len);
                    ASSERT_EQ(is_valid_utf8(in), utf8_lossy(in) == in) << lead << " " << int(b1) << " " << int(b2);
                }
            }
        }
    }
}

// Long texts are checked 32 bytes at a time where the processor allows: the
// edge sequences above, placed before, across and after a block boundary and
// at the very end, in ASCII and in Japanese surroundings, agree with the
// decoder; so do random texts of valid sequences with random damage.
TEST(TextUtil, LongTextValidationAgreesWithTheDecoder) {
    const unsigned char edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0,
                                   0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
    // The fourth byte is ASCII, a continuation byte or a lead, so four-byte leads are seen
    // complete and interrupted.
    const unsigned char fourth[] = {0x41, 0x80, 0xC2};
    const std::string ascii(70, 'a');
    std::string japanese;
    while (japanese.size() < 70) japanese += "\xE6\x97\xA5\xE6\x9C\xAC";  // 日本
    for (const std::string* around : {&ascii, static_cast<const std::string*>(&japanese)}) {
        for (int lead = 0x80; lead <= 0xFF; ++lead) {
            for (unsigned char b1 : edges) {
                for (unsigned char b2 : edges) {
                    for (unsigned char b3 : fourth) {
                        const std::string seq = {static_cast<char>(lead), static_cast<char>(b1),
                                                 static_cast<char>(b2), static_cast<char>(b3)};
                        for (std::size_t at : {std::size_t{30}, std::size_t{32}, std::size_t{60}}) {
                            // Every text is 70 bytes long. At 30 the four bytes span 30–33,
                            // straddling the first 32-byte boundary; at 32 they open the second
                            // block; at 60 they fill 60–63, followed by a 6-byte tail. In the
                            // Japanese text, position 32 is 10 characters plus 2 bytes, so the
                            // sequence follows a cut character.
                            const std::string in = around->substr(0, at) + seq + around->substr(0, 66 - at);
                            ASSERT_EQ(is_valid_utf8(in), utf8_lossy(in) == in)
                                << lead << " " << int(b1) << " " << int(b2) << " " << int(b3) << " at " << at;
                        }
                        for (std::size_t len = 1; len <= 4; ++len) {
                            // 60 bytes of surroundings followed by the first len bytes of the
                            // sequence, so the sequence sits at the very end, whole or cut.
                            const std::string in = around->substr(0, 60) + seq.substr(0, len);
                            ASSERT_EQ(is_valid_utf8(in), utf8_lossy(in) == in) << lead << " cut to " << len;
                        }
                    }
                }
            }
        }
    }

    // A fixed seed makes every round reproducible from the round number printed on failure.
    std::mt19937 rng(11);
    // The samples sit at the edges of the encoding lengths and around the surrogate gap: 7F/80,
    // 7FF/800, D7FF/E000 and 10000, up to the last code point 10FFFF.
    const char32_t samples[] = {0x41, 0x7F, 0x80, 0x7FF, 0x800, 0x3042, 0xD7FF, 0xE000, 0xFFFD, 0x10000, 0x10FFFF};
    for (int round = 0; round < 20000; ++round) {
        std::string in;
        // Between 0 and 79 characters, so the empty text is covered too.
        const std::size_t chars = rng() % 80;
        for (std::size_t i = 0; i < chars; ++i) append_utf8(in, samples[rng() % std::size(samples)]);
        if (!in.empty() && rng() % 2 == 0) {
            // The random byte may happen to leave the text valid; the assertion compares the two
            // functions either way.
            in[rng() % in.size()] = static_cast<char>(rng());  // damage one byte
        }
        ASSERT_EQ(is_valid_utf8(in), utf8_lossy(in) == in) << round;
    }
}

// Separators and dot components pass through untouched; only invalid bytes become U+FFFD.
TEST(TextUtil, PathTextKeepsFormAndReplacesInvalidBytes) {
    EXPECT_EQ(path_text("docs/a.txt"), "docs/a.txt");
    EXPECT_EQ(path_text("./x/../y.md"), "./x/../y.md");
    EXPECT_EQ(path_text("/tmp/\xE6\x97\xA5.txt"), "/tmp/\xE6\x97\xA5.txt");
    EXPECT_EQ(path_text("bad\xFFname.txt"), "bad\xEF\xBF\xBDname.txt");
}

// No exponent is ever used: 1e21 prints all 22 digits, and 5e-324 prints 323 zeros after the
// point. Negative zero keeps its sign, 0.1 + 0.2 prints the shortest digits that read back to the
// same double, and infinity prints as "-inf".
TEST(PlainDecimal, ShortestRoundTripFormWithoutExponent) {
    struct Case {
        double value;
        std::string text;
    } cases[] = {
        {3, "3"},        {2.5, "2.5"},      {0.1, "0.1"},
        {1e21, "1000000000000000000000"},   {1e-7, "0.0000001"},
        {-0.0, "-0"},    {0, "0"},          {45306, "45306"},
        {0.5, "0.5"},    {-1234.5678, "-1234.5678"},
        {0.1 + 0.2, "0.30000000000000004"}, {1.7976931348623157e308, "17976931348623157" + std::string(292, '0')},
        {5e-324, "0." + std::string(323, '0') + "5"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const Case& c : cases) EXPECT_EQ(plain_decimal(c.value), c.text) << c.text;
}

}  // namespace
}  // namespace quorvel
