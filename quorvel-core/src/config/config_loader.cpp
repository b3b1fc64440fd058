// Reading config.toml. toml++ (header-only, TOML 1.1 features enabled,
// patched) comes in through config/toml_parse.h, which no other module includes.
#include "base/file_io.h"
#include "quorvel/config_loader.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>
#include <variant>
#include <vector>

#include "base/record_errors.h"
#include "config/config_testing.h"
#include "config/toml_parse.h"
#include "config/toml_report.h"
#include "quorvel/text_util.h"

namespace quorvel {

namespace {

// ---- Table reading ----

constexpr std::string_view kExpectString = "a string";
// These phrases name the expected type in the refusal messages built by invalid_type and
// invalid_value.
constexpr std::string_view kExpectBoolean = "a boolean";
constexpr std::string_view kExpectUnsigned = "an unsigned 64-bit integer";
constexpr std::string_view kExpectFloat32 = "a 32-bit float";

// A refusal of the table reader: the message, the node whose position is
// reported (the offending value, or the table lacking a key), and the keys
// leading to it (shown only when the node has no position).
struct TableError {
    std::string message;
    const toml::node* at = nullptr;
    // Each value's refusal gets its own copy of the key path, so the error owns it after the table
    // is left.
    std::vector<std::string> keys;
};

using Refusal = std::optional<TableError>;

// Turns a node into the phrase a refusal uses for what was found. Each value<> dereference matches
// the type already tested by the switch.
std::string describe_node(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string: return describe_string(*node.value<std::string_view>());
        case toml::node_type::integer: return describe_integer(*node.value<std::int64_t>());
        case toml::node_type::floating_point: return describe_float(*node.value<double>());
        case toml::node_type::boolean: return describe_boolean(*node.value<bool>());
        case toml::node_type::array: return std::string(kDescribeSequence);
        default: return std::string(kDescribeMap);  // tables and every date-time kind
    }
}

bool is_date_time(const toml::node& node) {
    return node.is_date() || node.is_time() || node.is_date_time();
}

// The four field types the reader can fill; read_value chooses its branch by the alternative held.
template <typename T>
using Member = std::variant<std::string T::*, std::uint64_t T::*, float T::*, bool T::*>;

// A field with required false keeps whatever value the caller put in out when its key is absent.
template <typename T>
struct FieldRule {
    std::string_view name;
    Member<T> member;
    bool required;
};

// self names the type in a wrong-type refusal; self_array names it when a positional array is too
// short.
template <typename T>
struct TableRules {
    std::string_view self;        // "struct RagConfig"
    std::string_view self_array;  // "struct RagConfig with 5 elements"
    std::vector<FieldRule<T>> fields;
};

// keys is taken by value and moved into the error, so a successful read only pays for the copy.
template <typename T>
Refusal read_value(const toml::node& node, const Member<T>& member, T& out, std::vector<std::string> keys) {
    auto refuse = [&](std::string message) {
        return TableError{std::move(message), &node, std::move(keys)};
    };
    if (auto text = std::get_if<std::string T::*>(&member)) {
        if (!node.is_string()) return refuse(invalid_type(describe_node(node), kExpectString));
        out.*(*text) = *node.value<std::string>();
    } else if (auto count = std::get_if<std::uint64_t T::*>(&member)) {
        if (!node.is_integer()) return refuse(invalid_type(describe_node(node), kExpectUnsigned));
        std::int64_t v = *node.value<std::int64_t>();
        // A negative integer is refused as a wrong value, not a wrong type; 0 is accepted. For
        // example, -1 yields invalid_value(describe_integer(-1), kExpectUnsigned).
        if (v < 0) return refuse(invalid_value(describe_integer(v), kExpectUnsigned));
        out.*(*count) = static_cast<std::uint64_t>(v);
    } else if (auto real = std::get_if<float T::*>(&member)) {
        if (node.is_floating_point()) {
            out.*(*real) = static_cast<float>(*node.value<double>());
        } else if (node.is_integer()) {
            // Integers are accepted for float fields, so score_threshold = 1 reads as 1.0f.
            out.*(*real) = static_cast<float>(*node.value<std::int64_t>());
        } else {
            return refuse(invalid_type(describe_node(node), kExpectFloat32));
        }
    } else if (auto flag = std::get_if<bool T::*>(&member)) {
        if (!node.is_boolean()) return refuse(invalid_type(describe_node(node), kExpectBoolean));
        out.*(*flag) = *node.value<bool>();
    }
    return std::nullopt;
}

// A table is read by key; an array is read by position, element i filling field i. A date-time
// reports a missing key, and any other node reports a wrong type.
template <typename T>
Refusal read_table(const toml::node& node, const TableRules<T>& rules, T& out, const std::vector<std::string>& keys) {
    if (const toml::table* table = node.as_table()) {
        std::vector<bool> seen(rules.fields.size(), false);
        // toml::table iterates in ascending byte order of the keys.
        for (auto&& [key, value] : *table) {
            // Each key is compared with every rule, and keys matching no rule are ignored. The
            // first bad value in key order is returned.
            for (std::size_t i = 0; i < rules.fields.size(); ++i) {
                if (key.str() != rules.fields[i].name) continue;
                std::vector<std::string> value_keys = keys;
                value_keys.emplace_back(key.str());
                if (Refusal r = read_value(value, rules.fields[i].member, out, std::move(value_keys))) return r;
                seen[i] = true;
            }
        }
        // Missing keys are checked only after every present value has been read, so a bad value is
        // reported before a missing one. Missing keys are reported in rule order.
        for (std::size_t i = 0; i < rules.fields.size(); ++i) {
            if (!seen[i] && rules.fields[i].required) {
                return TableError{missing_field(rules.fields[i].name), &node, keys};
            }
        }
        return std::nullopt;
    }
    if (const toml::array* array = node.as_array()) {
        // With a 5-element embedder array, fields 0–4 are filled and embed_batch_size keeps its
        // default. A 4-element rag array hits required field 4 and yields invalid_length(4,
        // "struct RagConfig with 5 elements").
        for (std::size_t i = 0; i < rules.fields.size(); ++i) {
            if (i >= array->size()) {
                if (rules.fields[i].required) {
                    return TableError{invalid_length(array->size(), rules.self_array), &node, keys};
                }
                break;  // the optional tail keeps its default
            }
            // An element's refusal carries the table's keys, not its index.
            if (Refusal r = read_value((*array)[i], rules.fields[i].member, out, keys)) return r;
        }
        return std::nullopt;  // elements past the last key are ignored
    }
    if (is_date_time(node)) {
        // A date-time reads as a table holding none of the keys.
        return TableError{missing_field(rules.fields.front().name), &node, keys};
    }
    return TableError{invalid_type(describe_node(node), rules.self), &node, keys};
}

// The rule order is both the positional order for the array form and the order in which missing
// keys are reported.
const TableRules<RagConfig>& rag_rules() {
    static const TableRules<RagConfig> rules{
        "struct RagConfig",
        "struct RagConfig with 5 elements",
        {
            {"db_path", &RagConfig::db_path, true},
            {"chunk_size", &RagConfig::chunk_size, true},
            {"chunk_overlap", &RagConfig::chunk_overlap, true},
            {"top_k", &RagConfig::top_k, true},
            {"score_threshold", &RagConfig::score_threshold, true},
        }};
    return rules;
}

const TableRules<EmbedderConfig>& embedder_rules() {
    static const TableRules<EmbedderConfig> rules{
        "struct EmbedderConfig",
        "struct EmbedderConfig with 6 elements",
        {
            {"model_type", &EmbedderConfig::model_type, true},
            {"onnx_path", &EmbedderConfig::onnx_path, true},
            {"tokenizer_path", &EmbedderConfig::tokenizer_path, true},
            {"doc_prefix", &EmbedderConfig::doc_prefix, true},
            {"query_prefix", &EmbedderConfig::query_prefix, true},
            {"embed_batch_size", &EmbedderConfig::embed_batch_size, false},
        }};
    return rules;
}

const TableRules<LlmConfig>& llm_rules() {
    static const TableRules<LlmConfig> rules{
        "struct LlmConfig",
        "struct LlmConfig with 3 elements",
        {
            {"base_url", &LlmConfig::base_url, true},
            {"model", &LlmConfig::model, true},
            {"api_key", &LlmConfig::api_key, true},
        }};
    return rules;
}

const TableRules<ConversationConfig>& conversation_rules() {
    static const TableRules<ConversationConfig> rules{
        "struct ConversationConfig",
        "struct ConversationConfig with 5 elements",
        {
            {"max_history_turns", &ConversationConfig::max_history_turns, true},
            {"summary_keep_recent", &ConversationConfig::summary_keep_recent, true},
            {"auto_save_summary", &ConversationConfig::auto_save_summary, true},
            {"summary_dir", &ConversationConfig::summary_dir, true},
            {"history_dir", &ConversationConfig::history_dir, true},
        }};
    return rules;
}

// Top-level keys iterate in ascending byte order (conversation, embedder, llm, rag), and the first
// refusal among them wins. Unknown keys are skipped. Missing tables are then reported in kTables
// order.
Refusal read_root(const toml::table& root, AppConfig& config) {
    static constexpr std::string_view kTables[] = {"rag", "embedder", "llm", "conversation"};
    bool seen[4] = {false, false, false, false};
    for (auto&& [key, value] : root) {
        std::string_view name = key.str();
        std::vector<std::string> keys{std::string(name)};
        Refusal r;
        if (name == "rag") {
            r = read_table(value, rag_rules(), config.rag, keys);
            seen[0] = true;
        } else if (name == "embedder") {
            // The default is set before reading because the key is optional, and an array or table
            // that omits it must leave 128 in place.
            config.embedder.embed_batch_size = 128;
            r = read_table(value, embedder_rules(), config.embedder, keys);
            seen[1] = true;
        } else if (name == "llm") {
            r = read_table(value, llm_rules(), config.llm, keys);
            seen[2] = true;
        } else if (name == "conversation") {
            r = read_table(value, conversation_rules(), config.conversation, keys);
            seen[3] = true;
        }
        if (r) return r;
    }
    for (int i = 0; i < 4; ++i) {
        // The root is passed as the node, and the key path stays empty because the missing key
        // belongs to the top level.
        if (!seen[i]) return TableError{missing_field(kTables[i]), &root, {}};
    }
    return std::nullopt;
}

// ---- Things TOML 1.1 forbids that the parser's draft mode lets through ----

bool is_bare_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

struct SyntaxRefusal {
    std::string message;
    toml::source_region where;
};

// Finds the first (in text order) unquoted key with characters outside
// A-Z a-z 0-9 _ - and the first hexadecimal float. The tree is walked without
// recursion and the text once, so deep or large documents cost little.
std::optional<SyntaxRefusal> check_draft_syntax(std::string_view text, const toml::table& root) {
    struct Probe {
        toml::source_region where;
        bool is_key;
        std::size_t offset;
    };
    std::vector<Probe> probes;
    // An explicit stack instead of recursion, so the depth of the document cannot exhaust the call
    // stack.
    std::vector<const toml::node*> pending{&root};
    while (!pending.empty()) {
        const toml::node* node = pending.back();
        pending.pop_back();
        if (const toml::table* table = node->as_table()) {
            for (auto&& [key, value] : *table) {
                bool bare_ok = true;
                for (char c : key.str()) bare_ok = bare_ok && is_bare_key_char(c);
                if (!bare_ok && key.source().begin.line > 0) probes.push_back({key.source(), true, 0});
                pending.push_back(&value);
            }
        } else if (const toml::array* array = node->as_array()) {
            for (const toml::node& element : *array) pending.push_back(&element);
        } else if (node->is_floating_point() && node->source().begin.line > 0) {
            probes.push_back({node->source(), false, 0});
        }
    }
    if (probes.empty()) return std::nullopt;

    auto before = [](const Probe& a, const Probe& b) {
        if (a.where.begin.line != b.where.begin.line) return a.where.begin.line < b.where.begin.line;
        return a.where.begin.column < b.where.begin.column;
    };
    // Sorting by position lets a single forward pass over the text place every probe, and the
    // first refusal returned is the first one in the text.
    std::sort(probes.begin(), probes.end(), before);
    // One pass over the text turns (line, column) into byte offsets.
    std::size_t pos = 0, line = 1, column = 1;
    for (Probe& probe : probes) {
        // Columns advance by one per character: the skip at the end of the loop passes over
        // continuation bytes, so a three-byte 日 moves the column by 1 and pos by 3.
        while (pos < text.size() && (line < probe.where.begin.line ||
                                     (line == probe.where.begin.line && column < probe.where.begin.column))) {
            if (text[pos] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
            ++pos;
            while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xc0) == 0x80) ++pos;
        }
        // A position past the end of the text leaves pos at text.size(); the rest is then empty
        // and the probe is not refused.
        probe.offset = pos;
    }
    for (const Probe& probe : probes) {
        std::string_view rest = text.substr(probe.offset);
        if (probe.is_key) {
            // A probed key is refused unless the text at its position opens a quote.
            if (!rest.empty() && rest.front() != '"' && rest.front() != '\'') {
                return SyntaxRefusal{
                    "invalid unquoted key: bare keys may hold only ASCII letters, digits, '_' and '-'",
                    probe.where};
            }
        } else {
            // The sign is skipped, so -0x1p3 is checked as 0x1p3.
            if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
            if (rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) {
                return SyntaxRefusal{"hexadecimal floating-point values are not allowed", probe.where};
            }
        }
    }
    return std::nullopt;
}

