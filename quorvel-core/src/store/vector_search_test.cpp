// Retrieval: search results against a plain reference, every scan kernel,
// the pool, and retrieval from a current store or a snapshot.
#include "testing/pool_held.h"
#include "testing/scratch_dir.h"
#include "quorvel/vector_store.h"
#include "store/vector_list.h"
#include "store/store_testing.h"
#include "store/scan_kernels.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include "store/store_test_support.h"

namespace quorvel {
namespace {

using namespace store;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---------------------------------------------------------------------------
// Currency and snapshots: a retrieval from the state's store (while current)
// or from a snapshot gives exactly the hits of a freshly opened store.

// Searches `state` when it is current for `path`, else the snapshot; checks
// the hits against a fresh open and tells which of the two answered.
enum class Answered { state, snapshot };
Answered expect_fresh_results(const VectorStore& state, const std::string& path,
                              std::shared_ptr<const VectorStore>* snapshot_out = nullptr) {
    const std::vector<float> query = {1.0f, 0.5f};
    VectorStore fresh = open_ok(path);
    const std::vector<SearchHit> expected = search_chunks(fresh, query, 100, -2.0f);
    std::optional<bool> empty = store_empty_if_current(state, path);
    std::optional<std::vector<SearchHit>> got = search_if_current(state, path, query, 100, -2.0f);
    Answered answered = Answered::state;
    if (!got || !empty) {
        auto snapshot = open_index_snapshot(path);
        EXPECT_TRUE(snapshot.ok()) << snapshot.error();
        if (!snapshot.ok()) return Answered::snapshot;
        empty = (*snapshot)->chunks().empty();
        got = search_chunks(**snapshot, query, 100, -2.0f);
        if (snapshot_out) *snapshot_out = *snapshot;
        answered = Answered::snapshot;
    }
    EXPECT_EQ(*empty, fresh.chunks().empty());
    EXPECT_EQ(got->size(), expected.size());
    for (std::size_t i = 0; i < got->size() && i < expected.size(); ++i) {
        EXPECT_EQ((*got)[i].chunk.id, expected[i].chunk.id) << i;
        EXPECT_EQ((*got)[i].chunk.content, expected[i].chunk.content) << i;
        EXPECT_TRUE(same_bits((*got)[i].score, expected[i].score)) << i;
    }
    return answered;
}

TEST(VectorStoreCurrency, RetrievalEqualsAFreshOpenAfterEveryKindOfChange) {
    TempDir tmp;
    const std::string path = (tmp / "index.db").string();
    clear_index_snapshots();
    VectorStore state = open_ok(path);
    int n = 0;
    auto add = [&](VectorStore& s) { insert_ok(s, make_chunk(n), {1.0f, float(n % 3) - 1.0f}); ++n; };
    add(state);
    add(state);

    struct Case {
        const char* change;
        std::function<void()> apply;
        Answered answered;
    };
    std::unique_ptr<VectorStore> other;
    const std::vector<Case> cases = {
        {"nothing", [] {}, Answered::state},
        {"an ingest through the state's store", [&] { add(state); add(state); }, Answered::state},
        // Each reset is followed by the removal of the old rows: waited for,
        // since its commits change the file for the snapshots' connections.
        {"reset_index",
         [&] {
             ASSERT_TRUE(clear_index(state).ok());
             VectorStoreTesting::wait_for_clearing(state);
         },
         Answered::state},
        {"an ingest after the reset", [&] { add(state); }, Answered::state},
        {"another connection of this process",
         [&] {
             other = std::make_unique<VectorStore>(open_ok(path));
             add(*other);
         },
         Answered::snapshot},
        {"the state's own ingest meanwhile", [&] { add(state); }, Answered::snapshot},
        {"another process",
         [&] {
             const std::string sql = fmt::format(
                 "INSERT INTO chunks VALUES (100, 'text', 'p', NULL, 0, 'from outside', '1');"
                 "INSERT INTO embeddings VALUES (100, x'0000803f0000803f');");
             ASSERT_EQ(std::system(fmt::format("sqlite3 '{}' \"{}\"", path, sql).c_str()), 0);
         },
         Answered::snapshot},
        {"reset_index after the others wrote",
         [&] {
             ASSERT_TRUE(clear_index(state).ok());
             VectorStoreTesting::wait_for_clearing(state);
         },
         Answered::state},
        {"the file replaced by another index",
         [&] {
             other.reset();
             for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix);
             VectorStore replacement = open_ok(path);
             add(replacement);
         },
         Answered::snapshot},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.change);
        k.apply();
        std::shared_ptr<const VectorStore> first, second;
        EXPECT_EQ(expect_fresh_results(state, path, &first), k.answered);
        EXPECT_EQ(expect_fresh_results(state, path, &second), k.answered);
        // An unchanged file is not loaded again.
        EXPECT_EQ(first.get(), second.get());
    }
}

