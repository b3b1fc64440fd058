/*
 * Checks the tokenizer reader against a reference encoder run as a separate node process, and adds
 * direct checks of quirks, limits, threads and error messages. SetUpTestSuite first runs a Python
 * script that writes the fixture definitions into kFixtures. Each test builds Requests, each a
 * definition file name, texts and Settings, and some tests first write patched definitions into
 * the same directory. check_against_reference sends every request to the reference in one JSON
 * file, loads each definition here with load, encodes the same batch and compares ids, attention
 * masks and type ids with expect_same. Both sides find a definition only by its file name under
 * kFixtures, so a patched file must be written before the reference runs.
 */
#include "quorvel/tokenizer.h"
#include "tokenizer/tokenizer_testing.h"

#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/scratch_dir.h"

namespace quorvel {
namespace {

using nlohmann::json;
using testing::read_file;

// Fixtures live in the build tree. The reference and load both read definitions by path under this
// directory, and every generated or patched definition is written here.
const std::string kFixtures = std::string(QUORVEL_BINARY_DIR) + "/fixtures/tokenizer";

// A file that cannot be opened gives an empty vector and no failure, so the sampling loops that
// use it just add nothing. getline drops the newline of each line.
std::vector<std::string> read_lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Collects the command's whole standard output in 64 KiB reads. A nonzero exit status records a
// test failure naming the command, but the output is still returned. If popen fails, the result is
// an empty string, which reference then reports as no JSON.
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

// One set of options applied in two places: load applies it to this reader, and reference copies
// it into the request. Default values mean the definition exactly as loaded.
struct Settings {
    std::vector<AddedTokenSpec> special_tokens;
    std::size_t truncation = 0;  // 0: none
    bool padding = false;
    std::int64_t pad_id = 0;
    // load never reads this flag. It only travels in the reference request.
    bool file_settings = false;  // the reference keeps the definition's own truncation and padding
};

// Order matters here: special tokens are added first, then truncation, then padding. A zero
// truncation or false padding leaves the loaded definition's own behaviour in place.
Tokenizer load(const std::string& name, const Settings& s = {}) {
    std::string path = kFixtures + "/" + name;
    auto t = load_tokenizer(read_file(path), path);
    EXPECT_TRUE(t.ok()) << t.error();
    Tokenizer tok = std::move(t).value();
    if (!s.special_tokens.empty()) tok.add_special_tokens(s.special_tokens);
    if (s.truncation) tok.set_truncation(s.truncation);
    if (s.padding) tok.set_padding(s.pad_id);
    return tok;
}

// Declared ahead because check_against_reference uses them before their definitions below.
std::string show(const std::vector<std::int64_t>& v);
void expect_same(const std::vector<std::string>& texts, const std::vector<Encoding>& got,
                 const std::vector<Encoding>& want, const std::string& what);

// One batch for the reference: a file name relative to kFixtures, the texts, and the options.
// Results come back in the same order as the requests.
struct Request {
    std::string name;
    std::vector<std::string> texts;
    Settings settings;
};

// The reference implementation's encodings, one batch per request.
std::vector<std::vector<Encoding>> reference(const std::vector<Request>& requests) {
    // Every request goes into a single JSON array, so one reference run serves all of them.
    json reqs = json::array();
    for (auto& r : requests) {
        const Settings& s = r.settings;
        json req;
        req["tokenizer"] = kFixtures + "/" + r.name;
        req["texts"] = r.texts;
        // A null limit tells the reference not to truncate, matching truncation 0 on this side.
        req["truncation"] = s.truncation ? json(s.truncation) : json(nullptr);
        // The pad token text is always "<pad>" in the request, whatever pad_id is. Only the id
        // reaches this reader through load.
        req["padding"] = s.padding ? json{{"id", s.pad_id}, {"token", "<pad>"}} : json(nullptr);
        req["file_settings"] = s.file_settings;
        req["special_tokens"] = json::array();
        for (auto& t : s.special_tokens) {
            req["special_tokens"].push_back({{"content", t.content},
                                             {"single_word", t.single_word},
                                             {"lstrip", t.lstrip},
                                             {"rstrip", t.rstrip},
                                             {"normalized", t.normalized}});
        }
        reqs.push_back(std::move(req));
    }
    // The process id in the name keeps concurrent test processes that share kFixtures from
    // overwriting each other's request file.
    std::string req_path = kFixtures + "/request_" + std::to_string(::getpid()) + ".json";
    // Compact output with non-ASCII kept as UTF-8. The replace handler writes invalid UTF-8 in a
    // text as a replacement character instead of throwing.
    std::ofstream(req_path) << reqs.dump(-1, ' ', false, json::error_handler_t::replace);
    std::string out = run("node " + std::string(QUORVEL_SOURCE_DIR) + "/scripts/oracle/tokenize.js " + req_path);
    // The request file is removed after the run whether or not the reference succeeded.
    std::remove(req_path.c_str());
    std::vector<std::vector<Encoding>> results;
    // With exceptions off, malformed output yields a discarded value instead of throwing, which
    // the next check reports.
    json doc = json::parse(out, nullptr, false);
    // Returning an empty result also makes the caller's size assertion fail, so the test stops
    // there.
    if (doc.is_discarded() || !doc.is_array()) {
        ADD_FAILURE() << "the reference gave no JSON";
        return results;
    }
    for (auto& r : doc) {
        std::vector<Encoding> encs;
        // Each reference encoding gives three integer arrays in the order ids, attention_mask,
        // type_ids, matching the order of Encoding's initializer.
        for (auto& e : r["encodings"]) {
            encs.push_back({e["ids"].get<std::vector<std::int64_t>>(),
                            e["attention_mask"].get<std::vector<std::int64_t>>(),
                            e["type_ids"].get<std::vector<std::int64_t>>()});
        }
        results.push_back(std::move(encs));
    }
    return results;
}

// Encodes every request with our reader and compares with the reference.
void check_against_reference(const std::vector<Request>& requests) {
    // want and requests are parallel. The assertion stops the test if the reference returned a
    // different number of batches.
    auto want = reference(requests);
    ASSERT_EQ(want.size(), requests.size());
    for (std::size_t k = 0; k < requests.size(); ++k) {
        const Request& r = requests[k];
        // The definition is reloaded for every request, so special tokens or limits set for one
        // request cannot carry into the next.
        Tokenizer tok = load(r.name, r.settings);
        auto got = tok.encode_batch(r.texts);
        ASSERT_TRUE(got.ok()) << got.error();
        // Label for failure messages, for example "bert.json limit 8", or just the name when there
        // is no limit.
        std::string what = r.name + (r.settings.truncation ? " limit " + std::to_string(r.settings.truncation) : "");
        expect_same(r.texts, *got, want[k], what);
        if (r.settings.truncation) {
            // A check beyond the reference: no encoding here may be longer than the limit.
            for (auto& e : *got) EXPECT_LE(e.ids.size(), r.settings.truncation);
        }
    }
}

// Joins ids with a trailing space, for example {5, 7} becomes "5 7 ".
std::string show(const std::vector<std::int64_t>& v) {
    std::string s;
    for (auto x : v) s += std::to_string(x) + " ";
    return s;
}

void expect_same(const std::vector<std::string>& texts, const std::vector<Encoding>& got,
                 const std::vector<Encoding>& want, const std::string& what) {
    // This ASSERT returns only from expect_same. The calling test goes on with its next request.
    ASSERT_EQ(got.size(), want.size()) << what;
    int failures = 0;
    // At most five mismatching texts are reported per batch. The loop stops after the fifth.
    for (std::size_t i = 0; i < got.size() && failures < 5; ++i) {
        // type_ids take part in the comparison but are not printed in the message.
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
    "\x01\x02" "abc\x7f" "\u200b zero\u200dwidth\uFEFF bom",
    "<s> literal special </s> and <mask> tokens<mask>  <mask>",
    "[CLS] [SEP] [MASK]x [UNK] [unk]",
    std::string(150, 'a'),
    "İstanbul ΣΑΣ ǅ ß",
    "1234567890 ٣٤٥ ⅷ",
    "don't it's we'll I'M",
    "ｶﾞ",
    "\u0301\u0301 leading marks",
    "tab\there",
    // Characters newer than the reference's Unicode 8.0 and 9.0 tables
    // (punctuation, marks, format characters, decompositions).
    "x\u061Dy x\u2E4Fy a\u0AFAb a\u08D4b a\u0903b a\u0488b \u32FF \U0001F16C \U0001F23B a\u0890b",
    // Grapheme clusters of Unicode 17.0: a mark new in it, a mark after a
    // character the character map replaces, an Indic conjunct.
    "A\u0328\u1ACF \uFE8A\u0616\U00010EFC \u0915\u094D\u0958\u0301",
};

// Builds the edge texts plus samples of the real lines: every 12th Japanese line, every 40th
// English line, Japanese/English pairs every 97th index below 4000, and one long text of the first
// 60 Japanese lines joined without separators. For example, 1000 Japanese lines give 84 single
// samples (indexes 0 to 996) and 11 pairs (indexes 0 to 970).
std::vector<std::string> table_texts() {
    std::vector<std::string> texts = kEdgeTexts;
    std::string ja_long;
    auto ja = read_lines(kFixtures + "/ja_lines.txt");
    auto en = read_lines(kFixtures + "/en_lines.txt");
    for (std::size_t i = 0; i < ja.size(); i += 12) texts.push_back(ja[i]);
    for (std::size_t i = 0; i < en.size(); i += 40) texts.push_back(en[i]);
    // Writing the bound as i + 1 < size keeps the unsigned comparison from wrapping when the
    // Japanese file is empty. The English index wraps with the modulo.
    for (std::size_t i = 0; i + 1 < ja.size() && i < 4000; i += 97) texts.push_back(ja[i] + " " + en[i % en.size()]);
    for (std::size_t i = 0; i < 60 && i < ja.size(); ++i) ja_long += ja[i];
    texts.push_back(ja_long);
    return texts;
}

// SetUpTestSuite runs once before the suite's first test and generates every base fixture into
// kFixtures. A nonzero exit of the script is recorded through run's expectation.
class TokenizerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        run("/usr/bin/python3 " + std::string(QUORVEL_SOURCE_DIR) + "/scripts/fixtures/make_tokenizer_fixtures.py " +
            kFixtures);
    }
};

// The five base definitions that most tests run through, each loaded under this exact file name.
const char* kDefinitions[] = {"ja_unigram.json", "ja_unigram_old.json", "bert.json", "wordpiece_seq.json",
                              "bpe_bytelevel.json"};

// Every definition encodes the same text table with default Settings.
TEST_F(TokenizerTest, MatchesReferenceOnRealAndEdgeTexts) {
    std::vector<std::string> texts = table_texts();
    std::vector<Request> requests;
    for (const char* name : kDefinitions) requests.push_back({name, texts, {}});
    check_against_reference(requests);
}

// 5 definitions times 3 limits give 15 requests, all padded with id 1. Only the 512 limit gets the
// extra huge text.
TEST_F(TokenizerTest, TruncatesAndPadsLikeReference) {
    std::vector<std::string> texts = kEdgeTexts;
    // A 3000-character run, 100 spaces and then Japanese. With any of these limits the tail past
    // the limit is cut.
    texts.push_back(std::string(3000, 'x') + " " + std::string(100, ' ') + "長い文章が続きます。");
    // About 100,000 characters of real text, spaces and all.
    std::string huge;
    auto ja = read_lines(kFixtures + "/ja_lines.txt");
    // Japanese lines are added until the text reaches 300,000 bytes. Lines at i % 7 == 0,
    // including the first, are followed by three spaces and a newline, and the others by one
    // space.
    for (std::size_t i = 0; huge.size() < 300000 && i < ja.size(); ++i) huge += ja[i] + (i % 7 ? " " : "   \n");
    std::vector<std::string> with_huge = texts;
    with_huge.push_back(huge);
    std::vector<Request> requests;
    for (const char* name : kDefinitions) {
        // Limits of 8 and 3 leave room for very few tokens beside any special tokens.
        for (std::size_t limit : {std::size_t(512), std::size_t(8), std::size_t(3)}) {
            Settings s;
            s.truncation = limit;
            s.padding = true;
            s.pad_id = 1;
            requests.push_back({name, limit == 512 ? with_huge : texts, s});
        }
    }
    check_against_reference(requests);
}

// Variants of the fixtures reach the other components and options.
TEST_F(TokenizerTest, VariantsMatchReference) {
    // A named variant: the base definition, the suffix of the written file, and a patch.
    struct Variant {
        const char* base;
        const char* name;
        json patch;  // merged into the definition (RFC 7396)
    };
    // Builds one Split pre-tokenizer entry from a pattern object, a behavior name and the invert
    // flag.
    auto split = [](json pattern, const char* behavior, bool invert) {
        return json{{"type", "Split"}, {"pattern", pattern}, {"behavior", behavior}, {"invert", invert}};
    };
    // Under merge-patch rules, nested objects merge key by key and a null removes the key. For
    // example, "split": nullptr drops that key from the base pre-tokenizer.
    const std::vector<Variant> variants = {
        {"ja_unigram.json", "metaspace_first_nosplit",
         {{"pre_tokenizer", {{"prepend_scheme", "first"}, {"split", false}}}}},
        {"ja_unigram.json", "metaspace_never", {{"pre_tokenizer", {{"prepend_scheme", "never"}}}}},
        {"ja_unigram.json", "metaspace_old_no_prefix",
         {{"pre_tokenizer", {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"add_prefix_space", false},
                             {"prepend_scheme", "never"}, {"split", nullptr}, {"str_rep", "\u2581"}}}}},
        {"ja_unigram.json", "nmt_nfkc_strip",
         {{"normalizer",
           {{"type", "Sequence"},
            {"normalizers",
             {{{"type", "Nmt"}},
              {{"type", "NFKC"}},
              {{"type", "Replace"}, {"pattern", {{"String", "``"}}}, {"content", "\""}},
              {{"type", "Strip"}, {"strip_left", false}, {"strip_right", true}},
              {{"type", "Prepend"}, {"prepend", "_"}}}}}}}},
        {"ja_unigram.json", "file_truncation_left_padding",
         {{"truncation", {{"direction", "Left"}, {"max_length", 6}, {"strategy", "LongestFirst"}, {"stride", 0}}},
          {"padding",
           {{"strategy", {{"Fixed", 12}}},
            {"direction", "Left"},
            {"pad_to_multiple_of", 8},
            {"pad_id", 1},
            {"pad_type_id", 0},
            {"pad_token", "<pad>"}}}}},
        {"bert.json", "bert_cased_no_chinese",
         {{"normalizer", {{"lowercase", false}, {"handle_chinese_chars", false}, {"strip_accents", false}}}}},
        {"bert.json", "bert_clean_off_strip_on",
         {{"normalizer", {{"clean_text", false}, {"strip_accents", true}, {"lowercase", false}}}}},
        {"bert.json", "whitespace_punctuation",
         {{"pre_tokenizer",
           {{"type", "Sequence"},
            {"pretokenizers",
             {{{"type", "Whitespace"}},
              {{"type", "Punctuation"}, {"behavior", "MergedWithPrevious"}},
              {{"type", "Digits"}, {"individual_digits", false}},
              {{"type", "CharDelimiterSplit"}, {"delimiter", "e"}}}}}}}},
        {"bert.json", "split_behaviours",
         {{"pre_tokenizer",
           {{"type", "Sequence"},
            {"pretokenizers",
             {split({{"Regex", "\\s+"}}, "Removed", false), split({{"String", "s"}}, "MergedWithNext", false),
              split({{"Regex", "[aeiou]+"}}, "Contiguous", false), split({{"Regex", "\\p{P}"}}, "MergedWithPrevious", false),
              split({{"Regex", "[0-9]"}}, "Isolated", true), split({{"Regex", "x*"}}, "Isolated", false)}}}}}},
        {"bert.json", "roberta_processing",
         {{"post_processor", {{"type", "RobertaProcessing"}, {"sep", {"[SEP]", 3}}, {"cls", {"[CLS]", 2}},
                              {"trim_offsets", true}, {"add_prefix_space", true}}}}},
        {"bpe_bytelevel.json", "bytelevel_no_prefix_no_regex",
         {{"pre_tokenizer", {{"add_prefix_space", false}, {"use_regex", false}}}, {"normalizer", nullptr}}},
        {"bpe_bytelevel.json", "bytelevel_ignore_merges", {{"model", {{"ignore_merges", true}}}}},
        // Without the byte-level mapping most characters are unknown to the
        // vocabulary: unknown runs fused or not.
        {"bpe_bytelevel.json", "bpe_unknown_fused",
         {{"normalizer", nullptr}, {"pre_tokenizer", {{"type", "Whitespace"}, {"add_prefix_space", nullptr},
                                                      {"trim_offsets", nullptr}, {"use_regex", nullptr}}},
          {"model", {{"unk_token", "<unk>"}, {"fuse_unk", true}}}}},
        {"bpe_bytelevel.json", "bpe_unknown_apart",
         {{"normalizer", nullptr}, {"pre_tokenizer", {{"type", "WhitespaceSplit"}, {"add_prefix_space", nullptr},
                                                      {"trim_offsets", nullptr}, {"use_regex", nullptr}}},
          {"model", {{"unk_token", "<unk>"}, {"fuse_unk", false}, {"byte_fallback", true}}}}},
        {"bert.json", "wordpiece_short_words", {{"model", {{"max_input_chars_per_word", 5}}}}},
        {"bert.json", "wordpiece_long_words", {{"model", {{"max_input_chars_per_word", 1000000}}}}},
        {"bert.json", "wordlevel",
         {{"model", {{"type", "WordLevel"}, {"continuing_subword_prefix", nullptr}, {"max_input_chars_per_word", nullptr}}}}},
    };
    // Edge texts plus every 20th of the first 2000 Japanese lines, at most 100 more.
    std::vector<std::string> texts = kEdgeTexts;
    auto ja = read_lines(kFixtures + "/ja_lines.txt");
    for (std::size_t i = 0; i < ja.size() && i < 2000; i += 20) texts.push_back(ja[i]);
    std::vector<Request> requests;
    for (const Variant& v : variants) {
        // Each variant is written as variant_<name>.json into kFixtures so that both the reference
        // and load can find it by name.
        json j = json::parse(read_file(kFixtures + "/" + v.base));
        j.merge_patch(v.patch);
        std::string name = std::string("variant_") + v.name + ".json";
        std::ofstream(kFixtures + "/" + name) << j.dump();
        Settings s;
        // Lets the reference keep a definition's own truncation and padding, which the
        // left-truncation and left-padding variant relies on.
        s.file_settings = true;
        requests.push_back({name, texts, s});
    }
    // Byte fallback: the vocabularies get the 256 byte pieces "<0x00>".."<0xFF>".
    {
        // Reads variant_bpe_unknown_apart.json, which the loop above has just written, so this
        // block must come after that loop.
        json uni = json::parse(read_file(kFixtures + "/ja_unigram.json"));
        json bpe = json::parse(read_file(kFixtures + "/variant_bpe_unknown_apart.json"));
        for (int b = 0; b < 256; ++b) {
            // Two uppercase hex digits, for example byte 10 gives "<0x0A>".
            std::string piece = fmt::format("<0x{:02X}>", b);
            // The unigram vocab is a list of [piece, score] pairs. The byte pieces are appended
            // after the existing entries, each with score -20.0.
            uni["model"]["vocab"].push_back(json::array({piece, -20.0}));
            // The BPE vocab is a piece-to-id object. In C++17 the right side of = is evaluated
            // first, so each new id is the entry count before the insertion.
            bpe["model"]["vocab"][piece] = bpe["model"]["vocab"].size();
        }
        // Only the unigram copy is switched here. The BPE copy takes byte_fallback true from the
        // patch of its base variant.
        uni["model"]["byte_fallback"] = true;
        std::ofstream(kFixtures + "/variant_unigram_byte_fallback.json") << uni.dump();
        std::ofstream(kFixtures + "/variant_bpe_byte_fallback.json") << bpe.dump();
        requests.push_back({"variant_unigram_byte_fallback.json", texts, {}});
        requests.push_back({"variant_bpe_byte_fallback.json", texts, {}});
    }
    check_against_reference(requests);

