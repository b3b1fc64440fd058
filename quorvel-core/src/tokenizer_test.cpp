/*
 * Tests the tokenizer by comparing its batch encodings with those of a reference tokenizer, which
 * runs as a Node script reading a JSON request file. The texts come from a hand-picked edge list
 * and from sampled fixture lines. They are run under each fixture definition, with and without
 * truncation, padding and added special tokens. Settings drives both sides: load() applies it to
 * our Tokenizer, and reference() writes the same values into the request. expect_same then
 * compares ids, masks and type ids text by text. The fixtures are generated once by SetUpTestSuite
 * before any test reads them, and the remaining tests check single behaviours: the kana quirk,
 * invalid UTF-8, concurrent use, huge input, load errors and a missing unknown token.
 */
#include "quorvel/tokenizer.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quorvel {
namespace {

using nlohmann::json;

// Lives under the build tree, so it holds nothing until SetUpTestSuite has run the fixture
// generator into it.
const std::string kFixtures = std::string(QUORVEL_BINARY_DIR) + "/fixtures/tokenizer";

// Reads the whole file as raw bytes. A file that cannot be opened yields an empty string, which
// load_tokenizer then rejects as not JSON.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// std::getline drops each line's newline, and a missing file yields an empty vector, so the loops
// in table_texts add nothing from it.
std::vector<std::string> read_lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Reads the command's standard output in 64 KiB blocks until end of file; standard error is not
// captured. A non-zero exit status is a non-fatal failure, so the output read so far is still
// returned.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[65536];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = pclose(p);
    EXPECT_EQ(rc, 0) << command;
    return out;
}

// One value configures both our tokenizer and the reference, so the two encodings differ only
// through the implementations.
struct Settings {
    std::vector<AddedTokenSpec> special_tokens;
    std::size_t truncation = 0;  // 0: none
    bool padding = false;
    std::int64_t pad_id = 0;
};

// Special tokens are added before truncation and padding are set; the pad token's text is fixed to
// "<pad>", matching the request sent to the reference.
Tokenizer load(const std::string& name, const Settings& s = {}) {
    std::string path = kFixtures + "/" + name;
    auto t = load_tokenizer(read_file(path), path);
    EXPECT_TRUE(t.ok()) << t.error();
    Tokenizer tok = std::move(t).value();
    if (!s.special_tokens.empty()) tok.add_special_tokens(s.special_tokens);
    if (s.truncation) tok.set_truncation(s.truncation);
    if (s.padding) tok.set_padding(s.pad_id, "<pad>");
    return tok;
}

// The reference implementation's encodings of `texts`, one batch.
std::vector<Encoding> reference(const std::string& name, const std::vector<std::string>& texts, const Settings& s) {
    json req;
    req["tokenizer"] = kFixtures + "/" + name;
    req["texts"] = texts;
    req["batch"] = s.padding;
    // null tells the script the option is off, mirroring truncation == 0 and padding == false
    // here.
    req["truncation"] = s.truncation ? json(s.truncation) : json(nullptr);
    req["padding"] = s.padding ? json{{"id", s.pad_id}, {"token", "<pad>"}} : json(nullptr);
    req["special_tokens"] = json::array();
    for (auto& t : s.special_tokens) {
        req["special_tokens"].push_back({{"content", t.content},
                                         {"single_word", t.single_word},
                                         {"lstrip", t.lstrip},
                                         {"rstrip", t.rstrip},
                                         {"normalized", t.normalized}});
    }
    // The process id keeps test processes that share the fixtures directory from overwriting each
    // other's request.
    std::string req_path = kFixtures + "/request_" + std::to_string(::getpid()) + ".json";
    // error_handler_t::replace writes bytes that are not valid UTF-8 as U+FFFD instead of
    // throwing, so any text can be sent.
    std::ofstream(req_path) << req.dump(-1, ' ', false, json::error_handler_t::replace);
    std::string out = run("node " + std::string(QUORVEL_SOURCE_DIR) + "/scripts/oracle/tokenize.js " + req_path);
    // Removed before parsing, so a failed parse leaves no request file behind either.
    std::remove(req_path.c_str());
    std::vector<Encoding> encs;
    // Parsing without exceptions turns non-JSON output, such as a script crash, into a discarded
    // value that is reported as one failure.
    json doc = json::parse(out, nullptr, false);
    if (doc.is_discarded()) {
        ADD_FAILURE() << "the reference gave no JSON";
        return encs;
    }
    // Encodings are taken in the script's order, and expect_same pairs them with texts by index.
    for (auto& e : doc["encodings"]) {
        encs.push_back({e["ids"].get<std::vector<std::int64_t>>(), e["attention_mask"].get<std::vector<std::int64_t>>(),
                        e["type_ids"].get<std::vector<std::int64_t>>()});
    }
    return encs;
}