TEST(VectorStoreCurrency, StoreOutOfIdOrderIsNeverCurrent) {
    TempDir tmp;
    const fs::path path = tmp / "index.db";
    { open_ok(path.string()); }
    {
        RawDb raw(path);
        for (int id : {0, 5}) {
            raw.exec(fmt::format("INSERT INTO chunks VALUES ({}, 'text', 'old', NULL, 0, 'old', '1')", id));
            raw.exec(fmt::format("INSERT INTO embeddings VALUES ({}, x'0000803f0000803f')", id));
        }
    }
    VectorStore state = open_ok(path.string());
    EXPECT_EQ(expect_fresh_results(state, path.string()), Answered::state);
    insert_ok(state, make_chunk(1), {1.0f, 1.0f});  // id 2, after 5 in memory
    ASSERT_THAT(ids(state), ElementsAre(0, 5, 2));
    EXPECT_EQ(expect_fresh_results(state, path.string()), Answered::snapshot);
}

TEST(VectorStoreCurrency, SnapshotOfABadIndexFailsAsTheOpenDoes) {
    TempDir tmp;
    const fs::path path = tmp / "index.db";
    { open_ok(path.string()); }
    auto good = open_index_snapshot(path.string());
    ASSERT_TRUE(good.ok());
    RawDb(path).exec("INSERT INTO chunks VALUES (0, 'text', 'p', 2147483648, 0, 'c', '1');"
                     "INSERT INTO embeddings VALUES (0, x'00');");
    auto snapshot = open_index_snapshot(path.string());
    auto fresh = open_vector_store(path.string());
    ASSERT_FALSE(snapshot.ok());
    ASSERT_FALSE(fresh.ok());
    EXPECT_EQ(snapshot.error(), fresh.error());
    EXPECT_THAT(snapshot.error(), StartsWith("DB row error: "));
    auto memory = open_index_snapshot(":memory:");
    ASSERT_TRUE(memory.ok());
    EXPECT_TRUE((*memory)->chunks().empty());
}

// ---------------------------------------------------------------------------
// Search

// The score as plainly written: one scalar loop, every product rounded
// before it is added.
float reference_score(const std::vector<float>& v, const std::vector<float>& q) {
    if (v.size() != q.size()) return 0.0f;
    float dot = 0.0f, qq = 0.0f, vv = 0.0f;
    for (std::size_t k = 0; k < q.size(); ++k) {
        volatile float p = q[k] * v[k];
        dot = dot + p;
        volatile float pq = q[k] * q[k];
        qq = qq + pq;
        volatile float pv = v[k] * v[k];
        vv = vv + pv;
    }
    if (qq == 0.0f || vv == 0.0f) return 0.0f;
    return dot / (std::sqrt(qq) * std::sqrt(vv));
}

// The search as plainly written: a stable sort, the cut, the threshold. NaN
// scores are put last, as the store does.
std::vector<std::pair<std::size_t, float>> reference_search(
    const std::vector<std::vector<float>>& vectors, const std::vector<float>& q,
    std::uint64_t top_k, float threshold) {
    std::vector<std::pair<std::size_t, float>> scored;
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        scored.emplace_back(i, reference_score(vectors[i], q));
    }
    std::stable_partition(scored.begin(), scored.end(),
                          [](const auto& p) { return !std::isnan(p.second); });
    auto numbers_end = std::find_if(scored.begin(), scored.end(),
                                    [](const auto& p) { return std::isnan(p.second); });
    std::stable_sort(scored.begin(), numbers_end,
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    if (scored.size() > top_k) scored.resize(top_k);
    std::vector<std::pair<std::size_t, float>> kept;
    for (const auto& p : scored) {
        if (p.second >= threshold) kept.push_back(p);
    }
    return kept;
}

