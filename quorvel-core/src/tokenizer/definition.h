// Reading a tokenizer definition (tokenizer.json): the document itself, with
// the model's vocabulary collected into plain lists, and the field readers the
// component parsers share. Every reader fails the load by throwing LoadError,
// which only load_tokenizer catches; nothing here outlives the load.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tokenizer/tokenizer_text.h"

namespace quorvel::tokenizer {

using nlohmann::json;

// Thrown only while loading, caught in load_tokenizer.
struct LoadError {
    std::string message;
};

[[noreturn]] void load_fail(std::string message);

// The member `key` of an object, or null when it is absent or JSON null.
const json* member(const json& j, const char* key);

// Field readers: `where` names the component in the error message.
std::string get_string(const json& j, const char* key, const std::string& where);
std::string get_string_or(const json& j, const char* key, const std::string& where, std::string fallback);
bool get_bool_or(const json& j, const char* key, const std::string& where, bool fallback);
std::int64_t get_uint_or(const json& j, const char* key, const std::string& where, std::int64_t fallback);
const json& get_array(const json& j, const char* key, const std::string& where);
// The "type" of a component, which must be an object.
std::string type_of(const json& j, const std::string& where);

std::shared_ptr<Regex> compile_or_fail(const std::string& pattern, const std::string& where);
// A pattern field: {"String": "..."} into `literal` or {"Regex": "..."} into `regex`.
void parse_pattern(const json& j, const std::string& where, std::string& literal, std::shared_ptr<Regex>& regex);

// The parts of a Sequence (of normalizers, pre-tokenizers, post-processors
// or decoders): each element of the list `key`, read in order by `read_part`
// with its own place, "{where}.{key}[k]", for the error messages.
void read_sequence(const json& j, const char* key, const std::string& where,
                   const std::function<void(const json& part, const std::string& part_where)>& read_part);

// Sequences may nest, but not without end.
constexpr int kMaxNesting = 32;

// The vocabulary of the model, read apart from the tree: it is by far the
// largest part of a definition (a quarter of a million entries is common).
struct VocabData {
    enum class Kind { None, List, Object } kind = Kind::None;
    std::vector<std::string> pieces;  // List: [piece, score] entries
    std::vector<double> scores;
    std::vector<std::pair<std::string, std::int64_t>> entries;  // Object: token -> id
    std::string error;                                            // the first malformed entry
};

// Parses the document: everything but model.vocab becomes an ordinary JSON
// tree (model.vocab stays there as an empty placeholder of its kind), the
// vocabulary goes to `vocab`. Malformed JSON fails the load.
json read_definition(std::string_view text, VocabData& vocab);

}  // namespace quorvel::tokenizer
