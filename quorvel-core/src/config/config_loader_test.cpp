/*
 * Tests the configuration loader from end to end. deserialize_app_config turns TOML text into a
 * typed config of four tables, or into a report that gives the position of the first fault.
 * load_app_config reads a file or pipe and adds a read or parse prefix to any failure.
 * find_config_path chooses the file, and config_base_dir with resolve_config_paths anchors
 * relative path values at that file's directory. The four table texts are joined into kFull, and
 * the helpers replaced and message_of derive faulty documents from it and pick the final line out
 * of reports. File-system tests work in a fresh temporary directory and put back the working
 * directory and RAG_CONFIG they change.
 */
#include "quorvel/config_loader.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/config_testing.h"
#include "config/toml_report.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// Each of the four texts is a complete, valid table. Tests build faulty documents by leaving out
// whole tables or by replacing one key line inside kFull.
const std::string kRag =
    "[rag]\n"
    "db_path = \"data/rag.db\"\n"
    "chunk_size = 512\n"
    "chunk_overlap = 64\n"
    "top_k = 5\n"
    "score_threshold = 0.35\n";
// embed_batch_size is absent here, so the 128 the tests read for it comes from a default.
const std::string kEmbedder =
    "[embedder]\n"
    "model_type = \"e5\"\n"
    "onnx_path = \"models/model.onnx\"\n"
    "tokenizer_path = \"models/tokenizer.json\"\n"
    "doc_prefix = \"passage: \"\n"
    "query_prefix = \"query: \"\n";
const std::string kLlm =
    "[llm]\n"
    "base_url = \"http://127.0.0.1:8080/v1\"\n"
    "model = \"local\"\n"
    "api_key = \"sk-test\"\n";
const std::string kConversation =
    "[conversation]\n"
    "max_history_turns = 10\n"
    "summary_keep_recent = 3\n"
    "auto_save_summary = true\n"
    "summary_dir = \"summaries\"\n"
    "history_dir = \"history\"\n";
const std::string kFull = kRag + kEmbedder + kLlm + kConversation;

// The document with one piece of text replaced (the piece must be there).
std::string replaced(std::string doc, const std::string& from, const std::string& to) {
    // Only the first occurrence is replaced. If the search text is missing, the expectation fails
    // and the document comes back unchanged, so the caller's own assertions then fail too.
    std::size_t at = doc.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) doc.replace(at, from.size(), to);
    return doc;
}

// The message line of a report: its last line.
std::string message_of(const std::string& report) {
    std::string text = report;
    // Reports end in a newline, which is dropped first; otherwise rfind would find it and return
    // an empty line. Example: "a\nb\n" becomes "a\nb", then "b".
    if (!text.empty() && text.back() == '\n') text.pop_back();
    std::size_t nl = text.rfind('\n');
    return nl == std::string::npos ? text : text.substr(nl + 1);
}

// Covers every field of the four tables, including embed_batch_size, which is absent from kFull
// and reads as 128.
TEST(ConfigLoader, ReadsEveryKeyOfTheFourTables) {
    auto config = deserialize_app_config(kFull);
    ASSERT_TRUE(config.ok()) << config.error();
    EXPECT_EQ(config->rag.db_path, "data/rag.db");
    EXPECT_EQ(config->rag.chunk_size, 512u);
    EXPECT_EQ(config->rag.chunk_overlap, 64u);
    EXPECT_EQ(config->rag.top_k, 5u);
    EXPECT_EQ(config->rag.score_threshold, 0.35f);
    EXPECT_EQ(config->embedder.model_type, "e5");
    EXPECT_EQ(config->embedder.onnx_path, "models/model.onnx");
    EXPECT_EQ(config->embedder.tokenizer_path, "models/tokenizer.json");
    EXPECT_EQ(config->embedder.doc_prefix, "passage: ");
    EXPECT_EQ(config->embedder.query_prefix, "query: ");
    EXPECT_EQ(config->embedder.embed_batch_size, 128u);
    EXPECT_EQ(config->llm.base_url, "http://127.0.0.1:8080/v1");
    EXPECT_EQ(config->llm.model, "local");
    EXPECT_EQ(config->llm.api_key, "sk-test");
    EXPECT_EQ(config->conversation.max_history_turns, 10u);
    EXPECT_EQ(config->conversation.summary_keep_recent, 3u);
    EXPECT_TRUE(config->conversation.auto_save_summary);
    EXPECT_EQ(config->conversation.summary_dir, "summaries");
    EXPECT_EQ(config->conversation.history_dir, "history");
}

// One refusal: a label for SCOPED_TRACE, the document, and the exact last line its report must end
// with.
struct RefusalCase {
    const char* name;
    std::string document;
    std::string message;
};

