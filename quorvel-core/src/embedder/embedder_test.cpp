/*
 * Tests for building embedders and embedding texts. They check vectors against a node reference
 * script, batch order, run bounds, prefixes, error texts for unreadable or unusable files,
 * companion settings, concurrent use, model caching and a busy worker pool. The fixture makes one
 * scratch folder per suite, and dir() generates each model variant into it on first use. Tests
 * that change files work on a fresh copy from copy_of. Reference jobs are collected first and sent
 * in one run_reference call, then compared in the same order.
 */
#include "quorvel/embedder.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <chrono>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "embedder/embedder_testing.h"
#include "embedder/run_bounds.h"
#include "testing/model_dir.h"
#include "testing/pool_held.h"
#include "testing/scratch_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// What the reference runtime (npm tokenizers + onnxruntime-node) computes.
struct Reference {
    // Token ids of each text as the reference tokenized them, padding included; the tests read
    // their lengths and last ids to check truncation and padding.
    std::vector<std::vector<std::int64_t>> ids;
    // One reference vector per text, in the order the texts were given.
    std::vector<Embedding> vectors;
};

// Reads the file whole as bytes; a file that cannot be opened yields an empty string, not an
// error.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncates and writes in binary mode, so the bytes land exactly as given, with no newline
// translation.
void write_text(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// One folder plus the texts to embed with it; batch is passed to the script as the batch size, 256
// unless a test sets it.
struct ReferenceJob {
    fs::path model_dir;
    std::vector<std::string> texts;
    std::size_t batch = 256;
};

// Runs every job in one node process (its start-up is the slow part).
std::vector<Reference> run_reference(const std::vector<ReferenceJob>& jobs, const fs::path& work_dir) {
    // The jobs go to the script through a file in work_dir, not on the command line, so the
    // command only carries two paths.
    json j = json::array();
    for (const auto& job : jobs) j.push_back({{"dir", job.model_dir.string()}, {"texts", job.texts}, {"batch", job.batch}});
    const fs::path jobs_file = work_dir / "oracle-jobs.json";
    write_text(jobs_file, j.dump());
    const std::string cmd = "node '" + std::string(QUORVEL_SOURCE_DIR) + "/scripts/oracle/embed_oracle.js' --jobs '" +
                            jobs_file.string() + "'";
    std::string out;
    // Reads the script's whole standard output in 64 KiB chunks; if popen itself fails, out stays
    // empty and the parse below reports no answer.
    if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[1 << 16];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        // pclose gives the exit status; a non-zero status records a failure, but whatever was
        // printed is still parsed.
        EXPECT_EQ(::pclose(p), 0) << cmd;
    }
    std::vector<Reference> refs(jobs.size());
    // Parsing without exceptions turns malformed output into a discarded value, which is not an
    // array and so takes the failure branch.
    json answer = json::parse(out, nullptr, false);
    if (!answer.is_array() || answer.size() != jobs.size()) {
        ADD_FAILURE() << "the reference gave no answer: " << cmd;
        // refs still has one empty entry per job, so callers that index refs[n] stay in bounds and
        // fail on their size checks instead.
        return refs;
    }
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        // Each answer entry must carry "ids" and "vectors"; get throws on a missing or mistyped
        // member, which fails the test.
        refs[i].ids = answer[i]["ids"].get<std::vector<std::vector<std::int64_t>>>();
        refs[i].vectors = answer[i]["vectors"].get<std::vector<Embedding>>();
    }
    return refs;
}

// Cosine over the common length, summed in double. Example: a=(1,0), b=(1,1) gives ab=1, aa=1,
// bb=2, so 1/sqrt(2) ≈ 0.707. A zero vector gives 0/0, NaN, which fails any EXPECT_GT.
double cosine(const Embedding& a, const Embedding& b) {
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        ab += double(a[i]) * b[i];
        aa += double(a[i]) * a[i];
        bb += double(b[i]) * b[i];
    }
    return ab / std::sqrt(aa * bb);
}

// Euclidean length in double; the tests expect about 1 for every embedding.
double norm(const Embedding& v) {
    double s = 0;
    for (float x : v) s += double(x) * x;
    return std::sqrt(s);
}

