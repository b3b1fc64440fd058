// The byte trie that the Unigram model's vocabulary and the added tokens'
// matcher are walked in, byte by byte. Built once while loading, then only
// read, so lookups may run on several threads at once.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::tokenizer {

// A byte trie in compressed rows: the children of node n are the edges
// first[n] .. first[n+1], sorted by label.
struct ByteTrie {
    std::vector<std::uint32_t> first;
    std::vector<unsigned char> labels;
    std::vector<std::uint32_t> targets;
    std::vector<std::int32_t> values;

    // keys[i] gets value i; for a repeated key the last one wins.
    void build(const std::vector<std::string>& keys);

    // The value of exactly `key`, or -1.
    std::int64_t find(std::string_view key) const {
        std::int64_t node = 0;
        for (unsigned char c : key) {
            node = child(static_cast<std::uint32_t>(node), c);
            if (node < 0) return -1;
        }
        return values[static_cast<std::size_t>(node)];
    }

    std::int64_t child(std::uint32_t node, unsigned char b) const {
        auto lo = labels.begin() + first[node], hi = labels.begin() + first[node + 1];
        auto it = std::lower_bound(lo, hi, b);
        if (it == hi || *it != b) return -1;
        return targets[static_cast<std::size_t>(it - labels.begin())];
    }
};

}  // namespace quorvel::tokenizer