TEST(ConfigLoader, RefusesWithTheTextOfTheFirstFault) {
    // Several cases below put a key in front of this text that gives llm in another form (string,
    // array), so only that form decides the outcome.
    const std::string tables = kRag + kEmbedder + kConversation;  // no llm
    const std::vector<RefusalCase> cases = {
        {"empty document", "", "missing field `rag`"},
        {"only unknown tables", "[other]\nx = 1\n", "missing field `rag`"},
        {"no conversation", kRag + kEmbedder + kLlm, "missing field `conversation`"},
        {"no llm", tables, "missing field `llm`"},
        {"negative count", replaced(kFull, "top_k = 5", "top_k = -1"),
         "invalid value: integer `-1`, expected an unsigned 64-bit integer"},
        {"float where a count is wanted", replaced(kFull, "chunk_size = 512", "chunk_size = 512.0"),
         "invalid type: floating point `512.0`, expected an unsigned 64-bit integer"},
        {"fractional float", replaced(kFull, "chunk_size = 512", "chunk_size = 1.5"),
         "invalid type: floating point `1.5`, expected an unsigned 64-bit integer"},
        {"huge float shown without exponent", replaced(kFull, "chunk_size = 512", "chunk_size = 1e21"),
         "invalid type: floating point `1000000000000000000000.0`, expected an unsigned 64-bit integer"},
        {"infinite float", replaced(kFull, "chunk_size = 512", "chunk_size = -inf"),
         "invalid type: floating point `-inf`, expected an unsigned 64-bit integer"},
        {"string count", replaced(kFull, "top_k = 5", "top_k = \"5\""),
         "invalid type: string \"5\", expected an unsigned 64-bit integer"},
        {"quoted boolean", replaced(kFull, "auto_save_summary = true", "auto_save_summary = \"true\""),
         "invalid type: string \"true\", expected a boolean"},
        {"integer boolean", replaced(kFull, "auto_save_summary = true", "auto_save_summary = 1"),
         "invalid type: integer `1`, expected a boolean"},
        {"escaped string description",
         replaced(kFull, "auto_save_summary = true", R"(auto_save_summary = "a\"b\\c\td\u0001")"),
         R"(invalid type: string "a\"b\\c\td\u{1}", expected a boolean)"},
        {"integer text", replaced(kFull, "base_url = \"http://127.0.0.1:8080/v1\"", "base_url = 8080"),
         "invalid type: integer `8080`, expected a string"},
        {"array text", replaced(kFull, "model = \"local\"", "model = [\"a\"]"),
         "invalid type: sequence, expected a string"},
        {"date-time text", replaced(kFull, "model = \"local\"", "model = 1979-05-27T07:32:00Z"),
         "invalid type: map, expected a string"},
        {"string float", replaced(kFull, "score_threshold = 0.35", "score_threshold = \"0.35\""),
         "invalid type: string \"0.35\", expected a 32-bit float"},
        {"boolean float", replaced(kFull, "score_threshold = 0.35", "score_threshold = false"),
         "invalid type: boolean `false`, expected a 32-bit float"},
        {"table as string", "llm = \"x\"\n" + tables, "invalid type: string \"x\", expected struct LlmConfig"},
        {"table as integer", "rag = 5\n" + kEmbedder + kLlm + kConversation,
         "invalid type: integer `5`, expected struct RagConfig"},
        {"table as boolean", "conversation = true\n" + kRag + kEmbedder + kLlm,
         "invalid type: boolean `true`, expected struct ConversationConfig"},
        {"short array", "llm = [\"a\", \"b\"]\n" + tables,
         "invalid length 2, expected struct LlmConfig with 3 elements"},
        {"empty array", "rag = []\n" + kEmbedder + kLlm + kConversation,
         "invalid length 0, expected struct RagConfig with 5 elements"},
        {"embedder array of four", "embedder = [\"e5\", \"m\", \"t\", \"p\"]\n" + kRag + kLlm + kConversation,
         "invalid length 4, expected struct EmbedderConfig with 6 elements"},
        {"wrong element type", "llm = [1, \"b\", \"c\"]\n" + tables,
         "invalid type: integer `1`, expected a string"},
        {"array of tables", "[[rag]]\ndb_path = \"x\"\n" + kEmbedder + kLlm + kConversation,
         "invalid type: map, expected a string"},
        {"date-time table", "rag = 1979-05-27\n" + kEmbedder + kLlm + kConversation, "missing field `db_path`"},
        {"local time table", "embedder = 07:32:00\n" + kRag + kLlm + kConversation,
         "missing field `model_type`"},
        {"case-sensitive key", replaced(kFull, "top_k = 5", "Top_K = 5"), "missing field `top_k`"},
        {"case-sensitive table", replaced(kFull, "[llm]", "[LLM]"), "missing field `llm`"},
        {"first bad key in byte order",
         replaced(replaced(kFull, "top_k = 5", "top_k = \"y\""), "chunk_size = 512", "chunk_size = \"x\""),
         "invalid type: string \"x\", expected an unsigned 64-bit integer"},
        {"bad value before missing key",
         replaced(replaced(kFull, "db_path = \"data/rag.db\"\n", ""), "top_k = 5", "top_k = -1"),
         "invalid value: integer `-1`, expected an unsigned 64-bit integer"},
        {"missing keys in declaration order",
         replaced(replaced(kFull, "chunk_overlap = 64\n", ""), "top_k = 5\n", ""),
         "missing field `chunk_overlap`"},
        {"tables in byte order of their names", replaced(tables, "onnx_path = \"models/model.onnx\"\n", ""),
         "missing field `onnx_path`"},
    };
    // SCOPED_TRACE labels each failure with the case name, since all cases share one assertion
    // block.
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = deserialize_app_config(c.document);
        ASSERT_FALSE(config.ok());
        EXPECT_EQ(message_of(config.error()), c.message) << config.error();
        // rfind(prefix, 0) == 0 is a starts-with test: every refusal carries the position header,
        // not only the message line.
        EXPECT_EQ(config.error().rfind("TOML parse error at line ", 0), 0u) << config.error();
    }
}