    // The older form without prepend_scheme, which the reference refuses:
    // add_prefix_space false means no prefix.
    json old = json::parse(read_file(kFixtures + "/ja_unigram.json"));
    // A Metaspace in the older form, with no prepend_scheme. It is only checked on this side,
    // against the variant the reference did accept.
    old["pre_tokenizer"] = {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"add_prefix_space", false}};
    auto plain = load_tokenizer(old.dump(), "old.json");
    ASSERT_TRUE(plain.ok()) << plain.error();
    Tokenizer never = load("variant_metaspace_old_no_prefix.json");
    // The old form must encode every edge text exactly like the variant with prepend_scheme
    // "never".
    for (const std::string& t : kEdgeTexts) EXPECT_EQ(encode_text(*plain, t)->ids, encode_text(never, t)->ids) << t;
}

// Added tokens of the definition itself, one text repeated with other flags,
// on texts made of the tokens, their neighbours and whitespace.
TEST_F(TokenizerTest, DefinitionAddedTokensMatchReference) {
    // Builds one added-token entry for a definition's added_tokens list from its content and five
    // flags.
    auto token = [](const char* content, bool single_word, bool lstrip, bool rstrip, bool normalized, bool special) {
        return json{{"id", 0},           {"content", content}, {"single_word", single_word}, {"lstrip", lstrip},
                    {"rstrip", rstrip}, {"normalized", normalized}, {"special", special}};
    };
    // "<tag>" appears twice, with different flags and different special values, so duplicate
    // contents are covered too.
    const json extra = {token("<tag>", false, true, true, false, false), token("ＮＯＲＭ", false, false, false, true, false),
                        token("word", true, false, false, true, false),  token("wor", false, false, true, false, true),
                        token("テスト", true, true, false, false, false), token("ｶﾞ", false, false, false, true, false),
                        token("<tag>", false, false, false, true, true)};
    // The pieces mix the added tokens, near misses ("words", "wor", full-width against ASCII
    // "NORM"), whitespace, and the definitions' own special texts.
    const std::vector<std::string> parts = {"<tag>", "ＮＯＲＭ", "NORM", "norm", "word", "wor", "words", "テスト",
                                            "ｶﾞ",    "ガ",       " ",    "  ",   "\u3000", "a", "日本", "<s>",
                                            "</s>",  "<mask>",   "[CLS]", "_",   "\n",  "é", "1"};
    // A fixed seed makes the 600 texts the same on every run. Each text joins 0 to 15 pieces, so
    // empty texts occur as well.
    std::mt19937 rng(5);
    std::vector<std::string> texts;
    for (int i = 0; i < 600; ++i) {
        std::string t;
        int n = static_cast<int>(rng() % 16);
        for (int k = 0; k < n; ++k) t += parts[rng() % parts.size()];
        texts.push_back(t);
    }
    std::vector<Request> requests;
    for (const char* base : {"ja_unigram.json", "bert.json", "bpe_bytelevel.json"}) {
        json j = json::parse(read_file(kFixtures + "/" + base));
        // The extra tokens are appended after the definition's own added tokens.
        for (const json& t : extra) j["added_tokens"].push_back(t);
        std::string name = std::string("added_") + base;
        std::ofstream(kFixtures + "/" + name) << j.dump();
        requests.push_back({name, texts, {}});
    }
    check_against_reference(requests);
}