std::optional<config::TomlSpan> span_of(const toml::source_region& where) {
    if (where.begin.line == 0) return std::nullopt;
    return config::TomlSpan{where.begin.line, where.begin.column, where.end.line, where.end.column};
}

// ---- Files and paths ----

// The whole file as text, or the reason it cannot be read as UTF-8 text.
Result<std::string> read_utf8_file(const std::string& path) {
    Result<std::string> bytes = read_file_or_pipe_bytes(path);
    if (!bytes) return bytes;
    std::string& data = *bytes;
    // The check runs before parsing, so only valid UTF-8 reaches the parser and the report
    // renderer.
    if (!is_valid_utf8(data)) return Error{"stream did not contain valid UTF-8"};
    return data;
}

bool entry_exists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
}

}  // namespace

namespace {

// Three stages share one report renderer: the parse, the draft-syntax check, then the table
// reading. The first stage that refuses ends the read.
Result<AppConfig> parse_and_read(std::string_view toml_text) {
    toml::table root;
    try {
        root = toml::parse(toml_text);
    } catch (const toml::parse_error& e) {
        return Error{config::render_toml_report(toml_text, span_of(e.source()), {}, e.description())};
    } catch (const std::exception& e) {
        // Any other exception is reported without a position.
        return Error{config::render_toml_report(toml_text, std::nullopt, {}, e.what())};
    }
    if (auto refusal = check_draft_syntax(toml_text, root)) {
        return Error{config::render_toml_report(toml_text, span_of(refusal->where), {}, refusal->message)};
    }
    AppConfig config;
    if (Refusal r = read_root(root, config)) {
        // Without a node there is no span; the key path then locates the problem in the report.
        std::optional<config::TomlSpan> span = r->at ? span_of(r->at->source()) : std::nullopt;
        return Error{config::render_toml_report(toml_text, span, r->keys, r->message)};
    }
    return config;
}

}  // namespace