// Tables may be given as arrays filled by position. Five embedder elements leave embed_batch_size
// at 128, a sixth sets it, and elements past the struct's fields are ignored (seven for embedder,
// four for llm).
TEST(ConfigLoader, ArrayFormsAndDefaults) {
    const std::string rest = kRag + kLlm + kConversation;
    auto five = deserialize_app_config(
        "embedder = [\"e5\", \"m.onnx\", \"t.json\", \"passage: \", \"query: \"]\n" + rest);
    ASSERT_TRUE(five.ok()) << five.error();
    EXPECT_EQ(five->embedder.onnx_path, "m.onnx");
    EXPECT_EQ(five->embedder.query_prefix, "query: ");
    EXPECT_EQ(five->embedder.embed_batch_size, 128u);

    auto six = deserialize_app_config("embedder = [\"e5\", \"m\", \"t\", \"p\", \"q\", 16, \"ignored\"]\n" + rest);
    ASSERT_TRUE(six.ok()) << six.error();
    EXPECT_EQ(six->embedder.embed_batch_size, 16u);

    // An explicit 0 is kept rather than replaced by 128, so the default applies only when the key
    // is absent.
    auto zero = deserialize_app_config(replaced(kFull, "query_prefix = \"query: \"\n",
                                                "query_prefix = \"query: \"\nembed_batch_size = 0\n"));
    ASSERT_TRUE(zero.ok()) << zero.error();
    EXPECT_EQ(zero->embedder.embed_batch_size, 0u);

    auto llm4 = deserialize_app_config("llm = [\"u\", \"m\", \"k\", \"extra\"]\n" + kRag + kEmbedder + kConversation);
    ASSERT_TRUE(llm4.ok()) << llm4.error();
    EXPECT_EQ(llm4->llm.base_url, "u");
    EXPECT_EQ(llm4->llm.api_key, "k");

    // score_threshold takes the integer 1 and reads it as 1.0f, while conversation's boolean is
    // the third element.
    auto all = deserialize_app_config(
        "rag = [\"db\", 1, 2, 3, 1]\n"
        "conversation = [10, 3, false, \"s\", \"h\"]\n" +
        kEmbedder + kLlm);
    ASSERT_TRUE(all.ok()) << all.error();
    EXPECT_EQ(all->rag.top_k, 3u);
    EXPECT_EQ(all->rag.score_threshold, 1.0f);
    EXPECT_FALSE(all->conversation.auto_save_summary);
    EXPECT_EQ(all->conversation.history_dir, "h");
}