// Ids separated by spaces, with a trailing space, for failure messages only.
std::string show(const std::vector<std::int64_t>& v) {
    std::string s;
    for (auto x : v) s += std::to_string(x) + " ";
    return s;
}

// A size mismatch stops the comparison at once. Otherwise at most five differing texts are
// reported, so one systematic fault does not flood the log. Type ids are compared too but not
// printed.
void expect_same(const std::vector<std::string>& texts, const std::vector<Encoding>& got,
                 const std::vector<Encoding>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    int failures = 0;
    for (std::size_t i = 0; i < got.size() && failures < 5; ++i) {
        bool same = got[i].ids == want[i].ids && got[i].attention_mask == want[i].attention_mask &&
                    got[i].type_ids == want[i].type_ids;
        if (!same) {
            ++failures;
            ADD_FAILURE() << what << ": text " << i << " \"" << texts[i] << "\"\n  ours: " << show(got[i].ids)
                          << "\n  reference: " << show(want[i].ids) << "\n  mask ours: " << show(got[i].attention_mask)
                          << "\n  mask reference: " << show(want[i].attention_mask);
        }
    }
}

// Texts that reach the corners of the components.
const std::vector<std::string> kEdgeTexts = {
    "",
    "これはテストです。",
    "Hello, World! This is a TEST of the tokenizer.",
    "日本語とEnglishが混ざった文章です。Version 2.0.1 (beta) を参照。",
    // Emoji: modifiers, a ZWJ family, a flag.
    "絵文字😀👍🏽と👨‍👩‍👧‍👦の家族🇯🇵🇺🇸",
    // Half-width kana with voiced marks. The reference normalises per
    // grapheme cluster: "ｶﾞ" is one six-byte cluster, so it is mapped
    // character by character (to カ and a combining mark) where SentencePiece
    // itself would give ガ. We follow the reference.
    "ﾊﾝｶｸｶﾀｶﾅ ｶﾞｷﾞｸﾞ ﾊﾟﾋﾟ ｳﾞｧｲｵﾘﾝ",
    "  leading and   multiple    spaces\t\ttabs\nnewline\r\n crlf  ",
    "　全角スペース　と全角英数ＡＢＣ１２３、記号！？",
    "Café naïve résumé Ångström ÉCOLE",
    "ｱｲｳ①②③㍻㌔㈱ ﬁ ﬂ",
    "中文字符和汉字测试",
    "e\u0301 combining a\u0308 o\u0302\u0323",
    "\x01\x02abc\x7f\u200b zero\u200dwidth\uFEFF bom",
    "<s> literal special </s> and <mask> tokens<mask>  <mask>",
    "[CLS] [SEP] [MASK]x [UNK] [unk]",
    std::string(150, 'a'),
    "İstanbul ΣΑΣ ǅ ß",
    "1234567890 ٣٤٥ ⅷ",
    "don't it's we'll I'M",
    "ｶﾞ",
    "\u0301\u0301 leading marks",
    "tab\there",
};

// Builds the comparison corpus: the edge texts, every 12th Japanese line, every 40th English line,
// and mixed pairs. With 4000 or more Japanese lines, i runs 0, 97, …, 3977, giving 42 mixed texts.
// The last text joins the first 60 Japanese lines with no separator, to make one long input.
std::vector<std::string> table_texts() {
    std::vector<std::string> texts = kEdgeTexts;
    std::string ja_long;
    auto ja = read_lines(kFixtures + "/ja_lines.txt");
    auto en = read_lines(kFixtures + "/en_lines.txt");
    for (std::size_t i = 0; i < ja.size(); i += 12) texts.push_back(ja[i]);
    for (std::size_t i = 0; i < en.size(); i += 40) texts.push_back(en[i]);
    for (std::size_t i = 0; i + 1 < ja.size() && i < 4000; i += 97) texts.push_back(ja[i] + " " + en[i % en.size()]);
    for (std::size_t i = 0; i < 60 && i < ja.size(); ++i) ja_long += ja[i];
    texts.push_back(ja_long);
    return texts;
}

class TokenizerTest : public ::testing::Test {
protected:
    // Runs once before the suite's first test. run() flags a non-zero exit, but the tests still go
    // on and fail on missing fixtures.
    static void SetUpTestSuite() {
        run("/usr/bin/python3 " + std::string(QUORVEL_SOURCE_DIR) + "/scripts/fixtures/make_tokenizer_fixtures.py " +
            kFixtures);
    }
};

// Every reference comparison loops over all five definitions.
const char* kDefinitions[] = {"ja_unigram.json", "ja_unigram_old.json", "bert.json", "wordpiece_seq.json",
                              "bpe_bytelevel.json"};