// Texts that cross the tokenizer's paths: ASCII words, capitals and accents,
// kana and kanji, unknown kanji, punctuation, an empty text, and a text far
// longer than the truncation limit.
std::vector<std::string> sample_texts() {
    // 300 copies of a nine-word sentence make thousands of words, far past the 512-token limit, so
    // this text is always truncated.
    std::string long_text;
    for (int i = 0; i < 300; ++i) long_text += "the quick brown fox jumps over the lazy dog. ";
    return {
        "Hello world, this is a test.",
        "日本語の文章です。東京は大きい都市です。",
        "",
        "カタカナとひらがなの混ざった文",
        "Café MENU: 42 items (fast) & more!",
        "鬱蘊鑿 unknown kanji",
        long_text,
        "query: what does the model do?",
        "  spaces\tand\nnewlines  ",
        "ＡＢＣ全角",
    };
}

class EmbedderTest : public ::testing::Test {
protected:
    // The scratch folder lives for the whole suite behind a raw pointer and is deleted in
    // TearDownTestSuite; dir() must not run before SetUpTestSuite.
    static void SetUpTestSuite() { root_ = new testing::ScratchDir(); }
    static void TearDownTestSuite() { delete root_; }

    // The folder of a model variant, written on first use.
    static fs::path dir(const std::string& name) {
        // Variant name to generator flags; "base" uses the generator's defaults, and every other
        // variant differs from it in the listed flags only.
        static const std::map<std::string, std::vector<std::string>> variants = {
            {"base", {}},
            {"no-types", {"--no-token-type-ids", "--seed", "7"}},
            {"rank2", {"--output-rank", "2", "--pad-token-id", "5"}},
            {"rank4", {"--output-rank", "4"}},
            {"double", {"--output-type", "double"}},
            {"pooler", {"--pooler-output"}},
            {"no-outputs", {"--no-outputs"}},
            {"int8", {"--quantize", "--hidden", "48", "--heads", "6"}},
        };
        const fs::path d = root_->path() / name;
        // The folder is generated only while model.onnx is absent, so later tests reuse it; at()
        // throws for a name not in the map.
        if (!fs::exists(d / "model.onnx")) testing::make_model_dir(d, variants.at(name));
        return d;
    }
    static EmbedderConfig config(const std::string& name) { return testing::model_dir_config(dir(name)); }

    // A copy of a variant's folder that a test may change.
    static fs::path copy_of(const std::string& name, const std::string& as) {
        // Any earlier copy under the same name is removed first, so each copy starts from the
        // variant's current files.
        fs::path to = root_->path() / as;
        fs::remove_all(to);
        fs::copy(dir(name), to, fs::copy_options::recursive);
        return to;
    }

    // Records the error and aborts, since there is no Embedder to return on failure.
    static Embedder build(const EmbedderConfig& c) {
        auto e = create_embedder(c);
        if (!e) {
            ADD_FAILURE() << e.error();
            std::abort();
        }
        return std::move(e).value();
    }

    // Inline static, so it needs no definition outside the class.
    static inline testing::ScratchDir* root_ = nullptr;
};

TEST_F(EmbedderTest, VectorsMatchTheReferenceRuntime) {
    const auto texts = sample_texts();
    struct Case {
        std::string variant;
        std::size_t batch;
        bool token_types;
    };
    // The batch sizes 3, 256, 4 and 5 put batch boundaries in different places. "no-types" has no
    // token_type_ids input, so its embedder reports false.
    const std::vector<Case> cases = {{"base", 3, true}, {"no-types", 256, false}, {"rank2", 4, true}, {"int8", 5, true}};
    std::vector<ReferenceJob> jobs;
    // The same batch size goes to the reference and to embed_texts below, so both sides split the
    // texts alike.
    for (const Case& c : cases) jobs.push_back({dir(c.variant), texts, c.batch});
    const std::vector<Reference> refs = run_reference(jobs, root_->path());
    for (std::size_t n = 0; n < cases.size(); ++n) {
        const Case& c = cases[n];
        const Reference& ref = refs[n];
        SCOPED_TRACE(c.variant);
        Embedder e = build(config(c.variant));
        EXPECT_EQ(embedder_uses_token_type_ids(e), c.token_types);
        auto got = embedder::embed_texts(e, texts, c.batch);
        ASSERT_TRUE(got) << got.error();
        ASSERT_EQ(got->size(), texts.size());
        ASSERT_EQ(ref.vectors.size(), texts.size());
        for (std::size_t i = 0; i < texts.size(); ++i) {
            SCOPED_TRACE(texts[i].substr(0, 40));
            ASSERT_EQ((*got)[i].size(), ref.vectors[i].size());
            // Direction, unit length and each component within 1e-4 are checked separately, so a
            // failure shows which one broke.
            EXPECT_GT(cosine((*got)[i], ref.vectors[i]), 0.9999);
            EXPECT_NEAR(norm((*got)[i]), 1.0, 1e-5);
            for (std::size_t k = 0; k < ref.vectors[i].size(); ++k) EXPECT_NEAR((*got)[i][k], ref.vectors[i][k], 1e-4);
        }
        // Index 6 is long_text in sample_texts; 512 is min(512, model_max_length) for this model.
        EXPECT_EQ(ref.ids[6].size(), 512u) << "the long text is cut at 512 tokens";
    }
}