TEST(ConfigLoader, TomlFormsOfTheSameValues) {
    // Inline tables (over several lines with a trailing comma, as 1.1 allows),
    // dotted keys, other integer bases and separators, string forms, escapes,
    // unknown keys and tables, and an integer threshold.
    const std::string doc =
        "title = \"ignored\"\n"
        "rag = { db_path = 'C:\\data', chunk_size = 0x200, chunk_overlap = 1_000,\n"
        "        top_k = 0o7, score_threshold = 1, extra = [1, 2], }\n"
        "embedder.model_type = \"\"\n"
        "embedder.onnx_path = \"\"\"m\\\n   .onnx\"\"\"\n"
        "embedder.tokenizer_path = \"t\\u00e9\\x41\\e\"\n"
        "embedder.doc_prefix = \"\"\n"
        "embedder.query_prefix = 'q'\n"
        "[llm]\nbase_url = \"u\"\nmodel = \"m\"\napi_key = \"k\"\nTimeout = 5\n"
        "[conversation]\nmax_history_turns = 0b11\nsummary_keep_recent = +3\nauto_save_summary = false\n"
        "summary_dir = \"\"\nhistory_dir = \"h\"\n"
        "[plugins.x]\ny = 1979-05-27\n";
    // Worked values: 0x200 is 512, 1_000 is 1000, 0o7 is 7, 0b11 is 3, and +3 is 3. The literal
    // string 'C:\data' keeps its backslash. The line-ending backslash in the multi-line string
    // drops the newline and the following spaces, giving "m.onnx". The keys title, extra and
    // Timeout and the table [plugins.x] are ignored.
    auto config = deserialize_app_config(doc);
    ASSERT_TRUE(config.ok()) << config.error();
    EXPECT_EQ(config->rag.db_path, "C:\\data");
    EXPECT_EQ(config->rag.chunk_size, 512u);
    EXPECT_EQ(config->rag.chunk_overlap, 1000u);
    EXPECT_EQ(config->rag.top_k, 7u);
    EXPECT_EQ(config->rag.score_threshold, 1.0f);
    EXPECT_EQ(config->embedder.model_type, "");
    EXPECT_EQ(config->embedder.onnx_path, "m.onnx");
    // The expected bytes are split into two literals because "\xa9A" would otherwise be read as a
    // single longer hex escape.
    EXPECT_EQ(config->embedder.tokenizer_path, "t\xc3\xa9" "A\x1b");
    EXPECT_EQ(config->conversation.max_history_turns, 3u);
    EXPECT_EQ(config->conversation.summary_keep_recent, 3u);
}

TEST(ConfigLoader, PositionReportPointsAtTheValue) {
    // The offending value: line, column, the line itself and one caret per character.
    auto negative = deserialize_app_config(replaced(kFull, "top_k = 5", "top_k = -1"));
    ASSERT_FALSE(negative.ok());
    EXPECT_EQ(negative.error(),
              "TOML parse error at line 5, column 9\n"
              "  |\n"
              "5 | top_k = -1\n"
              "  |         ^^\n"
              "invalid value: integer `-1`, expected an unsigned 64-bit integer\n");

    // A missing key points at the table's header; two-digit lines widen the gutter.
    auto missing = deserialize_app_config(kRag + kEmbedder + replaced(kLlm, "model = \"local\"\n", "") + kConversation);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(),
              "TOML parse error at line 13, column 1\n"
              "   |\n"
              "13 | [llm]\n"
              "   | ^^^^^\n"
              "missing field `model`\n");

    // Columns count characters; a value continuing on later lines is marked to the end of its first line.
    auto wide = deserialize_app_config("llm = { model = \"日本\", base_url = [\"x\",\r\n \"y\"], api_key = \"k\" }\r\n" +
                                       kRag + kEmbedder + kConversation);
    ASSERT_FALSE(wide.ok());
    EXPECT_EQ(wide.error(),
              "TOML parse error at line 1, column 34\n"
              "  |\n"
              "1 | llm = { model = \"日本\", base_url = [\"x\",\n"
              "  |                                  ^^^^^\n"
              "invalid type: sequence, expected a string\n");

    // The root lacking a table: line 1, the whole first line marked (one caret at least).
    auto empty = deserialize_app_config("");
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error(), "TOML parse error at line 1, column 1\n  |\n1 | \n  | ^\nmissing field `rag`\n");
    auto no_llm = deserialize_app_config("# settings\n" + kRag + kEmbedder + kConversation);
    ASSERT_FALSE(no_llm.ok());
    EXPECT_EQ(no_llm.error(),
              "TOML parse error at line 1, column 1\n  |\n1 | # settings\n  | ^^^^^^^^^^\nmissing field `llm`\n");
}

TEST(ConfigLoader, ReportWithoutPositionNamesTheKeys) {
    // With no position, the report is the message, then the key path joined with dots in an "in"
    // line. An empty key path leaves only the message and its newline.
    EXPECT_EQ(config::render_toml_report("x", std::nullopt, {"rag", "top_k"}, "invalid value: integer `-1`, expected u"),
              "invalid value: integer `-1`, expected u\nin `rag.top_k`\n");
    EXPECT_EQ(config::render_toml_report("x", std::nullopt, {}, "missing field `rag`"), "missing field `rag`\n");
}

