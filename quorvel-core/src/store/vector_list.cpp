#include "store/vector_list.h"
#include "store/scan_kernels.h"

#include "base/huge_pages.h"
#include "base/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <thread>


// Scores must be the exact floats of "multiply, round, add, round" in
// component order: this file is built with -ffp-contract=off so that no
// multiply and add are fused (see quorvel-core/CMakeLists.txt), and the
// vector code below only does lane-wise what the scalar loop does.

namespace quorvel {

namespace {

using store::make_room_for_one;
using Row = VectorList::Row;
constexpr std::size_t kLanes = VectorList::kLanes;

// A scan below this many floats per thread is not worth another thread.
constexpr std::size_t kMinFloatsPerThread = std::size_t{1} << 20;

// For each lane of each of B blocks: dot = sum of q[k] * x[k] and
// vv = sum of x[k] * x[k], rounded to float after every multiply and every
// add, k ascending: the arithmetic of a scalar loop over one vector, done for
// B * kLanes vectors at once (several blocks give independent add chains).
template <int W, int B>
[[gnu::always_inline]] inline void score_blocks_impl(const Row* const* blocks, std::size_t dim,
                                                     const float* q, float* dot_out,
                                                     float* vv_out) {
    typedef float V __attribute__((vector_size(W * sizeof(float))));
    constexpr int kParts = static_cast<int>(kLanes) / W;
    V dot[B][kParts];
    V vv[B][kParts];
    for (int b = 0; b < B; ++b) {
        for (int j = 0; j < kParts; ++j) {
            dot[b][j] = V{};
            vv[b][j] = V{};
        }
    }
    for (std::size_t k = 0; k < dim; ++k) {
        const float qk = q[k];
#pragma GCC unroll 4
        for (int b = 0; b < B; ++b) {
            const float* row = blocks[b][k].lane;
#pragma GCC unroll 16
            for (int j = 0; j < kParts; ++j) {
                V x;
                std::memcpy(&x, row + j * W, sizeof x);
                dot[b][j] = dot[b][j] + qk * x;
                vv[b][j] = vv[b][j] + x * x;
            }
        }
    }
    for (int b = 0; b < B; ++b) {
        for (int j = 0; j < kParts; ++j) {
            std::memcpy(dot_out + b * kLanes + j * W, &dot[b][j], sizeof(V));
            std::memcpy(vv_out + b * kLanes + j * W, &vv[b][j], sizeof(V));
        }
    }
}

// Scores kBlocksPerCall blocks; their rows need not be adjacent.
constexpr int kBlocksPerCall = 2;
using BlockKernel = void (*)(const Row* const*, std::size_t, const float*, float*, float*);

void score_blocks_generic(const Row* const* blocks, std::size_t dim, const float* q, float* dot,
                          float* vv) {
    // Sixteen 4-wide sums fill the registers of the baseline instruction set.
    score_blocks_impl<4, 1>(blocks, dim, q, dot, vv);
    score_blocks_impl<4, 1>(blocks + 1, dim, q, dot + kLanes, vv + kLanes);
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) void score_blocks_avx2(const Row* const* blocks, std::size_t dim,
                                                       const float* q, float* dot, float* vv) {
    score_blocks_impl<8, kBlocksPerCall>(blocks, dim, q, dot, vv);
}

__attribute__((target("avx512f"))) void score_blocks_avx512(const Row* const* blocks,
                                                            std::size_t dim, const float* q,
                                                            float* dot, float* vv) {
    score_blocks_impl<16, kBlocksPerCall>(blocks, dim, q, dot, vv);
}
#endif

BlockKernel kernel_of(store::ScanKernel which) {
    switch (which) {
#if defined(__x86_64__) && defined(__GNUC__)
        case store::ScanKernel::avx512: return score_blocks_avx512;
        case store::ScanKernel::avx2: return score_blocks_avx2;
#endif
        default: return score_blocks_generic;
    }
}

// The kernels the host runs, widest first.
std::vector<store::ScanKernel> host_kernels() {
    std::vector<store::ScanKernel> kernels;
#if defined(__x86_64__) && defined(__GNUC__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) kernels.push_back(store::ScanKernel::avx512);
    if (__builtin_cpu_supports("avx2")) kernels.push_back(store::ScanKernel::avx2);
#endif
    kernels.push_back(store::ScanKernel::portable);
    return kernels;
}

// The kernel of every scan: the host's widest, unless a test chose another.
std::atomic<BlockKernel>& chosen_kernel() {
    static std::atomic<BlockKernel> kernel{kernel_of(host_kernels().front())};
    return kernel;
}

BlockKernel block_kernel() { return chosen_kernel().load(std::memory_order_relaxed); }

// The score of one vector from its sums; query_norm is sqrt(qq), qq != 0.
inline float cosine(float dot, float query_norm, float vv) {
    if (vv == 0.0f) return 0.0f;
    return dot / (query_norm * std::sqrt(vv));
}

}  // namespace

std::vector<store::ScanKernel> store::runnable_scan_kernels() { return host_kernels(); }

bool store::select_scan_kernel(store::ScanKernel which) {
    const std::vector<store::ScanKernel> runnable = host_kernels();
    if (std::find(runnable.begin(), runnable.end(), which) == runnable.end()) return false;
    chosen_kernel().store(kernel_of(which), std::memory_order_relaxed);
    return true;
}

void VectorList::PageRelease::operator()(Row* rows) const noexcept {
    if (mapped) unmap_huge_pages(rows, bytes);
    else delete[] rows;
}

VectorList::Page VectorList::allocate_page(std::size_t dim, std::size_t first_block,
                                           std::size_t blocks) {
    Page page;
    page.first_block = first_block;
    page.blocks = blocks;
    const std::size_t rows = blocks * dim;
    if (rows * sizeof(Row) >= kHugePageBytes / 2) {
        const std::size_t bytes = rows * sizeof(Row);
        page.rows = std::unique_ptr<Row[], PageRelease>(static_cast<Row*>(map_huge_pages(bytes)),
                                                        PageRelease{bytes, true});
        return page;
    }
    page.rows = std::unique_ptr<Row[], PageRelease>(new Row[rows](), PageRelease{0, false});
    return page;
}

VectorList::Row* VectorList::block_rows(const Group& g, std::size_t block) {
    auto after = std::upper_bound(g.pages.begin(), g.pages.end(), block,
                                  [](std::size_t b, const Page& p) { return b < p.first_block; });
    const Page& page = *(after - 1);
    return page.rows.get() + (block - page.first_block) * g.dim;
}

std::size_t VectorList::length(std::size_t i) const { return groups_[slots_[i].group].dim; }

std::vector<float> VectorList::get(std::size_t i) const {
    const Slot& slot = slots_[i];
    const Group& g = groups_[slot.group];
    if (!g.interleaved) return g.plain[slot.member];
    std::vector<float> v(g.dim);
    const Row* rows = block_rows(g, slot.member / kLanes);
    for (std::size_t k = 0; k < g.dim; ++k) v[k] = rows[k].lane[slot.member % kLanes];
    return v;
}

// Stores the vector as member g.count; changes nothing when it throws.
void VectorList::append(Group& g, std::span<const float> vector) {
    const std::size_t member = g.count;
    if (!g.interleaved) {
        if (g.dim != 0 && g.dim <= kMaxInterleavedLength && member + 1 == kLanes) {
            // The group fills its first block: interleave it from now on.
            Page first = allocate_page(g.dim, 0, 1);
            make_room_for_one(g.pages);
            Row* rows = first.rows.get();
            for (std::size_t m = 0; m < member; ++m) {
                for (std::size_t k = 0; k < g.dim; ++k) rows[k].lane[m] = g.plain[m][k];
            }
            for (std::size_t k = 0; k < g.dim; ++k) rows[k].lane[member] = vector[k];
            g.pages.push_back(std::move(first));
            std::vector<std::vector<float>>().swap(g.plain);
            g.interleaved = true;
            return;
        }
        std::vector<float> copy(vector.begin(), vector.end());
        make_room_for_one(g.plain);
        g.plain.push_back(std::move(copy));
        return;
    }
    const std::size_t block = member / kLanes;
    const Page& page = page_for_next_block(g);
    Row* rows = page.rows.get() + (block - page.first_block) * g.dim;
    for (std::size_t k = 0; k < g.dim; ++k) rows[k].lane[member % kLanes] = vector[k];
}

const VectorList::Page& VectorList::page_for_next_block(Group& g) {
    const std::size_t block = g.count / kLanes;
    const Page& last = g.pages.back();
    if (block == last.first_block + last.blocks) {
        const std::size_t largest = std::max<std::size_t>(1, kHugePageBytes / (g.dim * sizeof(Row)));
        Page next = allocate_page(g.dim, block, std::min(largest, last.blocks * 2));
        make_room_for_one(g.pages);
        g.pages.push_back(std::move(next));
    }
    return g.pages.back();
}

void VectorList::push_back(std::span<const float> vector) {
    const std::size_t dim = vector.size();
    make_room_for_one(slots_);

    std::size_t gi;
    bool created = false;
    auto found = group_by_length_.find(dim);
    if (found != group_by_length_.end()) {
        gi = found->second;
    } else {
        make_room_for_one(groups_);
        gi = groups_.size();
        group_by_length_.emplace(dim, gi);
        groups_.emplace_back();
        groups_.back().dim = dim;
        created = true;
    }
    Group& g = groups_[gi];
    try {
        make_room_for_one(g.positions);
        append(g, vector);
    } catch (...) {
        if (created) {
            groups_.pop_back();
            group_by_length_.erase(dim);
        }
        throw;
    }
    g.positions.push_back(slots_.size());
    slots_.push_back(Slot{gi, g.count});
    ++g.count;
}

void VectorList::push_back_all(std::span<const std::span<const float>> vectors) {
    std::size_t i = 0;
    while (i < vectors.size()) {
        const std::size_t dim = vectors[i].size();
        auto found = group_by_length_.find(dim);
        if (found == group_by_length_.end() || !groups_[found->second].interleaved ||
            groups_[found->second].count % kLanes != 0 || vectors.size() - i < kLanes ||
            !std::all_of(vectors.begin() + i, vectors.begin() + i + kLanes,
                         [dim](std::span<const float> v) { return v.size() == dim; })) {
            push_back(vectors[i]);
            ++i;
            continue;
        }
        // A whole block: every row written once, in order, instead of one
        // lane of every row per vector (a cache line touched 16 times).
        const std::size_t gi = found->second;
        Group& g = groups_[gi];
        if (slots_.capacity() - slots_.size() < kLanes) {
            slots_.reserve(std::max(slots_.size() + kLanes, slots_.capacity() * 2));
        }
        if (g.positions.capacity() - g.positions.size() < kLanes) {
            g.positions.reserve(std::max(g.positions.size() + kLanes, g.positions.capacity() * 2));
        }
        const Page& page = page_for_next_block(g);
        Row* rows = page.rows.get() + (g.count / kLanes - page.first_block) * g.dim;
        const float* from[kLanes];
        for (std::size_t l = 0; l < kLanes; ++l) from[l] = vectors[i + l].data();
        for (std::size_t k = 0; k < dim; ++k) {
            for (std::size_t l = 0; l < kLanes; ++l) rows[k].lane[l] = from[l][k];
        }
        for (std::size_t l = 0; l < kLanes; ++l) {
            g.positions.push_back(slots_.size());
            slots_.push_back(Slot{gi, g.count});
            ++g.count;
        }
        i += kLanes;
    }
}

void VectorList::clear() {
    groups_.clear();
    group_by_length_.clear();
    slots_.clear();
}

void VectorList::score_group(const Group& g, std::span<const float> query, float qq,
                             std::vector<float>& scores) const {
    const float query_norm = std::sqrt(qq);
    if (!g.interleaved) {
        for (std::size_t m = 0; m < g.count; ++m) {
            const std::vector<float>& v = g.plain[m];
            float dot = 0.0f;
            float vv = 0.0f;
            for (std::size_t k = 0; k < g.dim; ++k) {
                dot = dot + query[k] * v[k];
                vv = vv + v[k] * v[k];
            }
            scores[g.positions[m]] = cosine(dot, query_norm, vv);
        }
        return;
    }

    const std::size_t blocks = (g.count + kLanes - 1) / kLanes;
    const BlockKernel kernel = block_kernel();
    auto scan = [&](std::size_t first, std::size_t last) {
        alignas(64) float dot[kBlocksPerCall * kLanes];
        alignas(64) float vv[kBlocksPerCall * kLanes];
        const Row* rows[kBlocksPerCall];
        for (std::size_t b = first; b < last; b += kBlocksPerCall) {
            const std::size_t count = std::min<std::size_t>(kBlocksPerCall, last - b);
            // A short final call scores its last block again and ignores it.
            for (std::size_t i = 0; i < kBlocksPerCall; ++i) {
                rows[i] = block_rows(g, b + std::min(i, count - 1));
            }
            kernel(rows, g.dim, query.data(), dot, vv);
            for (std::size_t i = 0; i < count; ++i) {
                const std::size_t base = (b + i) * kLanes;
                const std::size_t lanes = std::min(kLanes, g.count - base);
                for (std::size_t l = 0; l < lanes; ++l) {
                    scores[g.positions[base + l]] =
                        cosine(dot[i * kLanes + l], query_norm, vv[i * kLanes + l]);
                }
            }
        }
    };

    std::size_t threads = 1;
    const std::size_t floats = blocks * kLanes * g.dim;
    if (floats >= 2 * kMinFloatsPerThread) {
        const std::size_t hw = std::max(1u, std::thread::hardware_concurrency());
        threads = std::min({hw, floats / kMinFloatsPerThread, blocks});
    }
    if (threads <= 1) {
        scan(0, blocks);
        return;
    }
    // The caller and threads-1 jobs on the worker pool take runs of blocks
    // from a shared counter, so that a thread the system holds back (or a job
    // no pool thread is free to start) delays the others by one run at most.
    // Each run's scores belong to that run's members only.
    const std::size_t run = std::max<std::size_t>(kBlocksPerCall, kMinFloatsPerThread / 4 / (kLanes * g.dim));
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        while (true) {
            const std::size_t first = next.fetch_add(run);
            if (first >= blocks) return;
            scan(first, std::min(blocks, first + run));
        }
    };
    JobGroup helpers;
    for (std::size_t t = 1; t < threads; ++t) helpers.submit(work);
    work();
    helpers.wait();
}

std::vector<float> VectorList::cosine_scores(std::span<const float> query) const {
    std::vector<float> scores(size(), 0.0f);
    float qq = 0.0f;
    for (float x : query) qq = qq + x * x;
    if (qq == 0.0f) return scores;  // a zero query scores 0 against everything
    // Vectors of another length than the query's keep their score 0.
    auto found = group_by_length_.find(query.size());
    if (found != group_by_length_.end()) score_group(groups_[found->second], query, qq, scores);
    return scores;
}

}  // namespace quorvel