Result<AppConfig> deserialize_app_config(std::string_view toml_text) {
    // A byte order mark is skipped by the parser and does not count in its
    // columns; leave it out of the reported lines as well.
    if (toml_text.substr(0, 3) == "\xEF\xBB\xBF") toml_text.remove_prefix(3);

    // Deep documents are parsed on a stack of their own (see toml_parse.h).
    return config::run_toml_parse(toml_text, parse_and_read);
}

// The order of lookup is the RAG_CONFIG value if it is valid UTF-8 (returned without checking that
// the file exists), then the executable's folder, then the current folder and each parent. If
// nothing is found, the bare name is returned.
std::string find_config_path(const ConfigLookup& places) {
    static constexpr const char* kName = "config.toml";
    if (places.rag_config && is_valid_utf8(*places.rag_config)) return *places.rag_config;

    if (places.executable_path) {
        std::optional<std::string> dir = parent_folder(*places.executable_path);
        std::filesystem::path candidate =
            std::filesystem::path(dir && !dir->empty() ? *dir : std::string(".")) / kName;
        if (entry_exists(candidate)) return candidate.string();
    }

    // If the current folder could not be read, current_dir is empty and the first candidate is
    // just config.toml, relative.
    std::filesystem::path dir(places.current_dir);
    while (true) {
        std::filesystem::path candidate = dir / kName;
        if (entry_exists(candidate)) return candidate.string();
        std::optional<std::string> parent = parent_folder(dir.string());
        // The climb stops when parent_folder gives nothing or an empty string.
        if (!parent || parent->empty()) break;
        dir = *parent;
    }
    return kName;
}