TEST(ConfigLoader, SyntaxErrorsAreReportedWithPosition) {
    // Each document is refused for its syntax; only the position-header prefix is checked, not the
    // message text.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"unclosed header", "[rag\n"},
        {"key defined twice", kRag + "top_k = 6\n"},
        {"table defined twice", kFull + "[rag]\n"},
        {"integer out of range", "x = 9223372036854775808\n"},
        {"float out of range", "x = 1e999\n"},
        {"missing value", "x =\n"},
        {"unterminated string", "x = \"abc\n"},
        {"invalid escape", "x = \"\\q\"\n"},
        {"unicode bare key", "\xc3\xa9 = 1\n"},
        {"plus in bare key", "a+b = 1\n"},
        {"hexadecimal float", "x = 0x1p3\n"},
        {"nul byte", std::string("x = 1\0\n", 7)},
        {"invalid utf-8", "x = \"\xff\"\n"},
        {"deep nesting", std::string(2000, '[')},
        {"deep headers", std::string(300, '[') + "a" + std::string(300, ']') + "\n"},
        {"unquoted non-ASCII text", "x = 1\n\xe3\x81\x82\xe3\x80\x81 = 2\n"},
        {"non-ASCII after a value", "x = 1 \xc3\xa9\n"},
        {"ideographic space", "x = 1\xe3\x80\x80\n"},
    };
    for (const auto& [name, doc] : cases) {
        SCOPED_TRACE(name);
        auto config = deserialize_app_config(doc);
        ASSERT_FALSE(config.ok());
        EXPECT_EQ(config.error().rfind("TOML parse error at line 1, column ", 0) == 0 ||
                      config.error().rfind("TOML parse error at line ", 0) == 0,
                  true)
            << config.error();
    }
    // The same keys quoted are fine.
    auto quoted = deserialize_app_config(kFull + "[extra]\n\"\xc3\xa9\" = 1\n'a+b' = 0x10\n");
    EXPECT_TRUE(quoted.ok()) << quoted.error();
    // A line-ending backslash in a multi-line string followed by non-ASCII text.
    auto folded = deserialize_app_config(
        replaced(kFull, "query_prefix = \"query: \"", "query_prefix = \"\"\"\\\n    \xc3\xa9t\xc3\xa9 \xe3\x81\x82\"\"\""));
    ASSERT_TRUE(folded.ok()) << folded.error();
    EXPECT_EQ(folded->embedder.query_prefix, "\xc3\xa9t\xc3\xa9 \xe3\x81\x82");
    auto bom = deserialize_app_config("\xEF\xBB\xBF" + kFull);
    EXPECT_TRUE(bom.ok()) << bom.error();
    auto bom_missing = deserialize_app_config("\xEF\xBB\xBF" + kRag + kEmbedder + kConversation);
    ASSERT_FALSE(bom_missing.ok());
    EXPECT_EQ(bom_missing.error(), "TOML parse error at line 1, column 1\n  |\n1 | [rag]\n  | ^^^^^\nmissing field `llm`\n");
    // Only the first report line is compared, so just the position of the bad bare key is fixed.
    auto bad_key = deserialize_app_config("\xc3\xa9 = 1\n");
    ASSERT_FALSE(bad_key.ok());
    EXPECT_EQ(bad_key.error().substr(0, bad_key.error().find('\n')), "TOML parse error at line 1, column 1");
}

TEST(ConfigLoader, DeepAndLargeDocumentsFailCleanly) {
    std::string dotted = "a";
    std::string header = "[a";
    for (int i = 0; i < 150000; ++i) {
        dotted += ".a";
        header += ".a";
    }
    std::string floats = "x = [";
    for (int i = 0; i < 50000; ++i) floats += "0.5, ";
    floats += "]\n";
    for (const std::string& doc : {dotted + " = 1\n", header + "]\n", floats, "a = " + std::string(100000, '[')}) {
        auto config = deserialize_app_config(doc);
        ASSERT_FALSE(config.ok());
        EXPECT_EQ(config.error().rfind("TOML parse error at line 1, column ", 0), 0u);
    }
}

