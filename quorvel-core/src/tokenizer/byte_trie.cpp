// Building the byte trie: the keys sorted, then the nodes numbered breadth
// first so that each node's edges form one row.
#include "tokenizer/byte_trie.h"

namespace quorvel::tokenizer {

void ByteTrie::build(const std::vector<std::string>& keys) {
    std::vector<std::uint32_t> order(keys.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        int c = keys[a].compare(keys[b]);
        return c != 0 ? c < 0 : a < b;
    });
    // The keys copied in sorted order, so that each level below reads
    // them front to back.
    std::string blob;
    std::vector<std::uint32_t> start(order.size() + 1);
    std::size_t total = 0;
    for (auto& k : keys) total += k.size();
    blob.reserve(total);
    for (std::size_t k = 0; k < order.size(); ++k) {
        start[k] = static_cast<std::uint32_t>(blob.size());
        blob += keys[order[k]];
    }
    start[order.size()] = static_cast<std::uint32_t>(blob.size());
    auto len = [&](std::uint32_t k) { return start[k + 1] - start[k]; };
    auto byte = [&](std::uint32_t k, std::uint32_t d) { return static_cast<unsigned char>(blob[start[k] + d]); };

    // Nodes are numbered breadth first, so the rows come out in order.
    struct Pending {
        std::uint32_t lo, hi, depth;
    };
    std::vector<Pending> queue;
    queue.reserve(total + 1);
    first.clear();
    labels.clear();
    targets.clear();
    values.clear();
    first.reserve(total + 2);
    values.reserve(total + 1);
    labels.reserve(total);
    targets.reserve(total);
    queue.push_back({0, static_cast<std::uint32_t>(order.size()), 0});
    for (std::size_t n = 0; n < queue.size(); ++n) {
        Pending p = queue[n];
        first.push_back(static_cast<std::uint32_t>(labels.size()));
        std::int32_t value = -1;
        std::uint32_t lo = p.lo;
        while (lo < p.hi && len(lo) == p.depth) {
            value = static_cast<std::int32_t>(order[lo]);  // equal keys: ascending ids, last wins
            ++lo;
        }
        values.push_back(value);
        while (lo < p.hi) {
            unsigned char b = byte(lo, p.depth);
            std::uint32_t hi = lo + 1;
            while (hi < p.hi && byte(hi, p.depth) == b) ++hi;
            labels.push_back(b);
            targets.push_back(static_cast<std::uint32_t>(queue.size()));
            queue.push_back({lo, hi, p.depth + 1});
            lo = hi;
        }
    }
    first.push_back(static_cast<std::uint32_t>(labels.size()));
}

}  // namespace quorvel::tokenizer