void expect_same_search(const VectorStore& store, const std::vector<std::vector<float>>& vectors,
                        const std::vector<float>& q, std::uint64_t top_k, float threshold) {
    SCOPED_TRACE(::testing::Message() << "top_k " << top_k << " threshold " << threshold);
    const auto want = reference_search(vectors, q, top_k, threshold);
    const auto got = search_chunks(store, q, top_k, threshold);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].chunk.id, store.chunks()[want[i].first].id) << "rank " << i;
        EXPECT_TRUE(same_bits(got[i].score, want[i].second))
            << "rank " << i << ": " << got[i].score << " vs " << want[i].second;
    }
}

TEST(VectorStoreSearch, ScoresAndOrderAreExactlyThoseOfThePlainLoop) {
    // Enough vectors that the scan runs on several threads, with ties,
    // zero vectors, other lengths, huge and tiny components and a NaN.
    std::mt19937 rng(1234);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    const std::size_t dim = 384;
    std::vector<std::vector<float>> vectors;
    for (std::size_t i = 0; i < 6200; ++i) {
        std::vector<float> v(dim);
        for (float& x : v) x = normal(rng);
        if (i % 97 == 0) v = vectors.empty() ? v : vectors[i / 2];    // ties
        if (i % 211 == 0) v.assign(dim, 0.0f);                        // zero vector
        if (i % 331 == 0) v.resize(dim - 1);                          // other length
        if (i % 401 == 0) v[3] = 1e30f;                               // overflowing sums
        if (i % 503 == 0) v[5] = 1e-40f;                              // subnormal
        if (i == 777) v[10] = std::numeric_limits<float>::quiet_NaN();
        vectors.push_back(v);
    }
    VectorStore store = open_ok(":memory:");
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        insert_ok(store, make_chunk(static_cast<int>(i)), vectors[i]);
    }
    std::vector<float> q(dim);
    for (float& x : q) x = normal(rng);

    expect_same_search(store, vectors, q, vectors.size(), -std::numeric_limits<float>::infinity());
    expect_same_search(store, vectors, q, 5, 0.0f);
    expect_same_search(store, vectors, q, 100, 0.05f);
    expect_same_search(store, vectors, vectors[194], 10, -1.0f);  // a stored vector, with ties
    expect_same_search(store, vectors, std::vector<float>(dim - 1, 0.5f), 50, 0.0f);
}

TEST(VectorListLayout, EveryLayoutKeepsItsVectorsAndScoresExactly) {
    // Lengths whose groups stay one by one (5 of length 3, long vectors),
    // become interleaved exactly at the 16th member (length 7), or span several
    // pages of growing size (length 24), pushed in a shuffled order.
    std::mt19937 rng(99);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<std::size_t> lengths;
    lengths.insert(lengths.end(), 5, 3);
    lengths.insert(lengths.end(), 16, 7);
    lengths.insert(lengths.end(), 1000, 24);
    lengths.insert(lengths.end(), 3, VectorList::kMaxInterleavedLength + 1);
    lengths.insert(lengths.end(), 2, 0);
    std::shuffle(lengths.begin(), lengths.end(), rng);

    VectorList list;
    std::vector<std::vector<float>> vectors;
    for (std::size_t n : lengths) {
        std::vector<float> v(n);
        for (float& x : v) x = normal(rng);
        list.push_back(v);
        vectors.push_back(std::move(v));
    }
    // The same vectors appended in runs of every size from 1 to 40, whole
    // blocks at a time where a run allows.
    VectorList bulk;
    for (std::size_t i = 0, run = 1; i < vectors.size(); i += run, run = run % 40 + 1) {
        std::vector<std::span<const float>> spans;
        for (std::size_t j = i; j < std::min(vectors.size(), i + run); ++j) spans.emplace_back(vectors[j]);
        bulk.push_back_all(spans);
    }
    for (const VectorList* l : {static_cast<const VectorList*>(&list), static_cast<const VectorList*>(&bulk)}) {
        ASSERT_EQ(l->size(), vectors.size());
        for (std::size_t i = 0; i < vectors.size(); ++i) {
            ASSERT_EQ(l->length(i), vectors[i].size());
            ASSERT_EQ(l->get(i), vectors[i]) << i;
        }
        for (std::size_t n : {std::size_t{3}, std::size_t{7}, std::size_t{24},
                              VectorList::kMaxInterleavedLength + 1, std::size_t{5}}) {
            std::vector<float> q(n);
            for (float& x : q) x = normal(rng);
            const std::vector<float> scores = l->cosine_scores(q);
            ASSERT_EQ(scores.size(), vectors.size());
            for (std::size_t i = 0; i < vectors.size(); ++i) {
                ASSERT_TRUE(same_bits(scores[i], reference_score(vectors[i], q)))
                    << "length " << n << ", position " << i;
            }
        }
    }
    list.clear();
    EXPECT_TRUE(list.empty());
    list.push_back(std::vector<float>{1.0f, 2.0f});
    EXPECT_EQ(list.get(0), (std::vector<float>{1.0f, 2.0f}));
}

