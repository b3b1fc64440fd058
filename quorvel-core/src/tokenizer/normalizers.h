// Normalizers: the first step on each piece of text between added tokens,
// rewriting it before it is split into words. Built while loading, then only
// read: normalize is const and may run on several threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tokenizer/definition.h"

namespace quorvel::tokenizer {

struct Normalizer {
    virtual ~Normalizer() = default;
    virtual void normalize(std::string& s) const = 0;
};

// Builds the normalizer a definition describes at `where` (its path in the
// document, for the error messages); an unknown type fails the load.
std::unique_ptr<Normalizer> parse_normalizer(const json& j, const std::string& where, int depth = 0);

// Every byte as the printable character byte-level models use for it; also
// the last step of the byte-level pre-tokenizer.
std::string byte_level_encode(std::string_view s);

}  // namespace quorvel::tokenizer
