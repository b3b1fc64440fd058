// Pre-tokenizers: the step between normalisation and the model, cutting a
// piece of normalised text into the words the model turns into ids. Built
// while loading, then only read: pre_tokenize is const and may run on
// several threads at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tokenizer/definition.h"

namespace quorvel::tokenizer {

struct Word {
    std::string text;
    bool first;  // starts at the beginning of the original text
};

struct PreTokenizer {
    virtual ~PreTokenizer() = default;
    virtual void pre_tokenize(std::vector<Word>& words) const = 0;
};

// Builds the pre-tokenizer a definition describes at `where` (its path in
// the document, for the error messages); an unknown type fails the load.
std::unique_ptr<PreTokenizer> parse_pre_tokenizer(const json& j, const std::string& where, int depth = 0);

}  // namespace quorvel::tokenizer