TEST(ConfigLoader, MutatedDocumentsNeverCrash) {
    // Deterministic byte mutations of a valid document: each one is read or
    // refused with a position report, nothing else.
    std::uint32_t state = 12345;
    // A fixed seed makes every run apply the same mutations. The shift drops the low bits, which
    // cycle quickly in this kind of generator.
    auto next = [&state]() {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    // The characters are chosen to mix TOML syntax, digits and bytes that are not valid as ASCII
    // into the mutated text.
    const std::string alphabet = "[]{}=.,\"'\\\n #-+_0x1e:TZ\xc3\xa9\xff\x00";
    for (int round = 0; round < 3000; ++round) {
        std::string doc = kFull;
        int edits = 1 + static_cast<int>(next() % 4);
        // The empty check guards the modulo by doc.size() after erases have shrunk the document.
        for (int e = 0; e < edits && !doc.empty(); ++e) {
            std::size_t at = next() % doc.size();
            char c = alphabet[next() % alphabet.size()];
            switch (next() % 3) {
                case 0: doc[at] = c; break;
                // Erases one to eight bytes; a count that runs past the end is clamped by
                // std::string::erase.
                case 1: doc.erase(at, 1 + next() % 8); break;
                default: doc.insert(at, 1, c); break;
            }
        }
        auto config = deserialize_app_config(doc);
        // Successes are not inspected. Refusals must be non-empty and newline-terminated, as every
        // formatted report is.
        if (!config.ok()) {
            ASSERT_FALSE(config.error().empty());
            ASSERT_EQ(config.error().back(), '\n') << doc;
        }
    }
}

// ---- Files, lookup and paths ----

class TempDir {
public:
    // mkdtemp fills in XXXXXX inside tmpl's own buffer, so tmpl then names the directory it
    // created. canonical resolves symlinks in the temp path, so comparisons with config_base_dir's
    // canonical results match.
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "quorvel-config-XXXXXX").string();
        char* made = ::mkdtemp(tmpl.data());
        EXPECT_NE(made, nullptr);
        path_ = fs::canonical(tmpl);
    }
    ~TempDir() {
        // The error_code overload keeps cleanup from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Parent directories are created first, and binary mode writes the bytes as given, so CRLF and
// invalid UTF-8 reach the loader unchanged.
void write_file(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << content;
}

// Changes the working directory for one test and restores it.
class WorkingDirectory {
public:
    // The old directory is saved before the change, and the destructor restores it so later tests
    // run where they began.
    explicit WorkingDirectory(const fs::path& p) : saved_(fs::current_path()) { fs::current_path(p); }
    ~WorkingDirectory() { fs::current_path(saved_); }

private:
    fs::path saved_;
};

TEST(ConfigLoader, LoadReadsAndReportsFailures) {
    TempDir tmp;
    write_file(tmp.path() / "good.toml", kFull);
    auto good = load_app_config((tmp.path() / "good.toml").string());
    ASSERT_TRUE(good.ok()) << good.error();
    EXPECT_EQ(good->rag.db_path, "data/rag.db");

    // Read failures carry the system error text after the prefix; an empty path reports the same
    // error as an absent file.
    EXPECT_EQ(load_app_config((tmp.path() / "absent.toml").string()).error(),
              "Failed to read config: No such file or directory");
    fs::create_directories(tmp.path() / "dir.toml");
    EXPECT_EQ(load_app_config((tmp.path() / "dir.toml").string()).error(), "Failed to read config: Is a directory");
    write_file(tmp.path() / "latin1.toml", "x = \"caf\xe9\"\n");
    EXPECT_EQ(load_app_config((tmp.path() / "latin1.toml").string()).error(),
              "Failed to read config: stream did not contain valid UTF-8");
    EXPECT_EQ(load_app_config("").error(), "Failed to read config: No such file or directory");

    write_file(tmp.path() / "no_llm.toml", kRag + kEmbedder + kConversation);
    auto no_llm = load_app_config((tmp.path() / "no_llm.toml").string());
    ASSERT_FALSE(no_llm.ok());
    // A parse failure keeps the full positioned report after its prefix, including the final
    // newline.
    EXPECT_EQ(no_llm.error().rfind("Failed to parse config: TOML parse error at line 1, column 1\n", 0), 0u);
    EXPECT_EQ(message_of(no_llm.error()), "missing field `llm`");
    EXPECT_EQ(no_llm.error().back(), '\n');

    write_file(tmp.path() / "syntax.toml", "[rag\n");
    auto syntax = load_app_config((tmp.path() / "syntax.toml").string());
    ASSERT_FALSE(syntax.ok());
    EXPECT_EQ(syntax.error().rfind("Failed to parse config: TOML parse error at line 1", 0), 0u);

    // These helpers build the two prefixed messages that load_app_config returns.
    EXPECT_EQ(config_read_error("x").message, "Failed to read config: x");
    EXPECT_EQ(config_parse_error("y").message, "Failed to parse config: y");
}

// RAG_CONFIG=<(...) names the read end of a pipe; a named pipe is read once
// its writer has written. Devices are still refused.
TEST(ConfigLoader, ConfigurationThroughAPipeIsRead) {
    // The data is written and the write end closed before reading, so the reader sees the end of
    // input instead of blocking.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], kFull.data(), kFull.size()), static_cast<ssize_t>(kFull.size()));
    close(fds[1]);
    auto piped = load_app_config("/dev/fd/" + std::to_string(fds[0]));
    close(fds[0]);
    ASSERT_TRUE(piped.ok()) << piped.error();
    EXPECT_EQ(piped->llm.model, "local");

    // A named pipe whose writer waits for a reader: the writer may come,
    // write and go at any moment of the reading (many times over, so that a
    // reader that lets text go with a moment without readers hangs here).
    TempDir tmp;
    const fs::path fifo = tmp.path() / "config.fifo";
    // The loop repeats the race between reader and writer 1000 times; opening a FIFO for writing
    // blocks until a reader opens it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (int i = 0; i < 1000; ++i) {
        // The lambda holds fifo by reference, which is valid because the thread is joined before
        // the loop moves on.
        std::thread writer([&] { write_file(fifo, kFull); });
        auto named = load_app_config(fifo.string());
        writer.join();
        ASSERT_TRUE(named.ok()) << named.error();
        EXPECT_EQ(named->rag.chunk_size, 512u);
    }

    // Unlike pipes, a character device such as /dev/null is refused before any parse.
    EXPECT_EQ(load_app_config("/dev/null").error(), "Failed to read config: not a regular file");
}