// The reference subtracts the special tokens from the limit without a floor
// and so stops truncating altogether when the limit is below their count;
// here the limit always holds, down to 0.
TEST_F(TokenizerTest, LimitBelowTheSpecialTokensStillHolds) {
    // For limits 1 and 0, both texts, the empty one included, must come out with exactly limit
    // entries: ids of 0 and a mask of all 1s, or three empty vectors at 0.
    for (std::size_t limit : {std::size_t(1), std::size_t(0)}) {
        Tokenizer tok = load("ja_unigram.json");
        tok.set_truncation(limit);
        // Padding is on, yet no pad id 1 is expected, because every kept entry is a real token.
        tok.set_padding(1);
        auto got = tok.encode_batch({"これはテストです", ""});
        ASSERT_TRUE(got.ok()) << got.error();
        for (auto& e : *got) {
            EXPECT_EQ(e.ids, std::vector<std::int64_t>(limit, 0));
            EXPECT_EQ(e.attention_mask, std::vector<std::int64_t>(limit, 1));
            EXPECT_EQ(e.type_ids.size(), limit);
        }
    }
}

// The same special tokens and flags are added to all five definitions. The entries cover each flag
// on its own, plus texts the definitions already know, given different flags.
TEST_F(TokenizerTest, AddedSpecialTokensFollowTheirFlags) {
    std::vector<std::string> texts = {
        "alpha <tag> beta<tag>gamma  <tag>  delta",
        "<left>  after and before  <right>  end",
        "word<word>word <word> x<word> <word>",
        "ＮＯＲＭ and NORM and norm",
        "<s><mask></s>",
        "<tag><tag><left><right>",
        "a <s>  b  [CLS]  c[CLS]",
    };
    Settings s;
    s.special_tokens = {{"<tag>", false, false, false, false},
                        {"<left>", false, true, false, false},
                        {"<right>", false, false, true, false},
                        {"<word>", true, false, false, false},
                        {"NORM", false, false, false, true},
                        {"<mask>", false, true, false, false},
                        // Known texts with other flags than the definition gives them.
                        {"<s>", false, false, true, false},
                        {"[CLS]", false, true, false, true}};
    std::vector<Request> requests;
    for (const char* name : kDefinitions) requests.push_back({name, texts, s});
    check_against_reference(requests);
}