// Every scan kernel the host runs, not only the one it picks: groups of one
// block, of a block and a few, of an odd number of blocks (the last call of
// the two-block kernels scores a short pair) and of many, at lengths from one
// component up; and a list large enough that the scan is spread over threads.
TEST(VectorListKernels, EveryKernelTheHostRunsScoresExactlyAsTheScalarLoop) {
    struct Shape {
        std::size_t count;
        std::size_t dim;
    };
    const std::vector<Shape> shapes = {{16, 1}, {17, 2}, {31, 3}, {32, 8}, {33, 9}, {47, 15},
                                       {48, 16}, {49, 17}, {80, 33}, {87, 384}, {6000, 384}};
    std::mt19937 rng(7);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<std::vector<float>> vectors;
    VectorList list;
    for (const Shape& shape : shapes) {
        for (std::size_t m = 0; m < shape.count; ++m) {
            std::vector<float> v(shape.dim);
            for (float& x : v) x = normal(rng);
            if (m == 5) v.assign(shape.dim, 0.0f);  // a zero vector in a lane
            if (m == 9) v[0] = 1e30f;              // overflowing sums
            list.push_back(v);
            vectors.push_back(std::move(v));
        }
    }
    const std::vector<ScanKernel> kernels = runnable_scan_kernels();
    ASSERT_FALSE(kernels.empty());
    EXPECT_EQ(kernels.back(), ScanKernel::portable);
    for (ScanKernel kernel : kernels) {
        const char* const names[] = {"avx512", "avx2", "portable"};
        SCOPED_TRACE(names[static_cast<int>(kernel)]);
        ASSERT_TRUE(select_scan_kernel(kernel));
        for (const Shape& shape : shapes) {
            std::vector<float> q(shape.dim);
            for (float& x : q) x = normal(rng);
            const std::vector<float> scores = list.cosine_scores(q);
            ASSERT_EQ(scores.size(), vectors.size());
            for (std::size_t i = 0; i < vectors.size(); ++i) {
                ASSERT_TRUE(same_bits(scores[i], reference_score(vectors[i], q)))
                    << "length " << shape.dim << ", position " << i;
            }
        }
    }
    ASSERT_TRUE(select_scan_kernel(kernels.front()));
}

// Every thread of the worker pool held by other work (an ingest's embedding
// batches, say): loading an index and a search spread over threads still
// finish, on the calling thread, with the same results.
TEST(VectorStoreThreads, LoadAndSearchFinishWhileEveryPoolThreadIsBusy) {
    TempDir tmp;
    const fs::path path = tmp / "index.db";
    const int rows = 5000;  // several batches of the loader
    { open_ok(path.string()); }
    {
        RawDb raw(path);
        raw.exec(fmt::format(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
            "INSERT INTO chunks SELECT i, 'text', 'docs/' || i || '.md', NULL, i, '本文 ' || i, "
            "'1700000000' FROM n; "
            "INSERT INTO embeddings SELECT id, x'0000803f00000040' FROM chunks;",
            rows - 1));
    }
    std::mt19937 rng(3);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<std::vector<float>> vectors(6000, std::vector<float>(384));
    VectorList list;
    for (auto& v : vectors) {
        for (float& x : v) x = normal(rng);
        list.push_back(v);
    }
    std::vector<float> q(384);
    for (float& x : q) x = normal(rng);

    testing::PoolHeld held;
    VectorStore store = open_ok(path.string());
    ASSERT_EQ(store.chunks().size(), static_cast<std::size_t>(rows));
    for (int i = 0; i < rows; i += 997) {
        EXPECT_EQ(store.chunks()[i].id, i);
        EXPECT_EQ(store.chunks()[i].content, "本文 " + std::to_string(i));
        EXPECT_EQ(store.vectors().get(i), (std::vector<float>{1.0f, 2.0f}));
    }
    const std::vector<float> scores = list.cosine_scores(q);
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        ASSERT_TRUE(same_bits(scores[i], reference_score(vectors[i], q))) << i;
    }
}