// Empty Settings: no truncation, no padding, no added tokens, and the reference is asked without
// batch mode.
TEST_F(TokenizerTest, MatchesReferenceOnRealAndEdgeTexts) {
    std::vector<std::string> texts = table_texts();
    for (const char* name : kDefinitions) {
        Tokenizer tok = load(name);
        auto got = tok.encode_batch(texts);
        ASSERT_TRUE(got.ok()) << got.error();
        expect_same(texts, *got, reference(name, texts, {}), name);
    }
}

TEST_F(TokenizerTest, TruncatesAndPadsLikeReference) {
    std::vector<std::string> texts = kEdgeTexts;
    // 3000 x's plus a run of spaces exceed every limit below, so this text is always cut.
    texts.push_back(std::string(3000, 'x') + " " + std::string(100, ' ') + "長い文章が続きます。");
    for (const char* name : kDefinitions) {
        // 512 leaves most edge texts whole, while 8 and 3 cut nearly all of them. Independently of
        // the reference, no encoding may exceed the limit even after padding.
        for (std::size_t limit : {std::size_t(512), std::size_t(8), std::size_t(3)}) {
            Settings s;
            s.truncation = limit;
            s.padding = true;
            // Paired with the text "<pad>" in both load() and the request.
            s.pad_id = 1;
            Tokenizer tok = load(name, s);
            auto got = tok.encode_batch(texts);
            ASSERT_TRUE(got.ok()) << got.error();
            expect_same(texts, *got, reference(name, texts, s), std::string(name) + " limit " + std::to_string(limit));
            for (auto& e : *got) EXPECT_LE(e.ids.size(), limit);
        }
    }
}

TEST_F(TokenizerTest, AddedSpecialTokensFollowTheirFlags) {
    std::vector<std::string> texts = {
        "alpha <tag> beta<tag>gamma  <tag>  delta",
        "<left>  after and before  <right>  end",
        "word<word>word <word> x<word> <word>",
        "ＮＯＲＭ and NORM and norm",
        "<s><mask></s>",
        "<tag><tag><left><right>",
    };
    Settings s;
    s.special_tokens = {{"<tag>", false, false, false, false},
                        {"<left>", false, true, false, false},
                        {"<right>", false, false, true, false},
                        {"<word>", true, false, false, false},
                        {"NORM", false, false, false, true},
                        {"<mask>", false, true, false, false}};
    for (const char* name : kDefinitions) {
        Tokenizer tok = load(name, s);
        auto got = tok.encode_batch(texts);
        ASSERT_TRUE(got.ok()) << got.error();
        expect_same(texts, *got, reference(name, texts, s), name);
    }
}

// The reference's per-cluster normalisation (see the kana line of kEdgeTexts):
// SentencePiece's own encoder turns "ｶﾞ" into the piece of "ガ"; the reference,
// and so this reader, gives "カ" followed by the unknown combining mark.
TEST_F(TokenizerTest, HalfWidthVoicedKanaKeepsTheReferenceQuirk) {
    Tokenizer tok = load("ja_unigram.json");
    // Checks that the half-width form equals the decomposed カ followed by U+3099 and differs from
    // the precomposed ガ.
    auto half = tok.encode("ｶﾞ"), decomposed = tok.encode("カ\u3099"), full = tok.encode("ガ");
    ASSERT_TRUE(half.ok() && decomposed.ok() && full.ok());
    EXPECT_EQ(half->ids, decomposed->ids);
    EXPECT_NE(half->ids, full->ids);
}

TEST_F(TokenizerTest, InvalidUtf8IsReadAsReplacementCharacters) {
    Tokenizer tok = load("ja_unigram.json");
    // \xFF is invalid, \xC3 is a lead byte cut short by the space, and \xE6\x97 is a three-byte
    // sequence cut short at the end. The expected text shows each broken sequence becoming one
    // U+FFFD: three in all, not four.
    auto bad = tok.encode("abc\xFF\xC3 日本\xE6\x97");
    auto good = tok.encode("abc\uFFFD\uFFFD 日本\uFFFD");
    ASSERT_TRUE(bad.ok() && good.ok());
    EXPECT_EQ(bad->ids, good->ids);
}