// The reference's per-cluster normalisation (see the kana line of kEdgeTexts):
// SentencePiece's own encoder turns "ｶﾞ" into the piece of "ガ"; the reference,
// and so this reader, gives "カ" followed by the unknown combining mark.
TEST_F(TokenizerTest, HalfWidthVoicedKanaKeepsTheReferenceQuirk) {
    // Encodes three spellings: half-width with the half-width voiced mark, カ followed by the
    // combining voiced mark U+3099, and the precomposed ガ.
    Tokenizer tok = load("ja_unigram.json");
    auto half = encode_text(tok, "ｶﾞ"), decomposed = encode_text(tok, "カ\u3099"), full = encode_text(tok, "ガ");
    ASSERT_TRUE(half.ok() && decomposed.ok() && full.ok());
    EXPECT_EQ(half->ids, decomposed->ids);
    EXPECT_NE(half->ids, full->ids);
}

TEST_F(TokenizerTest, InvalidUtf8IsReadAsReplacementCharacters) {
    Tokenizer tok = load("ja_unigram.json");
    // \xFF is never valid, \xC3 lacks its continuation byte, and the trailing \xE6\x97 is a cut
    // three-byte sequence, which counts as a single replacement character, matching the three
    // U+FFFD in the good text.
    auto bad = encode_text(tok, "abc\xFF\xC3 日本\xE6\x97");
    auto good = encode_text(tok, "abc\uFFFD\uFFFD 日本\uFFFD");
    ASSERT_TRUE(bad.ok() && good.ok());
    EXPECT_EQ(bad->ids, good->ids);
}