TEST_F(EmbedderTest, FirstOutputIsPooledAtTheFirstPosition) {
    // The pooler model lists last_hidden_state first, then pooler_output: the
    // first output is used, so its vectors are those of the plain model.
    Embedder base = build(config("base"));
    Embedder pooler = build(config("pooler"));
    const auto texts = sample_texts();
    auto a = embedder::embed_texts(base, texts);
    auto b = embedder::embed_texts(pooler, texts);
    ASSERT_TRUE(a && b);
    // Exact equality: choosing the first output must give the very same floats as the model
    // without a pooler output.
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ((*a)[i], (*b)[i]);
}

TEST_F(EmbedderTest, BatchBoundariesKeepTheOrderOfTheTexts) {
    Embedder e = build(config("base"));
    std::vector<std::string> texts;
    // i % 7 is zero for 0, 7, 14, ..., so every seventh text is about water and the rest about 東京.
    for (int i = 0; i < 300; ++i) texts.push_back(fmt::format("document {} about {}", i, i % 7 ? "東京" : "water"));
    std::vector<Embedding> alone;
    // Indices on both sides of 128 and 256 straddle the edges of batches of 128, and 299 falls in
    // the last, partial batch.
    for (int i : {0, 1, 127, 128, 255, 256, 299}) {
        auto v = embedder::embed_texts(e, {texts[i]});
        ASSERT_TRUE(v);
        alone.push_back((*v)[0]);
    }
    // No value lets embed_texts choose its own batch size; 1 makes 300 batches; 1000 exceeds the
    // count, so one batch holds all.
    for (std::optional<std::size_t> batch : {std::optional<std::size_t>{}, std::optional<std::size_t>{128},
                                             std::optional<std::size_t>{1}, std::optional<std::size_t>{1000}}) {
        SCOPED_TRACE(batch.value_or(0));
        auto all = embedder::embed_texts(e, texts, batch);
        ASSERT_TRUE(all) << all.error();
        ASSERT_EQ(all->size(), 300u);
        int k = 0;
        // alone[k++] steps through the single-text vectors in the same order as this index list.
        for (int i : {0, 1, 127, 128, 255, 256, 299}) EXPECT_GT(cosine((*all)[i], alone[k++]), 0.99999) << i;
    }
    auto none = embedder::embed_texts(e, {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    // An empty list succeeds with no vectors, but a batch size of 0 is refused.
    auto zero = embedder::embed_texts(e, texts, 0);
    EXPECT_FALSE(zero);
}

// Bounding the runs in flight changes when a batch runs, never what it
// computes: every vector, bit for bit and in order, is that of running all
// batches at once, also for the int8 model whose scales span a whole batch.
TEST_F(EmbedderTest, RunBoundsChangeNoBitOfAnyVector) {
    std::vector<std::string> texts;
    for (int i = 0; i < 61; ++i) {
        std::string t = fmt::format("document {} about {}", i, i % 3 ? "東京の天気" : "water and fire");
        // (i * 7) % 23 extra phrases, from 0 to 22, give the texts varied lengths; for example, i
        // = 4 gives 28 % 23 = 5 extra phrases.
        for (int k = 0; k < (i * 7) % 23; ++k) t += " search index answer";
        texts.push_back(std::move(t));
    }
    // 1000 runs and the largest byte budget are never reached by 61 texts, so this is the
    // unbounded baseline.
    const embedder::RunBounds unbounded{1000, UINT64_MAX};
    // Default bounds, one run at a time, two runs with a 1-byte budget, and three runs with a
    // budget from run_bytes(8, 40); every one must still succeed.
    const embedder::RunBounds bounds[] = {embedder::RunBounds{}, embedder::RunBounds{1, UINT64_MAX}, embedder::RunBounds{2, 1}, embedder::RunBounds{3, embedder::run_bytes(8, 40)}};
    for (const char* variant : {"base", "int8"}) {
        Embedder e = build(config(variant));
        for (std::size_t batch : {1u, 7u, 16u, 128u}) {
            SCOPED_TRACE(fmt::format("{} batch {}", variant, batch));
            auto all_at_once = embedder::embed_texts_bounded(e, texts, batch, unbounded);
            ASSERT_TRUE(all_at_once) << all_at_once.error();
            ASSERT_EQ(all_at_once->size(), texts.size());
            auto plain = embedder::embed_texts(e, texts, batch);
            ASSERT_TRUE(plain) << plain.error();
            // The plain call must match the unbounded bounded call bit for bit.
            EXPECT_EQ(*plain, *all_at_once);
            for (const embedder::RunBounds& b : bounds) {
                auto got = embedder::embed_texts_bounded(e, texts, batch, b);
                ASSERT_TRUE(got) << got.error();
                EXPECT_EQ(*got, *all_at_once) << b.max_runs << " runs, " << b.max_bytes << " bytes";
            }
        }
    }
}

TEST_F(EmbedderTest, PrefixesArePutDirectlyBeforeTheText) {
    EmbedderConfig c = config("base");
    c.query_prefix = "query: ";
    c.doc_prefix = "passage: ";
    c.embed_batch_size = 2;
    // model_type takes any text here; the build must not reject it.
    c.model_type = "anything at all";
    Embedder e = build(c);

    auto q = embed_query(e, "where is the fox?");
    auto expected_q = embedder::embed_texts(e, {"query: where is the fox?"});
    ASSERT_TRUE(q && expected_q);
    EXPECT_EQ(*q, (*expected_q)[0]);

    const std::vector<std::string> contents = {"one", "二つ", "three", ""};
    auto d = embed_documents(e, contents);
    // The document prefix applies even to the empty content, which becomes "passage: ". Batch 2
    // matches the embed_batch_size set above.
    auto expected_d = embedder::embed_texts(e, {"passage: one", "passage: 二つ", "passage: three", "passage: "}, 2);
    ASSERT_TRUE(d && expected_d);
    EXPECT_EQ(*d, *expected_d);

    // With no prefixes configured, a query is embedded exactly as written.
    Embedder bare = build(config("base"));
    auto plain = embed_query(bare, "where is the fox?");
    auto direct = embedder::embed_texts(bare, {"where is the fox?"});
    ASSERT_TRUE(plain && direct);
    EXPECT_EQ(*plain, (*direct)[0]);
}

TEST_F(EmbedderTest, OutputsThatCannotBePooledAreErrors) {
    struct Case {
        std::string variant;
        std::string documents_error;
    };
    const std::vector<Case> cases = {
        // two texts "a" and "bb", each [CLS] x [SEP]
        {"rank4", "Invalid output shape: [2, 1, 3, 32]. Expected 2D or 3D tensor."},
        {"double", "Output `last_hidden_state` holds double values, expected 32-bit floats"},
        {"no-outputs", "No suitable output found in the session outputs. Available outputs: []"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variant);
        Embedder e = build(config(c.variant));
        auto d = embed_documents(e, {"a", "b"});
        ASSERT_FALSE(d);
        // embed_documents returns the run's message as it stands, while embed_query wraps it with
        // "Embedding failed: ".
        EXPECT_EQ(d.error(), c.documents_error);
        auto q = embed_query(e, "a");
        ASSERT_FALSE(q);
        EXPECT_THAT(q.error(), StartsWith("Embedding failed: "));
    }
}

TEST_F(EmbedderTest, FilesThatCannotBeReadNameTheFile) {
    const fs::path base = dir("base");
    const fs::path missing_map = copy_of("base", "missing-map");
    fs::remove(missing_map / "special_tokens_map.json");
    const fs::path missing_config = copy_of("base", "missing-config");
    fs::remove(missing_config / "config.json");
    // A folder name that is not UTF-8: every maximal bad sequence is one U+FFFD
    // (C0 and AF are two), as everywhere else paths are shown.
    const fs::path odd_name = copy_of("base", "odd\xC0\xAF\xED\xA0\x80");
    fs::remove(odd_name / "config.json");
    // The text strerror gives for ENOENT on this platform.
    const std::string enoent = "No such file or directory";

    struct Case {
        std::string onnx, tokenizer, error;
    };
    // "" and "/" have no parent folder, so they fail before any file is read. The NUL case builds
    // a two-byte std::string so the NUL survives into the path. The later cases show the read
    // order: model first, then tokenizer, then companions.
    const std::vector<Case> cases = {
        {"", (base / "tokenizer.json").string(), "Invalid onnx_path"},
        {"/", (base / "tokenizer.json").string(), "Invalid onnx_path"},
        {(base / "absent.onnx").string(), (base / "tokenizer.json").string(), "Failed to read ONNX: " + enoent},
        {base.string(), (base / "tokenizer.json").string(), "Failed to read ONNX: Is a directory"},
        {(base / "model.onnx").string() + std::string("\0x", 2), (base / "tokenizer.json").string(),
         "Failed to read ONNX: file name contained an unexpected NUL byte"},
        {(base / "model.onnx").string(), (base / "absent.json").string(), "Failed to read tokenizer: " + enoent},
        {(missing_map / "model.onnx").string(), (base / "tokenizer.json").string(),
         "Failed to read " + (missing_map / "special_tokens_map.json").string() + ": " + enoent},
        {(missing_config / "model.onnx").string(), (base / "tokenizer.json").string(),
         "Failed to read " + (missing_config / "config.json").string() + ": " + enoent},
        {(odd_name / "model.onnx").string(), (base / "tokenizer.json").string(),
         "Failed to read " + (root_->path() / "odd\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD" / "config.json").string() + ": " + enoent},
    };
    for (const Case& c : cases) {
        // Each case starts from the base config and overrides only the two paths.
        EmbedderConfig cfg = config("base");
        cfg.onnx_path = c.onnx;
        cfg.tokenizer_path = c.tokenizer;
        auto e = create_embedder(cfg);
        ASSERT_FALSE(e) << c.onnx;
        EXPECT_EQ(e.error(), c.error);
    }
}

TEST_F(EmbedderTest, BareFileNameTakesCompanionFilesFromTheCurrentDirectory) {
    const fs::path here = fs::current_path();
    fs::current_path(dir("base"));
    EmbedderConfig cfg = config("base");
    cfg.onnx_path = "model.onnx";
    auto e = create_embedder(cfg);
    // The working directory is restored before the check, so later tests see the original one even
    // when this build fails.
    fs::current_path(here);
    EXPECT_TRUE(e) << e.error();
}

// The model folder's tokenizer.json is renamed away, and the other folder's config.json is not
// JSON. So a successful build proves the tokenizer came from "other" and the companions from the
// model's folder.
TEST_F(EmbedderTest, TokenizerElsewhereStillUsesTheModelFoldersCompanions) {
    const fs::path model = copy_of("base", "split-model");
    const fs::path other = copy_of("base", "split-tokenizer");
    fs::rename(model / "tokenizer.json", model / "moved.json");
    write_text(other / "config.json", "not json");  // must not be read
    EmbedderConfig cfg = testing::model_dir_config(model);
    cfg.tokenizer_path = (other / "tokenizer.json").string();
    auto e = create_embedder(cfg);
    ASSERT_TRUE(e) << e.error();
    EXPECT_TRUE(embed_query(*e, "hello"));
}

TEST_F(EmbedderTest, UnusableModelFilesFailTheBuild) {
    const std::string prefix = "Failed to load embedding model: ";
    struct Case {
        std::string name;
        std::string file;     // file of the copy to overwrite
        std::string content;  // its new content
        std::string expected_part;  // part of the message after the prefix
    };
    const std::string model_bytes = read_text(dir("base") / "model.onnx");
    const json tok_config = json::parse(read_text(dir("base") / "tokenizer_config.json"));
    // A discarded json value means that the key is removed; any other value replaces the member.
    auto tok_config_with = [&](const std::string& key, json value) {
        json j = tok_config;
        if (value.is_discarded()) j.erase(key);
        else j[key] = value;
        return j.dump();
    };
    const std::vector<Case> cases = {
        {"truncated-model", "model.onnx", model_bytes.substr(0, model_bytes.size() / 2), "ONNX Runtime refused the model"},
        {"empty-model", "model.onnx", "", "ONNX Runtime refused the model"},
        {"config-not-json", "config.json", "{\"pad_token_id\": ", "config.json is not valid JSON"},
        {"map-not-json", "special_tokens_map.json", "nope", "special_tokens_map.json is not valid JSON"},
        {"tok-config-not-json", "tokenizer_config.json", "", "tokenizer_config.json is not valid JSON"},
        {"no-max-length", "tokenizer_config.json", tok_config_with("model_max_length", json::value_t::discarded),
         "tokenizer_config.json: \"model_max_length\" must be a number"},
        {"text-max-length", "tokenizer_config.json", tok_config_with("model_max_length", "512"),
         "tokenizer_config.json: \"model_max_length\" must be a number"},
        {"no-pad-token", "tokenizer_config.json", tok_config_with("pad_token", json::value_t::discarded),
         "tokenizer_config.json: \"pad_token\" must be a string"},
        {"object-pad-token", "tokenizer_config.json", tok_config_with("pad_token", {{"content", "[PAD]"}}),
         "tokenizer_config.json: \"pad_token\" must be a string"},
        {"token-without-flag", "special_tokens_map.json",
         R"({"mask_token": {"content": "[MASK]", "lstrip": true, "rstrip": false, "normalized": false}})",
         "special_tokens_map.json: \"mask_token\" needs a boolean \"single_word\""},
        {"token-without-content", "special_tokens_map.json", R"({"x": {"single_word": false}})",
         "special_tokens_map.json: \"x\" needs a string \"content\""},
        {"broken-definition", "tokenizer.json", "{\"model\": 12}", "tokenizer.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path copy = copy_of("base", c.name);
        write_text(copy / c.file, c.content);
        auto e = create_embedder(testing::model_dir_config(copy));
        ASSERT_FALSE(e);
        EXPECT_THAT(e.error(), StartsWith(prefix));
        EXPECT_THAT(e.error(), HasSubstr(c.expected_part));
        // The search starts at position 1, so finding the prefix again means the message was
        // wrapped twice.
        EXPECT_EQ(e.error().find(prefix, 1), std::string::npos) << "wrapped once only";
    }
}

TEST_F(EmbedderTest, CompanionSettingsShapeTheTokens) {
    // The rank-2 model averages over every position, padding included, so the
    // padding id shows in its vectors; the reference reads the same files.
    std::string long_text;
    for (int i = 0; i < 100; ++i) long_text += "water fire earth ";
    const std::vector<std::string> texts = {"short", "a longer text with several words", long_text};
    struct Case {
        std::string name;
        std::string config_json;     // empty: keep
        std::string max_length_json; // empty: keep
    };
    const std::vector<Case> cases = {
        {"pad-5", "", ""},
        {"pad-missing", R"({"model_type": "bert"})", ""},
        {"pad-negative", R"({"pad_token_id": -3})", ""},
        {"max-16", "", "16"},
        {"max-huge", "", "1e300"},
        {"max-float", "", "40.9"},
        {"max-negative", "", "-1"},
    };
    std::vector<ReferenceJob> jobs;
    std::vector<std::vector<Embedding>> got;
    std::vector<const Case*> compared;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path copy = copy_of("rank2", c.name);
        if (!c.config_json.empty()) write_text(copy / "config.json", c.config_json);
        if (!c.max_length_json.empty()) {
            json j = json::parse(read_text(copy / "tokenizer_config.json"));
            j["model_max_length"] = json::parse(c.max_length_json);
            write_text(copy / "tokenizer_config.json", j.dump());
        }
        auto e = create_embedder(testing::model_dir_config(copy));
        ASSERT_TRUE(e) << e.error();
        auto v = embedder::embed_texts(*e, texts);
        // A limit of 0 (negative model_max_length): a vector or an error, never a crash.
        if (c.name == "max-negative") continue;
        ASSERT_TRUE(v) << v.error();
        got.push_back(std::move(v).value());
        jobs.push_back({copy, texts, 256});
        compared.push_back(&c);
    }
    const std::vector<Reference> refs = run_reference(jobs, root_->path());
    for (std::size_t n = 0; n < jobs.size(); ++n) {
        const Case& c = *compared[n];
        const Reference& ref = refs[n];
        SCOPED_TRACE(c.name);
        ASSERT_EQ(ref.vectors.size(), texts.size());
        for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_GT(cosine(got[n][i], ref.vectors[i]), 0.9999) << i;
        // long_text is 300 words, so 16 shows truncation. With max-huge it stays whole: 300 tokens
        // plus two specials gives 302.
        if (c.name == "max-16") EXPECT_EQ(ref.ids[2].size(), 16u);
        if (c.name == "max-huge") EXPECT_EQ(ref.ids[2].size(), 302u);
        // "short" is padded to the longest text of its batch, so its last id is the padding id: 5
        // here, 0 for the two cases that fall back to 0.
        if (c.name == "pad-5") EXPECT_EQ(ref.ids[0].back(), 5);
        if (c.name == "pad-missing" || c.name == "pad-negative") EXPECT_EQ(ref.ids[0].back(), 0);
    }
}

TEST_F(EmbedderTest, AwkwardTextsGiveVectorsOrErrorsNeverCrashes) {
    Embedder e = build(config("base"));
    std::string huge(100000, 'x');
    // 100000 'x' bytes with a space at every seventh position make about 14286 words, far past
    // truncation.
    for (std::size_t i = 0; i < huge.size(); i += 7) huge[i] = ' ';
    std::string japanese;
    while (japanese.size() < 100000) japanese += "日本語の文章です。";
    // The last text is built with an explicit length of 10, so its NUL stays inside it.
    for (const std::string& text : {huge, japanese, std::string(""), std::string("nul\0inside", 10)}) {
        auto v = embed_query(e, text);
        ASSERT_TRUE(v) << v.error();
        EXPECT_NEAR(norm(*v), 1.0, 1e-5);
    }
    // Invalid UTF-8 may give either outcome, but an error must carry the "Embedding failed: "
    // prefix.
    auto broken = embed_query(e, "\xff\xfe broken \xc3");  // invalid UTF-8: a vector or a clear error
    if (broken) EXPECT_NEAR(norm(*broken), 1.0, 1e-5);
    else EXPECT_THAT(broken.error(), StartsWith("Embedding failed: "));

    // A definition without post-processing gives an empty text no tokens.
    const fs::path copy = copy_of("base", "no-post-processor");
    json def = json::parse(read_text(copy / "tokenizer.json"));
    def["post_processor"] = nullptr;
    write_text(copy / "tokenizer.json", def.dump());
    auto bare = create_embedder(testing::model_dir_config(copy));
    ASSERT_TRUE(bare) << bare.error();
    // With no post-processor, the empty text has no tokens at all, and the run must report an
    // error rather than produce a vector.
    auto empty = embedder::embed_texts(*bare, {""});
    EXPECT_FALSE(empty);
    auto fine = embedder::embed_texts(*bare, {"hello"});
    EXPECT_TRUE(fine) << fine.error();
}

TEST_F(EmbedderTest, BuildsAndRunsConcurrently) {
    const auto texts = sample_texts();
    Embedder reference = build(config("base"));
    auto expected = embedder::embed_texts(reference, texts, 2);
    ASSERT_TRUE(expected);

    constexpr int kThreads = 4;
    // One optional slot per thread, so no two threads write the same element.
    std::vector<std::optional<Result<std::vector<Embedding>>>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Even threads share the one prebuilt embedder; odd threads build their own at the
            // same time. Every result must equal the single-threaded vectors exactly.
            if (t % 2 == 0) {
                got[t].emplace(embedder::embed_texts(reference, texts, 2));  // one embedder, two threads
            } else {
                auto e = create_embedder(config("base"));  // builds in parallel
                if (e) got[t].emplace(embedder::embed_texts(*e, texts, 2));
                else got[t].emplace(std::move(e).take_error());
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_TRUE(*got[t]) << got[t]->error();
        EXPECT_EQ(got[t]->value(), *expected) << t;
    }
}

// The model cache: an embedder built from unchanged files shares the model
// loaded before; any change of a file loads afresh; a missing file fails as
// it always did. Every build gives the vectors of a build with no cache.
TEST_F(EmbedderTest, CachedModelsGiveTheResultsOfAFreshLoad) {
    const fs::path folder = copy_of("base", "cached");
    const EmbedderConfig c = testing::model_dir_config(folder);
    const char* const files[] = {"model.onnx", "tokenizer.json", "config.json", "special_tokens_map.json",
                                 "tokenizer_config.json"};
    // Files last written an hour ago, so that the cache may keep them.
    auto age = [&](const fs::path& p, int minutes) {
        fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::minutes(minutes));
    };
    for (const char* f : files) age(folder / f, 60);
    const auto texts = sample_texts();
    // Clears the cache before building, so these vectors always come from a fresh load.
    auto cold = [&]() -> Result<std::vector<Embedding>> {
        clear_model_cache();
        auto e = create_embedder(c);
        QUORVEL_RETURN_IF_ERROR(e);
        return embedder::embed_texts(*e, texts, 3);
    };

    struct Case {
        const char* change;
        std::function<void()> apply;
        bool shared;  // the build after the change reuses the model before it
    };
    const std::vector<Case> cases = {
        {"nothing", [] {}, true},
        {"model replaced by another file",
         [&] {
             // The replacement is copied from another variant, aged to 30 minutes, then renamed
             // over model.onnx, so the file's identity changes while its time stays old.
             fs::copy_file(dir("no-types") / "model.onnx", folder / "next.onnx");
             age(folder / "next.onnx", 30);
             fs::rename(folder / "next.onnx", folder / "model.onnx");
         },
         false},
        {"tokenizer touched", [&] { age(folder / "tokenizer.json", 20); }, false},
        {"companion rewritten in place, same size",
         [&] {
             std::string text = read_text(folder / "config.json");
             write_text(folder / "config.json", text);
             age(folder / "config.json", 10);
         },
         false},
        {"file written just now", [&] { write_text(folder / "tokenizer.json", read_text(folder / "tokenizer.json")); },
         false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.change);
        clear_model_cache();
        Embedder before = build(c);
        k.apply();
        Embedder after = build(c);
        Embedder again = build(c);
        // Sharing shows as the same EmbeddingModel object behind both embedders.
        EXPECT_EQ(after.model.get() == before.model.get(), k.shared);
        auto got = embedder::embed_texts(after, texts, 3);
        auto got_again = embedder::embed_texts(again, texts, 3);
        auto expected = cold();
        ASSERT_TRUE(got && got_again && expected);
        EXPECT_EQ(*got, *expected);
        EXPECT_EQ(*got_again, *expected);
    }

    // A file removed after its model was cached: the build fails as ever.
    for (const char* f : {"tokenizer_config.json", "model.onnx"}) {
        SCOPED_TRACE(f);
        const fs::path gone = copy_of("base", "cached-gone");
        const EmbedderConfig g = testing::model_dir_config(gone);
        for (const char* each : files) age(gone / each, 60);
        clear_model_cache();
        // This build fills the cache, so the next one would share the model if the lookup still
        // succeeded.
        ASSERT_TRUE(create_embedder(g));
        fs::remove(gone / f);
        auto cached_try = create_embedder(g);
        clear_model_cache();
        auto fresh_try = create_embedder(g);
        ASSERT_FALSE(cached_try);
        ASSERT_FALSE(fresh_try);
        // create_embedder skips the cache lookup when any file cannot be identified, so the cached
        // and fresh attempts fail at the same read with the same message.
        EXPECT_EQ(cached_try.error(), fresh_try.error());
        EXPECT_THAT(cached_try.error(), HasSubstr("No such file or directory"));
    }
}

// Every thread of the worker pool held by other work (another run's batches,
// a search): a run still finishes, its batches taken by the calling thread,
// with the very same vectors.
TEST_F(EmbedderTest, RunFinishesWhileEveryPoolThreadIsBusy) {
    const auto texts = sample_texts();
    Embedder e = build(config("base"));
    auto expected = embedder::embed_texts(e, texts, 2);
    ASSERT_TRUE(expected) << expected.error();

    std::optional<Result<std::vector<Embedding>>> got;
    {
        // While held lives, other work occupies the pool's threads; leaving the scope releases
        // them.
        testing::PoolHeld held;
        got.emplace(embedder::embed_texts(e, texts, 2));
    }
    ASSERT_TRUE(*got) << got->error();
    EXPECT_EQ(got->value(), *expected);
}

}  // namespace
}  // namespace quorvel