std::string find_config_path() {
    ConfigLookup places;
    if (const char* value = std::getenv("RAG_CONFIG")) places.rag_config = std::string(value);
    std::error_code ec;
    // /proc/self/exe names the running executable on Linux. On failure the field stays unset and
    // that step of the lookup is skipped.
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && !exe.empty()) places.executable_path = exe.string();
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (!ec) places.current_dir = cwd.string();
    return find_config_path(places);
}

Error config_read_error(std::string_view cause) { return fail("Failed to read config: {}", cause); }

Error config_parse_error(std::string_view cause) { return fail("Failed to parse config: {}", cause); }

// The two prefixes tell a file that could not be read apart from one that was read but refused.
Result<AppConfig> load_app_config(const std::string& config_path) {
    Result<std::string> text = read_utf8_file(config_path);
    if (!text) return config_read_error(text.error());
    Result<AppConfig> config = deserialize_app_config(*text);
    if (!config) return config_parse_error(config.error());
    return config;
}

std::string config_base_dir(const std::string& config_path) {
    std::string parent = parent_folder(config_path).value_or(".");
    if (!parent.empty()) {
        // realpath allocates its result with malloc; the unique_ptr frees it on every path out.
        std::unique_ptr<char, decltype(&std::free)> real(::realpath(parent.c_str(), nullptr), &std::free);
        if (real) return std::string(real.get());
    }
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    // If realpath fails, the current folder is used instead, and "." when even that cannot be
    // read.
    if (ec || cwd.empty()) return ".";
    return cwd.string();
}

// Absolute values are kept as they are. With base "/etc/q" and value "db" the result is
// "/etc/q/db"; with base "/" it is "/db", with no doubled slash. An empty value yields the base
// followed by a slash.
std::string resolve_config_path(const std::string& base_dir, const std::string& value) {
    if (!value.empty() && value.front() == '/') return value;
    if (base_dir.empty()) return value;  // not produced by config_base_dir; keep relative values relative
    if (base_dir.back() == '/') return base_dir + value;
    return base_dir + "/" + value;
}

// Only these five fields are paths; URLs, model names, keys and prefixes are left as written.
void resolve_config_paths(AppConfig& config, const std::string& base_dir) {
    config.rag.db_path = resolve_config_path(base_dir, config.rag.db_path);
    config.embedder.onnx_path = resolve_config_path(base_dir, config.embedder.onnx_path);
    config.embedder.tokenizer_path = resolve_config_path(base_dir, config.embedder.tokenizer_path);
    config.conversation.summary_dir = resolve_config_path(base_dir, config.conversation.summary_dir);
    config.conversation.history_dir = resolve_config_path(base_dir, config.conversation.history_dir);
}

}  // namespace quorvel