// Four threads each run five batches on one shared tokenizer and compare ids with a
// single-threaded result. Each thread counts matches only in its own slot of same, so the counters
// are not shared.
TEST_F(TokenizerTest, EncodesFromSeveralThreadsAtOnce) {
    Settings s;
    s.truncation = 64;
    s.padding = true;
    std::vector<std::string> texts = table_texts();
    // At most 400 texts keep the 4 × 5 batches short.
    texts.resize(std::min<std::size_t>(texts.size(), 400));
    for (const char* name : {"ja_unigram.json", "bpe_bytelevel.json"}) {
        // Padding without a pad id uses the Settings default of 0.
        Tokenizer tok = load(name, s);
        auto want = tok.encode_batch(texts);
        ASSERT_TRUE(want.ok());
        std::vector<std::thread> threads;
        std::vector<int> same(4, 0);
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int round = 0; round < 5; ++round) {
                    auto got = tok.encode_batch(texts);
                    bool equal = got.ok() && got->size() == want->size();
                    for (std::size_t i = 0; equal && i < got->size(); ++i) equal = (*got)[i].ids == (*want)[i].ids;
                    same[t] += equal;
                }
            });
        }
        for (auto& th : threads) th.join();
        for (int t = 0; t < 4; ++t) EXPECT_EQ(same[t], 5) << name;
    }
}