// find_config_path takes the RAG_CONFIG value, the executable path and the current directory. An
// explicit value is returned as given, even one that is empty or padded with spaces.
TEST(ConfigLoader, LookupOrder) {
    TempDir tmp;
    const fs::path app = tmp.path() / "app";
    const fs::path exe = app / "quorvel";
    const fs::path cwd = tmp.path() / "work" / "a" / "b";
    fs::create_directories(app);
    fs::create_directories(cwd);
    write_file(exe, "");

    // RAG_CONFIG wins, unchanged and untested, even empty.
    EXPECT_EQ(find_config_path({std::string(" missing.toml "), exe.string(), cwd.string()}), " missing.toml ");
    EXPECT_EQ(find_config_path({std::string(""), exe.string(), cwd.string()}), "");

    // Nothing beside the executable: the walk from the current directory upwards.
    write_file(tmp.path() / "work" / "config.toml", "");
    EXPECT_EQ(find_config_path({std::nullopt, exe.string(), cwd.string()}),
              (tmp.path() / "work" / "config.toml").string());
    write_file(tmp.path() / "work" / "a" / "config.toml", "");
    EXPECT_EQ(find_config_path({std::nullopt, exe.string(), cwd.string()}),
              (tmp.path() / "work" / "a" / "config.toml").string());
    EXPECT_EQ(find_config_path({std::nullopt, std::nullopt, cwd.string()}),
              (tmp.path() / "work" / "a" / "config.toml").string());

    // Beside the executable beats the current directory; a directory of that name counts.
    fs::create_directories(app / "config.toml");
    EXPECT_EQ(find_config_path({std::nullopt, exe.string(), cwd.string()}), (app / "config.toml").string());
    write_file(cwd / "config.toml", "");
    EXPECT_EQ(find_config_path({std::nullopt, exe.string(), cwd.string()}), (app / "config.toml").string());

    // A RAG_CONFIG that is not UTF-8 counts as not set.
    EXPECT_EQ(find_config_path({std::string("caf\xe9.toml"), exe.string(), cwd.string()}),
              (app / "config.toml").string());
}

TEST(ConfigLoader, LookupFallsBackToTheBareName) {
    TempDir tmp;
    // Skip when some ancestor of the temporary directory holds a config.toml.
    for (fs::path p = tmp.path(); ; p = p.parent_path()) {
        if (fs::exists(p / "config.toml")) GTEST_SKIP() << "found " << (p / "config.toml");
        if (p == p.parent_path()) break;
    }
    // When nothing is found, the bare relative name is returned.
    EXPECT_EQ(find_config_path({std::nullopt, (tmp.path() / "quorvel").string(), tmp.path().string()}),
              "config.toml");
}

TEST(ConfigLoader, LookupOfTheRunningProcess) {
    // The no-argument form reads the process environment, so RAG_CONFIG is saved here and restored
    // below.
    const char* saved = std::getenv("RAG_CONFIG");
    std::string saved_value = saved ? saved : "";
    ::setenv("RAG_CONFIG", "/nowhere/config.toml", 1);
    EXPECT_EQ(find_config_path(), "/nowhere/config.toml");
    ::setenv("RAG_CONFIG", "/nowhere/\xff.toml", 1);
    std::string found = find_config_path();
    // The non-UTF-8 value is ignored; whatever lookup finds instead, by search or by the bare
    // name, ends in config.toml.
    EXPECT_NE(found, "/nowhere/\xff.toml");
    EXPECT_EQ(fs::path(found).filename(), "config.toml");
    if (saved) {
        ::setenv("RAG_CONFIG", saved_value.c_str(), 1);
    } else {
        ::unsetenv("RAG_CONFIG");
    }
}

