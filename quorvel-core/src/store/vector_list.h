// VectorList: the in-memory vectors of the index, by position, laid out for
// scanning; VectorStore holds one beside its list of chunks.
//
// Vectors may differ in length. Vectors of one length are kept together; once
// there are 16 of them they are interleaved in blocks of 16 (for component k,
// the k-th components of 16 vectors side by side: one cache line), so a scan
// reads memory once, in order, and scores 16 vectors at a time while each
// vector's sums are still taken in component order. Fewer than 16 vectors of
// one length, and vectors longer than 16384 components, are kept one by one,
// so that odd lengths cost no more memory than the vectors themselves.
//
// Threads: the const functions may run on several threads at once while no
// thread changes the list. cosine_scores spreads a large list over the core's
// worker pool and the calling thread, and returns when all of it is scored.
// Failure: only memory exhaustion (std::bad_alloc), after which the list is
// as it was.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

namespace quorvel {

namespace store {

// Grows a vector's capacity geometrically so that one push_back cannot throw:
// the store's lists make room first, so that a later step cannot fail half done.
template <typename T>
void make_room_for_one(std::vector<T>& v) {
    if (v.size() == v.capacity()) v.reserve(std::max<std::size_t>(16, v.capacity() * 2));
}

}  // namespace store

class VectorList {
public:
    VectorList() = default;
    VectorList(VectorList&&) noexcept = default;
    VectorList& operator=(VectorList&&) noexcept = default;
    VectorList(const VectorList&) = delete;
    VectorList& operator=(const VectorList&) = delete;

    std::size_t size() const { return slots_.size(); }
    bool empty() const { return slots_.empty(); }
    // Number of components of the vector at position i (i < size()).
    std::size_t length(std::size_t i) const;
    // A copy of the vector at position i (i < size()).
    std::vector<float> get(std::size_t i) const;

    // Appends a vector at position size(). On an exception nothing changed.
    void push_back(std::span<const float> vector);
    // Appends the vectors in order, as push_back of each would; 16 of one
    // length in a row that start a block are written a whole block at a time.
    // On an exception the vectors before the one that failed are appended.
    void push_back_all(std::span<const std::span<const float>> vectors);
    void clear();

    // The cosine similarity of the query to every vector, by position, in
    // 32-bit floats: 0 when the lengths differ or either sum of squares is 0,
    // else dot / (sqrt(qq) * sqrt(vv)), each sum taken in component order from
    // k = 0 with every product and sum rounded to float.
    std::vector<float> cosine_scores(std::span<const float> query) const;

    static constexpr std::size_t kLanes = 16;
    static constexpr std::size_t kMaxInterleavedLength = 16384;

    struct alignas(64) Row {
        float lane[kLanes];
    };

private:
    struct PageRelease {
        std::size_t bytes;  // 0 for rows from the heap
        bool mapped;        // from map_huge_pages(bytes), else from the heap
        void operator()(Row* rows) const noexcept;
    };
    // Zero-filled rows of `blocks` consecutive blocks, from block `first_block`
    // of its group on. A group's pages double in size up to about 2 MiB; those
    // are taken from the system in 2 MiB units it may back with huge pages
    // (fewer page faults while an index loads, fewer TLB misses in a scan).
    struct Page {
        std::unique_ptr<Row[], PageRelease> rows;
        std::size_t first_block = 0;
        std::size_t blocks = 0;
    };
    // Every vector of one length. Interleaved, member m sits in block
    // m / kLanes, lane m % kLanes, and block b is rows [0, dim) of its page
    // starting at (b - first_block) * dim. Otherwise plain holds the members.
    struct Group {
        std::size_t dim = 0;
        std::size_t count = 0;
        bool interleaved = false;
        std::vector<std::vector<float>> plain;
        std::vector<Page> pages;
        std::vector<std::size_t> positions;  // position of each member
    };
    struct Slot {
        std::size_t group = 0;
        std::size_t member = 0;
    };

    static Page allocate_page(std::size_t dim, std::size_t first_block, std::size_t blocks);
    static Row* block_rows(const Group& g, std::size_t block);
    static void append(Group& g, std::span<const float> vector);
    // The page that holds g's next block, added when g's pages are full.
    static const Page& page_for_next_block(Group& g);
    void score_group(const Group& g, std::span<const float> query, float qq,
                     std::vector<float>& scores) const;

    std::vector<Group> groups_;
    std::unordered_map<std::size_t, std::size_t> group_by_length_;
    std::vector<Slot> slots_;
};

}  // namespace quorvel