class SmallSearch : public ::testing::Test {
protected:
    void SetUp() override {
        // Scores against the query {1, 0}: 0.6, 1, 0.6, 0 (other length), 0 (zero), -1.
        for (const std::vector<float>& v : std::vector<std::vector<float>>{
                 {3, 4}, {2, 0}, {0.6f, 0.8f}, {1, 0, 0}, {0, 0}, {-5, 0}}) {
            insert_ok(store, make_chunk(static_cast<int>(store.chunks().size())), v);
        }
    }
    std::vector<std::int64_t> hit_ids(std::vector<float> q, std::uint64_t top_k, float threshold) {
        std::vector<std::int64_t> out;
        for (const SearchHit& h : search_chunks(store, q, top_k, threshold)) out.push_back(h.chunk.id);
        return out;
    }
    VectorStore store = open_ok(":memory:");
};

TEST_F(SmallSearch, CutsByTopKBeforeTheThreshold) {
    EXPECT_THAT(hit_ids({1, 0}, 10, 0.0f), ElementsAre(1, 0, 2, 3, 4));
    EXPECT_THAT(hit_ids({1, 0}, 10, -1.0f), ElementsAre(1, 0, 2, 3, 4, 5));
    EXPECT_THAT(hit_ids({1, 0}, 2, 0.0f), ElementsAre(1, 0));
    EXPECT_THAT(hit_ids({1, 0}, 3, 0.7f), ElementsAre(1));
    EXPECT_THAT(hit_ids({1, 0}, 0, -1.0f), ElementsAre());
    EXPECT_THAT(hit_ids({1, 0}, std::numeric_limits<std::uint64_t>::max(), 0.5f),
                ElementsAre(1, 0, 2));
    EXPECT_THAT(hit_ids({1, 0}, 10, 1.5f), ElementsAre());
}

TEST_F(SmallSearch, ThresholdEqualToTheScoreIsKept) {
    auto hits = search_chunks(store, std::vector<float>{1, 0}, 10, 0.6f);
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(hits[1].score, 0.6f);
    EXPECT_EQ(hits[1].chunk.id, 0);  // equal scores in store order
    EXPECT_EQ(hits[2].chunk.id, 2);
    EXPECT_EQ(hits[1].chunk.content, "内容 0");
}

TEST_F(SmallSearch, ZeroOrOtherLengthQueryScoresZero) {
    for (const auto& q : {std::vector<float>{0, 0}, std::vector<float>{1, 2, 3, 4}, std::vector<float>{}}) {
        auto hits = search_chunks(store, q, 10, -1.0f);
        ASSERT_EQ(hits.size(), 6u);
        for (std::size_t i = 0; i < hits.size(); ++i) {
            EXPECT_EQ(hits[i].score, 0.0f);
            EXPECT_EQ(hits[i].chunk.id, static_cast<std::int64_t>(i));
        }
    }
    // The three-component vector is scored against a query of its own length.
    EXPECT_THAT(hit_ids({1, 0, 0}, 1, 0.5f), ElementsAre(3));
}

TEST_F(SmallSearch, NanScoresAreNeverReturned) {
    insert_ok(store, make_chunk(6), {std::numeric_limits<float>::quiet_NaN(), 1});
    insert_ok(store, make_chunk(7), {std::numeric_limits<float>::infinity(), 1});
    EXPECT_THAT(hit_ids({1, 0}, 1, -1.0f), ElementsAre(1));
    EXPECT_THAT(hit_ids({1, 0}, 100, -std::numeric_limits<float>::infinity()),
                ElementsAre(1, 0, 2, 3, 4, 5));
    // A NaN query: every score of its length is NaN but the zero vector's.
    EXPECT_THAT(hit_ids({std::numeric_limits<float>::quiet_NaN(), 0}, 100, -1.0f),
                ElementsAre(3, 4));
}

}  // namespace
}  // namespace quorvel
