// Post-processors: the special tokens put around each text's ids after
// truncation. Of the reference's processors only the template of a single
// sequence matters here (pairs and offsets are never produced), so every
// understood type comes down to one template. Built while loading, then only
// read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tokenizer/definition.h"

namespace quorvel::tokenizer {

// One piece of the template: the text's own ids or some special tokens.
struct TemplatePiece {
    bool is_sequence;
    std::vector<std::int64_t> ids;  // special token ids
    std::int64_t type_id;
};

struct PostProcessor {
    std::vector<TemplatePiece> single;  // empty: the ids stay as they are
    // How many special tokens the template adds around the text.
    std::size_t added() const {
        std::size_t n = 0;
        for (auto& p : single) {
            if (!p.is_sequence) n += p.ids.size();
        }
        return n;
    }
};

// Reads the post-processor a definition describes at `where` into `out`
// (a Sequence applies its processors in order); an unknown type fails the load.
void parse_post_processor(const json& j, const std::string& where, PostProcessor& out, int depth = 0);

}  // namespace quorvel::tokenizer