// The parent directory is canonicalised, so a symlink, a ".." step or a doubled slash all resolve
// to the same app path.
TEST(ConfigLoader, BaseDirectoryIsTheCanonicalParent) {
    TempDir tmp;
    fs::create_directories(tmp.path() / "app" / "sub");
    fs::create_directory_symlink(tmp.path() / "app", tmp.path() / "link");
    const std::string app = (tmp.path() / "app").string();

    EXPECT_EQ(config_base_dir(app + "/config.toml"), app);
    EXPECT_EQ(config_base_dir((tmp.path() / "link" / "config.toml").string()), app);
    EXPECT_EQ(config_base_dir(app + "/sub/../config.toml"), app);
    EXPECT_EQ(config_base_dir(app + "//config.toml"), app);

    WorkingDirectory in_app(tmp.path() / "app");
    // Relative paths resolve against the current directory. A parent that cannot be canonicalised,
    // an empty path or "/" all fall back to the current directory, while "/config.toml" gives "/".
    EXPECT_EQ(config_base_dir("config.toml"), app);  // the empty parent: the current directory
    EXPECT_EQ(config_base_dir("sub/config.toml"), app + "/sub");
    EXPECT_EQ(config_base_dir("./config.toml"), app);
    EXPECT_EQ(config_base_dir("missing/config.toml"), app);  // cannot be canonicalised
    EXPECT_EQ(config_base_dir(""), app);
    EXPECT_EQ(config_base_dir("/config.toml"), "/");
    EXPECT_EQ(config_base_dir("/"), app);  // no parent: "."
}

TEST(ConfigLoader, ResolutionJoinsRelativeValuesOnly) {
    struct Case {
        std::string base, value, expected;
    };
    // Absolute values, including "//srv/x", are kept as they are. Relative ones are joined with a
    // single slash, with no normalising, so "..", "./" and "//" stay. An empty value gives the
    // base plus a slash, except under "/". ":memory:", a drive-letter path and "~" are all treated
    // as relative.
    const std::vector<Case> cases = {
        {"/app", "data/rag.db", "/app/data/rag.db"},
        {"/app", "../data/rag.db", "/app/../data/rag.db"},
        {"/app", "./models//m.onnx", "/app/./models//m.onnx"},
        {"/app", "/var/lib/rag.db", "/var/lib/rag.db"},
        {"/app", "//srv/x", "//srv/x"},
        {"/app", "", "/app/"},
        {"/", "", "/"},
        {"/", "data", "/data"},
        {"/app", ":memory:", "/app/:memory:"},
        {"/app", "C:\\data\\rag.db", "/app/C:\\data\\rag.db"},
        {"/app", "~/rag.db", "/app/~/rag.db"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(resolve_config_path(c.base, c.value), c.expected) << c.base << " + " << c.value;
    }

    auto config = deserialize_app_config(kFull);
    ASSERT_TRUE(config.ok());
    // Set to absolute so the test shows an absolute path survives resolution untouched.
    config->embedder.tokenizer_path = "/abs/tokenizer.json";
    // Only the five path fields change; base_url and model_type are left alone.
    resolve_config_paths(*config, "/base");
    EXPECT_EQ(config->rag.db_path, "/base/data/rag.db");
    EXPECT_EQ(config->embedder.onnx_path, "/base/models/model.onnx");
    EXPECT_EQ(config->embedder.tokenizer_path, "/abs/tokenizer.json");
    EXPECT_EQ(config->conversation.summary_dir, "/base/summaries");
    EXPECT_EQ(config->conversation.history_dir, "/base/history");
    EXPECT_EQ(config->llm.base_url, "http://127.0.0.1:8080/v1");  // not a path
    EXPECT_EQ(config->embedder.model_type, "e5");
}

TEST(ConfigLoader, FileBesideTheConfigurationResolvesAgainstItsDirectory) {
    TempDir tmp;
    const fs::path file = tmp.path() / "app" / "config.toml";
    // The whole flow: load the file, take its canonical directory, then resolve against it. The
    // ".." step stays in the result.
    write_file(file, replaced(kFull, "db_path = \"data/rag.db\"", "db_path = \"../data/rag.db\""));
    auto config = load_app_config(file.string());
    ASSERT_TRUE(config.ok()) << config.error();
    resolve_config_paths(*config, config_base_dir(file.string()));
    EXPECT_EQ(config->rag.db_path, (tmp.path() / "app").string() + "/../data/rag.db");
    EXPECT_EQ(config->conversation.history_dir, (tmp.path() / "app").string() + "/history");
}

}  // namespace
}  // namespace quorvel
