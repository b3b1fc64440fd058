// Models: the vocabulary step that turns each pre-tokenized word into ids.
// Built while loading, then only read: tokenize is const and may run on
// several threads at once. A word the model cannot encode (no unknown token
// to fall back on) fails with a Status naming the cause.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/result.h"
#include "tokenizer/definition.h"

namespace quorvel::tokenizer {

struct Model {
    virtual ~Model() = default;
    virtual Status tokenize(std::string_view word, std::vector<std::int64_t>& ids) const = 0;
    virtual std::int64_t token_to_id(const std::string& token) const = 0;  // -1 when absent
    virtual std::int64_t vocab_size() const = 0;
};

// Builds the model a definition describes at `where`, taking its vocabulary
// from `data` (read apart from the tree); an unknown type fails the load.
std::unique_ptr<Model> parse_model(const json& j, const std::string& where, VocabData& data);

}  // namespace quorvel::tokenizer