// Both ends of the cut encoding are checked, as well as its length of 512, so a cut that dropped
// the trailing id would fail.
TEST_F(TokenizerTest, HugeTextIsCutToTheLimit) {
    Settings s;
    s.truncation = 512;
    Tokenizer tok = load("ja_unigram.json", s);
    std::string huge;
    while (huge.size() < 300000) huge += "日本語の長い文章とEnglish words. ";
    auto e = encode_text(tok, huge);
    ASSERT_TRUE(e.ok()) << e.error();
    EXPECT_EQ(e->ids.size(), 512u);
    EXPECT_EQ(e->ids.front(), 0);
    EXPECT_EQ(e->ids.back(), 2);

    // One word of 200,000 characters, with the word length check lifted.
    json j = json::parse(read_file(kFixtures + "/bert.json"));
    // Lifts the per-word length check so the 200,000-character word is not rejected by length.
    j["model"]["max_input_chars_per_word"] = 1000000;
    auto wp = load_tokenizer(j.dump(), "long_words.json");
    ASSERT_TRUE(wp.ok()) << wp.error();
    wp->set_truncation(512);
    auto w = encode_text(*wp, std::string(200000, 'q'));
    ASSERT_TRUE(w.ok()) << w.error();
    EXPECT_EQ(w->ids.size(), 512u);
}