TEST_F(TokenizerTest, EncodesFromSeveralThreadsAtOnce) {
    Settings s;
    s.truncation = 64;
    s.padding = true;
    // Padding with truncation 64 gives every encoding the same shape, so whole-vector comparisons
    // are meaningful.
    Tokenizer tok = load("ja_unigram.json", s);
    std::vector<std::string> texts = table_texts();
    // Capped at 400 texts so that 4 threads × 5 rounds stay quick.
    texts.resize(std::min<std::size_t>(texts.size(), 400));
    auto want = tok.encode_batch(texts);
    ASSERT_TRUE(want.ok());
    std::vector<std::thread> threads;
    std::vector<int> same(4, 0);
    for (int t = 0; t < 4; ++t) {
        // All threads share one Tokenizer. Each thread writes only its own slot of same, and the
        // slots are read only after every join.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                auto got = tok.encode_batch(texts);
                // Only text 7 and the last text are compared, against the single-threaded result
                // computed before the threads started.
                same[t] += got.ok() && got->size() == want->size() && (*got)[7].ids == (*want)[7].ids &&
                           (*got).back().ids == (*want).back().ids;
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(same[t], 5);
}

TEST_F(TokenizerTest, HugeTextIsCutToTheLimit) {
    Settings s;
    s.truncation = 512;
    Tokenizer tok = load("ja_unigram.json", s);
    std::string huge;
    while (huge.size() < 300000) huge += "日本語の長い文章とEnglish words. ";
    auto e = tok.encode(huge);
    ASSERT_TRUE(e.ok()) << e.error();
    // The cut length must be exactly the limit, with the fixture's fixed first and last ids still
    // at the ends.
    EXPECT_EQ(e->ids.size(), 512u);
    EXPECT_EQ(e->ids.front(), 0);
    EXPECT_EQ(e->ids.back(), 2);
}

TEST_F(TokenizerTest, BadDefinitionsFailWithTheFileAndTheCause) {
    json base = json::parse(read_file(kFixtures + "/bert.json"));
    struct Case {
        std::string what;
        std::string text;
        std::string expected;
    };
    // Each case edits a fresh copy of bert.json at one JSON pointer, so the cases do not affect
    // each other.
    auto with = [&](const char* pointer, json value) {
        json j = base;
        j[json::json_pointer(pointer)] = std::move(value);
        return j.dump();
    };
    std::vector<Case> cases = {
        {"not JSON", "{\"model\": ", "Failed to load tokenizer my/tokenizer.json: "},
        {"not an object", "[1, 2]", "Failed to load tokenizer my/tokenizer.json: the document is not a JSON object"},
        {"no model", "{}", "it has no model"},
        {"unknown normalizer", with("/normalizer/type", "Fancy"), "unknown normalizer type \"Fancy\""},
        {"unknown pre-tokenizer", with("/pre_tokenizer/type", "UnicodeScripts"),
         "unknown pre_tokenizer type \"UnicodeScripts\""},
        {"unknown model", with("/model/type", "Magic"), "unknown model type \"Magic\""},
        {"unknown post-processor", with("/post_processor/type", "Other"), "unknown post_processor type \"Other\""},
        {"wrong type", with("/normalizer/lowercase", "yes"), "\"lowercase\" of normalizer must be true or false"},
        {"vocab not an object", with("/model/vocab", 3), "\"vocab\" of model must be an object"},
        {"bad id", with("/model/vocab/[UNK]", -1), "must be a non-negative integer"},
        {"added token without content", with("/added_tokens/0/content", 5), "\"content\" of added_tokens[0]"},
        {"bad regex", with("/pre_tokenizer", json{{"type", "Split"}, {"pattern", {{"Regex", "(unclosed"}}}, {"behavior", "Isolated"}}),
         "invalid regex"},
        {"template with undefined token", with("/post_processor/single/0/SpecialToken/id", "[NOPE]"), "[NOPE]"},
        {"bad charsmap", with("/normalizer", json{{"type", "Precompiled"}, {"precompiled_charsmap", "AAAA"}}),
         "charsmap of normalizer"},
    };
    for (auto& c : cases) {
        // The path is only the name used in messages; nothing is read from it. Each error must
        // contain both that name and the case's fragment.
        auto t = load_tokenizer(c.text, "my/tokenizer.json");
        ASSERT_FALSE(t.ok()) << c.what;
        EXPECT_NE(t.error().find("my/tokenizer.json"), std::string::npos) << c.what << ": " << t.error();
        EXPECT_NE(t.error().find(c.expected), std::string::npos) << c.what << ": " << t.error();
    }
}

TEST_F(TokenizerTest, MissingUnknownTokenFailsTheText) {
    json j = json::parse(read_file(kFixtures + "/bert.json"));
    // The unknown token is absent from the vocabulary, but loading still succeeds; the failure
    // only appears when an encoding needs it.
    j["model"]["unk_token"] = "[NOT-THERE]";
    auto t = load_tokenizer(j.dump(), "bert.json");
    ASSERT_TRUE(t.ok()) << t.error();
    // The emoji needs the unknown token, and the whole batch fails even though "known" alone would
    // encode.
    auto e = t->encode_batch({"known", "\xF0\x9F\x98\x80"});
    ASSERT_FALSE(e.ok());
    EXPECT_NE(e.error().find("[NOT-THERE]"), std::string::npos) << e.error();
}

}  // namespace
}  // namespace quorvel
