// Every character class of the tokenizer against the reference, code point by
// code point: every code point but the surrogates, in order, goes through
// single normalizers and pre-tokenizers here and in the reference
// (scripts/oracle/probe_classes.js), and the results must be equal.
#include <algorithm>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quorvel/text_util.h"
#include "quorvel/tokenizer.h"
#include "testing/scratch_dir.h"
#include "tokenizer/normalizers.h"
#include "tokenizer/pre_tokenizers.h"

namespace quorvel::tokenizer {
namespace {

using testing::read_file;
using testing::ScratchDir;

const std::string kFixtures = std::string(QUORVEL_BINARY_DIR) + "/fixtures/tokenizer";

// Every code point but the surrogates, in texts of 8192 code points (as the
// reference runs them: its costs grow with the length of a text).
const std::vector<std::string>& chunks() {
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> out(0x110000 / 8192);
        for (char32_t c = 0; c < 0x110000; ++c) {
            if (c < 0xD800 || c > 0xDFFF) append_utf8(out[c / 8192], c);
        }
        return out;
    }();
    return texts;
}

// Text k of those that hold every code point but the surrogates between
// each pair of texts around it, 512 code points a text (as the reference
// builds them).
constexpr std::size_t kTextsAround = 0x110000 / 512;
std::string text_around(const std::vector<std::pair<std::string, std::string>>& around, std::size_t k) {
    std::string out;
    for (char32_t c = static_cast<char32_t>(k * 512); c < (k + 1) * 512; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        for (const auto& [before, after] : around) {
            out += before;
            append_utf8(out, c);
            out += after;
        }
    }
    return out;
}

// The position of a code point in that text.
std::size_t index_of(char32_t c) { return c < 0xD800 ? c : c - 0x800; }

std::string hex(char32_t c) { return fmt::format("U+{:04X}", static_cast<std::uint32_t>(c)); }

// The reference's result of each probe: a normalizer's output text, or a
// pre-tokenizer's pieces as [start, end] code point offsets.
std::vector<std::string> reference(const json& probes) {
    ScratchDir dir;
    auto req = dir.write("probes.json", probes.dump());
    std::string cmd = "node " + std::string(QUORVEL_SOURCE_DIR) + "/scripts/oracle/probe_classes.js " +
                      req.string() + " " + dir.path().string();
    int rc = std::system(cmd.c_str());
    EXPECT_EQ(rc, 0) << cmd;
    std::vector<std::string> out;
    for (std::size_t k = 0; k < probes.size(); ++k) out.push_back(read_file(dir / std::to_string(k)));
    return out;
}

// The code points of s from a little before byte offset at, for a failure
// message.
std::string around(const std::string& s, std::size_t at) {
    std::size_t b = std::min(at, s.size());
    for (int back = 0; back < 2 && b > 0; ++back) {
        --b;
        while (b > 0 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
    }
    std::string out;
    std::size_t i = b;
    for (int n = 0; n < 6 && i < s.size(); ++n) out += hex(next_char(s, i)) + " ";
    return out;
}

void expect_same_text(const std::string& got, const std::string& want, const std::string& what) {
    if (got == want) return;
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    ADD_FAILURE() << what << ": differs from the reference at byte " << at << "\n  here:      " << around(got, at)
                  << "\n  reference: " << around(want, at);
}

// The offsets of our pieces: each piece is a part of a text (byte-level
// pieces once their bytes are restored), and the texts hold every code point
// once, so a piece's first code point gives its place.
std::vector<std::pair<std::size_t, std::size_t>> offsets(const std::vector<Word>& words, bool byte_level) {
    std::u32string byte_of;
    std::vector<int> inverse;
    if (byte_level) {
        for (int b = 0; b < 256; ++b) {
            std::string enc = byte_level_encode(std::string(1, static_cast<char>(b)));
            std::size_t i = 0;
            char32_t c = next_char(enc, i);
            if (inverse.size() <= c) inverse.resize(c + 1, -1);
            inverse[c] = b;
        }
    }
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (auto& w : words) {
        std::string text = w.text;
        if (byte_level) {
            text.clear();
            std::size_t i = 0;
            while (i < w.text.size()) text.push_back(static_cast<char>(inverse[next_char(w.text, i)]));
        }
        std::size_t i = 0, n = 0;
        char32_t first = next_char(text, i);
        for (i = 0; i < text.size(); ++n) next_char(text, i);
        out.emplace_back(index_of(first), index_of(first) + n);
    }
    return out;
}

std::string code_point_at(std::size_t index) { return hex(index < 0xD800 ? index : index + 0x800); }

void expect_same_pieces(const std::vector<std::pair<std::size_t, std::size_t>>& got, const std::string& want_json,
                        const std::string& what) {
    auto want = json::parse(want_json).get<std::vector<std::pair<std::size_t, std::size_t>>>();
    if (got == want) return;
    std::size_t k = 0;
    while (k < got.size() && k < want.size() && got[k] == want[k]) ++k;
    auto show = [](const std::vector<std::pair<std::size_t, std::size_t>>& v, std::size_t k) {
        if (k >= v.size()) return std::string("(no more pieces)");
        return fmt::format("{}..{}", code_point_at(v[k].first), code_point_at(v[k].second - 1));
    };
    ADD_FAILURE() << what << ": piece " << k << " differs from the reference\n  here:      " << show(got, k)
                  << "\n  reference: " << show(want, k);
}

class UnicodeClassesTest : public ::testing::Test {
protected:
    // With `around`, each code point stands between each pair of texts
    // (texts_around) instead of beside its neighbours.
    static void normalizers_match(const std::vector<json>& defs,
                                  const std::vector<std::pair<std::string, std::string>>& around = {}) {
        json probes = json::array();
        for (auto& d : defs) {
            probes.push_back({{"normalizer", d}});
            if (!around.empty()) probes.back()["around"] = around;
        }
        // The reference runs while ours does.
        auto reference_run = std::async(std::launch::async, reference, probes);
        std::vector<std::string> got;
        for (auto& d : defs) {
            auto n = parse_normalizer(d, "normalizer");
            got.emplace_back();
            const std::size_t count = around.empty() ? chunks().size() : kTextsAround;
            for (std::size_t k = 0; k < count; ++k) {
                std::string s = around.empty() ? chunks()[k] : text_around(around, k);
                n->normalize(s);
                got.back() += s;
            }
        }
        auto want = reference_run.get();
        for (std::size_t k = 0; k < defs.size(); ++k) expect_same_text(got[k], want[k], defs[k].dump().substr(0, 200));
    }

    static void pre_tokenizers_match(const std::vector<json>& defs) {
        json probes = json::array();
        for (auto& d : defs) probes.push_back({{"pre_tokenizer", d}});
        auto reference_run = std::async(std::launch::async, reference, probes);
        std::vector<std::vector<std::pair<std::size_t, std::size_t>>> got;
        for (auto& d : defs) {
            auto p = parse_pre_tokenizer(d, "pre_tokenizer");
            std::vector<Word> words;
            for (const std::string& text : chunks()) {
                std::vector<Word> w{{text, true}};
                p->pre_tokenize(w);
                words.insert(words.end(), w.begin(), w.end());
            }
            got.push_back(offsets(words, d["type"] == "ByteLevel"));
        }
        auto want = reference_run.get();
        for (std::size_t k = 0; k < defs.size(); ++k) expect_same_pieces(got[k], want[k], defs[k].dump());
    }
};

TEST_F(UnicodeClassesTest, NormalizersMatchReferenceOnEveryCodePoint) {
    // The SentencePiece character map of the Japanese fixture.
    std::system(("/usr/bin/python3 " + std::string(QUORVEL_SOURCE_DIR) +
                 "/scripts/fixtures/make_tokenizer_fixtures.py " + kFixtures + " >/dev/null")
                    .c_str());
    json unigram = json::parse(read_file(kFixtures + "/ja_unigram.json"));
    ASSERT_TRUE(unigram.contains("normalizer"));
    auto bert = [](bool clean, bool chinese, bool strip, bool lower) {
        return json{{"type", "BertNormalizer"}, {"clean_text", clean}, {"handle_chinese_chars", chinese},
                    {"strip_accents", strip}, {"lowercase", lower}};
    };
    normalizers_match({
        json{{"type", "BertNormalizer"}, {"clean_text", true}, {"handle_chinese_chars", true},
             {"strip_accents", nullptr}, {"lowercase", true}},
        bert(true, false, false, false),
        bert(false, true, false, false),
        bert(false, false, true, false),
        bert(false, false, false, true),
        json{{"type", "NFC"}},
        json{{"type", "NFD"}},
        json{{"type", "NFKC"}},
        json{{"type", "NFKD"}},
        json{{"type", "Lowercase"}},
        json{{"type", "StripAccents"}},
        json{{"type", "Sequence"}, {"normalizers", {{{"type", "NFD"}}, {{"type", "StripAccents"}}}}},
        json{{"type", "Strip"}, {"strip_left", true}, {"strip_right", true}},
        json{{"type", "Nmt"}},
        json{{"type", "Replace"}, {"pattern", {{"Regex", R"([\p{Lu}\p{Nd}\p{Han}]+|\s)"}}}, {"content", "#"}},
        unigram["normalizer"],
    });
}

// Grapheme clusters, seen through a Precompiled normalizer whose character
// map holds every code point as itself: a cluster shorter than six bytes is
// looked up whole and keeps only its first code point, a longer one goes
// character by character, so the output shows where the short clusters end
// (and only those change what the normalizer gives). Each code point stands
// in every context where a rule could join it to a neighbour in such a
// cluster, or move where the next short cluster starts; a control character
// ends each context.
TEST_F(UnicodeClassesTest, GraphemeClustersMatchReferenceOnEveryCodePoint) {
    std::system(("/usr/bin/python3 " + std::string(QUORVEL_SOURCE_DIR) +
                 "/scripts/fixtures/make_tokenizer_fixtures.py " + kFixtures + " >/dev/null")
                    .c_str());
    json identity = json::parse(read_file(kFixtures + "/identity_charsmap.json"));
    const std::vector<std::pair<std::string, std::string>> around = {
        {"a", "\x01"},                          // after Other: Extend, ZWJ, SpacingMark join; controls do not
        {"", "a\x01"},                          // before Other: Prepend joins
        {"", "\u0301\x01"},                     // before Extend: all but controls join
        {"\r", "\x01"},                         // CR LF
        // Where a Hangul syllable joins tells its kind.
        {"\u1100", "\u0301\x01"},               // after L: L, V, LV, LVT join
        {"\u1160", "\u0301\x01"},               // after V: V, T join
        {"", "\u1160\u0301\x01"},               // before V: L, V, LV join
        {"", "\u11A8\u0301\x01"},               // before T: V, T, LV, LVT join
        {"\u0915\u094D", "\u0301\x01"},         // Consonant Linker then a Consonant joins
        {"\u0915", "\u094D\u0915\u0301\x01"},   // Extend and Linker keep a conjunct going
        {"\u00A9\u200D", "\u0301\x01"},         // pictograph ZWJ then a pictograph joins
        {"\u00A9", "\u200D\u00A9\u0301\x01"},   // Extend keeps a pictograph sequence going, SpacingMark not
    };
    normalizers_match({identity}, around);
}

json split(const char* pattern, const char* behavior) {
    return json{{"type", "Split"}, {"pattern", {{"Regex", pattern}}}, {"behavior", behavior}, {"invert", false}};
}

TEST_F(UnicodeClassesTest, PreTokenizersMatchReferenceOnEveryCodePoint) {
    pre_tokenizers_match({
        json{{"type", "BertPreTokenizer"}},
        json{{"type", "Whitespace"}},
        json{{"type", "WhitespaceSplit"}},
        json{{"type", "Punctuation"}, {"behavior", "Isolated"}},
        json{{"type", "Digits"}, {"individual_digits", true}},
        json{{"type", "Digits"}, {"individual_digits", false}},
        json{{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true}, {"use_regex", true}},
        split(R"(\p{Han}+|\p{Katakana}+|\p{S})", "Isolated"),
        split(R"([^\w\s]+)", "Removed"),
        split(R"(\p{L}+|\p{N}+)", "MergedWithNext"),
    });
}

// Regex classes (those of Split and Replace): general categories, scripts and
// binary properties by long and short names, negated forms, \w, \d and \s,
// alone and inside brackets. Each pattern runs in a Replace that deletes its
// matches, so every code point shows whether it is in the class (Split runs
// the same compiled regex and is probed with the pre-tokenizers).
TEST_F(UnicodeClassesTest, RegexClassesMatchReferenceOnEveryCodePoint) {
    // Runs (X+) rather than single characters: as many matches as the class
    // has ranges, which keeps the reference fast.
    const char* patterns[] = {
        R"(\p{L}+)",  R"(\p{Lu}+)", R"(\p{Ll}+)", R"(\p{Lt}+)", R"(\p{Lm}+)", R"(\p{Lo}+)", R"(\p{M}+)",
        R"(\p{Mn}+)", R"(\p{Mc}+)", R"(\p{Me}+)", R"(\p{N}+)",  R"(\p{Nd}+)", R"(\p{Nl}+)", R"(\p{No}+)",
        R"(\p{P}+)",  R"(\p{Pc}+)", R"(\p{Pd}+)", R"(\p{Ps}+)", R"(\p{Pe}+)", R"(\p{Pi}+)", R"(\p{Pf}+)",
        R"(\p{Po}+)", R"(\p{S}+)",  R"(\p{Sm}+)", R"(\p{Sc}+)", R"(\p{Sk}+)", R"(\p{So}+)", R"(\p{Z}+)",
        R"(\p{Zs}+)", R"(\p{C}+)",  R"(\p{Cc}+)", R"(\p{Cf}+)", R"(\p{Cn}+)", R"(\p{Co}+)",
        R"(\p{Letter}+)", R"(\p{Uppercase_Letter}+)", R"(\p{Han}+)", R"(\p{Hani}+)", R"(\p{Hiragana}+)",
        R"(\p{Katakana}+)", R"(\p{Latin}+)", R"(\p{Common}+)", R"(\p{Inherited}+)", R"(\p{Arabic}+)",
        R"(\p{Alphabetic}+)", R"(\p{Alpha}+)", R"(\p{Upper}+)", R"(\p{Lower}+)", R"(\p{White_Space}+)",
        R"(\p{Emoji}+)", R"(\p{Extended_Pictographic}+)", R"(\p{Any}+)", R"(\p{Assigned}+)",
        R"(\w+)", R"(\W+)", R"(\d+)", R"(\D+)", R"(\s+)", R"([\w]+)", R"([\W]+)", R"([^\w\s]+)",
        R"(\P{L}+)", R"(\p{^N}+)", R"([\p{P}\p{S}]+)",
        // POSIX classes, the \p{Word} and [:word:] forms, case-insensitive
        // properties, blocks and a script new in the reference's tables.
        R"(\p{Alnum}+)", R"(\p{Word}+)", R"(\p{^Word}+)", R"([\p{Word}]+)", R"(\p{Punct}+)", R"(\p{Graph}+)",
        R"(\p{Print}+)", R"(\p{Cntrl}+)", R"(\p{Digit}+)", R"(\p{Space}+)", R"(\p{Blank}+)", R"(\p{XDigit}+)",
        R"([[:alpha:]]+)", R"([[:^alpha:]]+)", R"([[:alnum:]]+)", R"([[:punct:]]+)", R"([[:word:]]+)",
        R"([[:upper:]]+)", R"([[:lower:]]+)", R"([[:digit:]]+)", R"((?i)\p{Lu}+)", R"((?i)\w+)",
        R"(\p{In_Basic_Latin}+)", R"(\p{Greek}+)", R"(\p{Grek}+)", R"(\p{Garay}+)", R"(\p{LC}+)", R"(\p{Cs}+)",
    };
    std::vector<json> defs;
    for (const char* p : patterns) {
        defs.push_back(json{{"type", "Replace"}, {"pattern", {{"Regex", p}}}, {"content", ""}});
    }
    normalizers_match(defs);
}

// Added tokens: one that must stand as a single word, after every code point
// (is it a word character?) and before a space.
TEST_F(UnicodeClassesTest, SingleWordAddedTokenMatchesReferenceOnEveryCodePoint) {
    json def = {{"version", "1.0"},          {"added_tokens", json::array()}, {"normalizer", nullptr},
                {"pre_tokenizer", {{"type", "WhitespaceSplit"}}}, {"post_processor", nullptr},
                {"decoder", nullptr},        {"model", {{"type", "WordLevel"}, {"vocab", {{"[UNK]", 0}}},
                                                        {"unk_token", "[UNK]"}}}};
    ScratchDir dir;
    auto def_path = dir.write("tokenizer.json", def.dump());
    std::vector<std::string> texts;
    for (const std::string& chunk : chunks()) {
        std::string t;
        std::size_t i = 0;
        while (i < chunk.size()) {
            append_utf8(t, next_char(chunk, i));
            t += "x ";
        }
        texts.push_back(std::move(t));
    }
    json req = json::array({{{"tokenizer", def_path.string()},
                             {"texts", texts},
                             {"special_tokens", json::array({{{"content", "x"}, {"single_word", true}, {"lstrip", false},
                                                               {"rstrip", false}, {"normalized", false}}})},
                             {"truncation", nullptr},
                             {"padding", nullptr}}});
    auto req_path = dir.write("request.json", req.dump());
    std::string cmd = "node " + std::string(QUORVEL_SOURCE_DIR) + "/scripts/oracle/tokenize.js " + req_path.string() +
                      " > " + (dir / "out.json").string();
    auto reference_run = std::async(std::launch::async, [cmd] { return std::system(cmd.c_str()); });

    auto tok = load_tokenizer(def.dump(), "tokenizer.json");
    ASSERT_TRUE(tok.ok()) << tok.error();
    tok->add_special_tokens({{"x", true, false, false, false}});
    auto got = tok->encode_batch(texts);
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_EQ(reference_run.get(), 0) << cmd;
    json want = json::parse(read_file(dir / "out.json"))[0]["encodings"];
    ASSERT_EQ(want.size(), texts.size());
    for (std::size_t k = 0; k < texts.size(); ++k) {
        auto ids = want[k]["ids"].get<std::vector<std::int64_t>>();
        const auto& mine = (*got)[k].ids;
        if (ids == mine) continue;
        // Each code point gives one or two ids (its word, then x when x
        // stands alone); find the first code point where they part.
        std::size_t at = 0;
        while (at < ids.size() && at < mine.size() && ids[at] == mine[at]) ++at;
        ADD_FAILURE() << "text " << k << ": ids differ from the reference at position " << at;
    }
}

}  // namespace
}  // namespace quorvel::tokenizer