// Each broken definition is loaded under the name "my/tokenizer.json". The error has to contain
// both that name and the case's expected fragment.
TEST_F(TokenizerTest, BadDefinitionsFailWithTheFileAndTheCause) {
    json base = json::parse(read_file(kFixtures + "/bert.json"));
    struct Case {
        std::string what;
        std::string text;
        std::string expected;
    };
    // Copies the base definition and sets one value at a JSON pointer. The non-const pointer
    // access creates missing keys, so "/decoder" works even where the base has none.
    auto with = [&](const char* pointer, json value) {
        json j = base;
        j[json::json_pointer(pointer)] = std::move(value);
        return j.dump();
    };
    json nested = {{"type", "Lowercase"}};
    // 200 Sequence levels wrapped around one Lowercase, which the loader must reject as nested too
    // deeply.
    for (int i = 0; i < 200; ++i) nested = {{"type", "Sequence"}, {"normalizers", {nested}}};
    std::vector<Case> cases = {
        {"endless nesting", with("/normalizer", nested), "nested too deeply"},
        {"not JSON", "{\"model\": ", "Failed to load tokenizer my/tokenizer.json: "},
        {"not an object", "[1, 2]", "Failed to load tokenizer my/tokenizer.json: the document is not a JSON object"},
        {"no model", "{}", "it has no model"},
        {"unknown normalizer", with("/normalizer/type", "Fancy"), "unknown normalizer type \"Fancy\""},
        {"unknown pre-tokenizer", with("/pre_tokenizer/type", "UnicodeScripts"),
         "unknown pre_tokenizer type \"UnicodeScripts\""},
        {"unknown model", with("/model/type", "Magic"), "unknown model type \"Magic\""},
        {"unknown post-processor", with("/post_processor/type", "Other"), "unknown post_processor type \"Other\""},
        {"unknown decoder", with("/decoder", json{{"type", "Telepathy"}}), "unknown decoder type \"Telepathy\""},
        {"wrong type", with("/normalizer/lowercase", "yes"), "\"lowercase\" of normalizer must be true or false"},
        {"vocab not an object", with("/model/vocab", 3), "\"vocab\" of model must be an object"},
        {"bad id", with("/model/vocab/[UNK]", -1), "the id of \"[UNK]\" in model must be a non-negative integer"},
        {"bad unigram entry",
         with("/model", json{{"type", "Unigram"}, {"unk_id", 0}, {"vocab", json::array({json::array({"a", 0.0}), json::array({"b", "x"}), json::array({"c", -1.0})})}}),
         "entry 1 of the vocab of model must be [piece, score]"},
        {"unigram entry of three", with("/model", json{{"type", "Unigram"}, {"vocab", json::array({json::array({"a", 0.0, 1})})}}),
         "entry 0 of the vocab of model"},
        {"unigram vocab not a list", with("/model", json{{"type", "Unigram"}, {"vocab", json::object({{"a", 1}})}}),
         "\"vocab\" of model must be a list"},
        {"added token without content", with("/added_tokens/0/content", 5), "\"content\" of added_tokens[0]"},
        {"bad regex", with("/pre_tokenizer", json{{"type", "Split"}, {"pattern", {{"Regex", "(unclosed"}}}, {"behavior", "Isolated"}}),
         "invalid regex"},
        {"template with undefined token", with("/post_processor/single/0/SpecialToken/id", "[NOPE]"), "[NOPE]"},
        {"bad charsmap", with("/normalizer", json{{"type", "Precompiled"}, {"precompiled_charsmap", "AAAA"}}),
         "charsmap of normalizer"},
    };
    // ASSERT_FALSE stops the whole test at the first case that loads.
    for (auto& c : cases) {
        auto t = load_tokenizer(c.text, "my/tokenizer.json");
        ASSERT_FALSE(t.ok()) << c.what;
        EXPECT_NE(t.error().find("my/tokenizer.json"), std::string::npos) << c.what << ": " << t.error();
        EXPECT_NE(t.error().find(c.expected), std::string::npos) << c.what << ": " << t.error();
    }
}

TEST_F(TokenizerTest, MissingUnknownTokenFailsTheText) {
    json j = json::parse(read_file(kFixtures + "/bert.json"));
    // The unknown token names a piece absent from the vocabulary, yet the definition still loads.
    // The failure shows up only when a text needs the unknown token.
    j["model"]["unk_token"] = "[NOT-THERE]";
    auto t = load_tokenizer(j.dump(), "bert.json");
    ASSERT_TRUE(t.ok()) << t.error();
    // The second text is a single four-byte character. The batch fails as a whole even though its
    // first text is fully known.
    auto e = t->encode_batch({"known", "\xF0\x9F\x98\x80"});
    ASSERT_FALSE(e.ok());
    EXPECT_NE(e.error().find("[NOT-THERE]"), std::string::npos) << e.error();
}

}  // namespace
}  // namespace quorvel
