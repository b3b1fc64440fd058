// Vector store benchmarks, run by hand:
//   build/bench/vector_store_bench
// - search_chunks over 100,000 vectors of 384 floats (top_k 5), beside a plain
//   sum over the same number of floats, on one thread and on as many threads as
//   the search may use: the memory-bandwidth floor. The ratios are printed last.
// - open_vector_store of a 100,000-chunk database file (rows and vectors loaded),
//   beside a plain SQLite read of the same rows by the same query (every
//   column's value fetched, nothing kept): the goal is at most 1.2 times it.
// - insert_chunk into a database file (each insert commits).
// The database is made once per run in a temporary folder and removed at exit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/mman.h>

#include "quorvel/vector_store.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;

// Every vector built here has kDim floats, and the fixture stores kChunks of them, so one full
// pass over the vectors reads 100,000 × 384 × 4 = 153,600,000 bytes.
constexpr std::size_t kChunks = 100000;
constexpr std::size_t kDim = 384;

// Draws each component from a standard normal distribution and divides by the vector's length, so
// every vector has length 1; the same seed gives the same sequence of vectors.
std::vector<float> random_unit_vector(std::mt19937& rng) {
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> v(kDim);
    float norm = 0.0f;
    for (float& x : v) {
        x = normal(rng);
        norm += x * x;
    }
    norm = std::sqrt(norm);
    for (float& x : v) x /= norm;
    return v;
}

std::string chunk_text(std::size_t i) {
    // About 400 characters of mixed Japanese and ASCII, as a real window holds.
    std::string s = fmt::format("文書 {} の段落。", i);
    while (s.size() < 1100) s += "検索拡張生成のための索引に格納された本文の例です。Sample text 12345. ";
    return s;
}

// SQLITE_DONE and SQLITE_ROW count as success because sqlite3_step returns them; any other code
// prints SQLite's message for the connection and ends the process.
void check(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
        std::exit(1);
    }
}

struct Fixture {
    fs::path dir;
    fs::path db_path;
    // The same floats as the store's vectors, one after another, in memory
    // backed by huge pages where the system allows, as the store's are.
    float* flat = nullptr;
    std::size_t flat_size = kChunks * kDim;
    std::unique_ptr<VectorStore> store;
    std::vector<float> query;

    Fixture() {
        std::string pattern = (fs::temp_directory_path() / "quorvel-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::exit(1);
        dir = pattern;
        db_path = dir / "index.db";
        {
            // Opening through the store first creates the tables the raw inserts below need; the
            // result goes out of scope at the end of the block, before the raw connection writes.
            auto created = open_vector_store(db_path.string());  // the schema
            if (!created) {
                std::fprintf(stderr, "%s\n", created.error().c_str());
                std::exit(1);
            }
        }
        std::mt19937 rng(42);
        // 2 << 20 is 2 MiB, the huge-page size the allocation is aligned to.
        const std::size_t huge = std::size_t{2} << 20;
        // Rounds the size up to a whole number of 2 MiB pages, since aligned_alloc needs a size
        // that is a multiple of the alignment: 153,600,000 bytes becomes 74 pages, 155,189,248
        // bytes.
        const std::size_t flat_bytes = (flat_size * sizeof(float) + huge - 1) / huge * huge;
        flat = static_cast<float*>(std::aligned_alloc(huge, flat_bytes));
        if (flat == nullptr) std::exit(1);
        ::madvise(flat, flat_bytes, MADV_HUGEPAGE);
        sqlite3* db = nullptr;
        check(sqlite3_open(db_path.c_str(), &db), db, "open");
        // One transaction around all 100,000 row pairs, so SQLite commits once instead of once per
        // insert.
        check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
        sqlite3_stmt* chunk = nullptr;
        sqlite3_stmt* embedding = nullptr;
        // The values follow the column order of the store's load query: id, source_type,
        // file_path, page (always NULL), chunk_index, content, ingested_at.
        check(sqlite3_prepare_v2(db, "INSERT INTO chunks VALUES (?1, 'text', ?2, NULL, ?3, ?4, '1700000000')",
                                 -1, &chunk, nullptr), db, "prepare");
        check(sqlite3_prepare_v2(db, "INSERT INTO embeddings VALUES (?1, ?2)", -1, &embedding, nullptr),
              db, "prepare");
        for (std::size_t i = 0; i < kChunks; ++i) {
            const std::vector<float> v = random_unit_vector(rng);
            std::copy(v.begin(), v.end(), flat + i * kDim);
            // Groups 40 chunks per file: chunk 85 goes to docs/report2.md with chunk_index 5.
            const std::string path = fmt::format("docs/report{}.md", i / 40);
            const std::string text = chunk_text(i);
            sqlite3_bind_int64(chunk, 1, static_cast<sqlite3_int64>(i));
            // SQLITE_TRANSIENT makes SQLite take its own copy, because path and text are destroyed
            // at the end of each loop pass.
            sqlite3_bind_text(chunk, 2, path.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(chunk, 3, static_cast<sqlite3_int64>(i % 40));
            sqlite3_bind_text(chunk, 4, text.c_str(), -1, SQLITE_TRANSIENT);
            check(sqlite3_step(chunk), db, "insert chunk");
            // Reset lets the same prepared statement run again for the next row; every parameter
            // is bound afresh anyway.
            sqlite3_reset(chunk);
            sqlite3_bind_int64(embedding, 1, static_cast<sqlite3_int64>(i));
            // The blob is the 384 floats' raw bytes, 1,536 bytes, in the machine's byte order.
            sqlite3_bind_blob(embedding, 2, v.data(), static_cast<int>(v.size() * 4), SQLITE_TRANSIENT);
            check(sqlite3_step(embedding), db, "insert embedding");
            sqlite3_reset(embedding);
        }
        sqlite3_finalize(chunk);
        sqlite3_finalize(embedding);
        check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
        sqlite3_close(db);

        auto opened = open_vector_store(db_path.string());
        // Reopening loads every row and vector into the store; a count other than kChunks ends the
        // process before any timing.
        if (!opened || opened->chunks().size() != kChunks) std::exit(1);
        store = std::make_unique<VectorStore>(std::move(opened).value());
        // Drawn after all stored vectors from the same generator, so the query is fixed across
        // runs and is not one of the stored vectors.
        query = random_unit_vector(rng);
    }
    ~Fixture() {
        // The store is dropped first so its database is closed before the folder holding it is
        // removed.
        store.reset();
        std::free(flat);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// Built in main after argument parsing so the database build is never timed, and reset there so
// the folder is removed before exit.
std::unique_ptr<Fixture> g_fixture;  // made in main before any timing

Fixture& fixture() { return *g_fixture; }

// hardware_concurrency may report 0; the floor makes that one thread.
std::size_t search_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

// A plain read of n floats: a sum with independent partial sums, so that only
// memory limits it.
float sum_floats(const float* p, std::size_t n) {
    // A GCC vector type of four floats; eight accumulators take 32 floats per step, and because
    // they are independent, no addition waits on the previous one.
    typedef float V __attribute__((vector_size(16)));
    V acc[8] = {};
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        for (int j = 0; j < 8; ++j) {
            V x;
            // memcpy loads the four floats without assuming the pointer is aligned to 16 bytes.
            std::memcpy(&x, p + i + 4 * j, sizeof x);
            acc[j] += x;
        }
    }
    float s = 0.0f;
    // Adds the floats left after the last full 32: for n = 100 the main loop covers 96 and this
    // loop the last 4.
    for (; i < n; ++i) s += p[i];
    for (int j = 0; j < 8; ++j) s += acc[j][0] + acc[j][1] + acc[j][2] + acc[j][3];
    return s;
}

void BM_SumFloatsOneThread(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(sum_floats(f.flat, f.flat_size));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.flat_size * 4));
}

void BM_SumFloatsAllThreads(benchmark::State& state) {
    const Fixture& f = fixture();
    const std::size_t threads = search_threads();
    // Each worker writes only its own slot, so no lock is needed.
    std::vector<float> partial(threads);
    for (auto _ : state) {
        std::vector<std::thread> workers;
        for (std::size_t t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                // Slices are as even as integer division allows: with 8 threads each gets
                // 4,800,000 of the 38,400,000 floats.
                const std::size_t first = f.flat_size * t / threads;
                const std::size_t last = f.flat_size * (t + 1) / threads;
                partial[t] = sum_floats(f.flat + first, last - first);
            });
        }
        for (std::thread& w : workers) w.join();
        benchmark::DoNotOptimize(partial.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.flat_size * 4));
}

void BM_SearchChunks(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        // Top 5 with a threshold of 0.0; the byte count below credits one full pass over all
        // vectors, so throughput compares directly with the plain sums.
        auto hits = search_chunks(*f.store, f.query, 5, 0.0f);
        benchmark::DoNotOptimize(hits.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunks * kDim * 4));
}

void BM_OpenVectorStore(benchmark::State& state) {
    const std::string path = fixture().db_path.string();
    for (auto _ : state) {
        auto store = open_vector_store(path);
        if (!store || store->chunks().size() != kChunks) state.SkipWithError("open failed");
        state.PauseTiming();  // dropping the store is not part of the open
        // Assigning an Error destroys the loaded store outside the timed part.
        store = Error{};
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kChunks));
}

// The reference of the open: the store's load query stepped to its end on a
// connection of its own, every column's value fetched, nothing kept.
void BM_PlainSqliteRead(benchmark::State& state) {
    const std::string path = fixture().db_path.string();
    for (auto _ : state) {
        sqlite3* db = nullptr;
        // A fresh read-only connection per iteration, so the connection's opening is timed just as
        // the store's open is.
        check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db, "open");
        sqlite3_stmt* s = nullptr;
        check(sqlite3_prepare_v2(db,
                                 "SELECT c.id, c.source_type, c.file_path, c.page, c.chunk_index, c.content, "
                                 "c.ingested_at, e.vector FROM chunks c JOIN embeddings e ON c.id = e.chunk_id "
                                 "ORDER BY c.id",
                                 -1, &s, nullptr),
              db, "prepare");
        std::size_t rows = 0, bytes = 0;
        while (sqlite3_step(s) == SQLITE_ROW) {
            ++rows;
            // Summing the integers and the lengths keeps every fetched value in use; the NULL page
            // reads as 0.
            bytes += static_cast<std::size_t>(sqlite3_column_int64(s, 0) + sqlite3_column_int64(s, 3) +
                                              sqlite3_column_int64(s, 4));
            for (int col : {1, 2, 5, 6}) {
                benchmark::DoNotOptimize(sqlite3_column_text(s, col));
                bytes += static_cast<std::size_t>(sqlite3_column_bytes(s, col));
            }
            benchmark::DoNotOptimize(sqlite3_column_blob(s, 7));
            bytes += static_cast<std::size_t>(sqlite3_column_bytes(s, 7));
        }
        sqlite3_finalize(s);
        sqlite3_close(db);
        if (rows != kChunks) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kChunks));
}

void BM_InsertChunk(benchmark::State& state) {
    // A separate file, so the 100,000-row database the other benchmarks read is not changed.
    const fs::path path = fixture().dir / "insert.db";
    auto opened = open_vector_store(path.string());
    if (!opened) {
        state.SkipWithError(opened.error().c_str());
        return;
    }
    VectorStore store = std::move(opened).value();
    std::mt19937 rng(7);
    const std::vector<float> v = random_unit_vector(rng);
    Chunk chunk;
    chunk.source_type = "text";
    chunk.file_path = "docs/report.md";
    chunk.content = chunk_text(0);
    chunk.ingested_at = "1700000000";
    for (auto _ : state) {
        // The same chunk and vector are inserted on every iteration.
        Status s = insert_chunk(store, chunk, v);
        if (!s) state.SkipWithError(s.error().c_str());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

BENCHMARK(BM_SumFloatsOneThread)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SumFloatsAllThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SearchChunks)->Unit(benchmark::kMillisecond)->UseRealTime();
// Five iterations, since each one reads the whole 100,000-row file.
BENCHMARK(BM_PlainSqliteRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_OpenVectorStore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_InsertChunk)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Keeps the wall time per iteration of every run for the ratios.
class Reporter : public benchmark::ConsoleReporter {
public:
    // Prints as usual, then keeps each benchmark's real time per iteration; aggregate rows such as
    // means are skipped, and a later run of the same name replaces the earlier one.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
                seconds[r.run_name.function_name] =
                    r.real_accumulated_time / static_cast<double>(r.iterations);
            }
        }
    }
    std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Unknown arguments stop the program before the costly database build.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    g_fixture = std::make_unique<Fixture>();
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto& s = reporter.seconds;
    // count is checked before operator[], so asking about a benchmark that never ran adds no
    // entry.
    auto have = [&s](const char* name) { return s.count(name) != 0 && s[name] > 0.0; };
    std::printf("\n%zu chunks x %zu floats, %zu threads available\n", kChunks, kDim, search_threads());
    if (have("BM_SearchChunks") && have("BM_SumFloatsAllThreads")) {
        // For example, 30 ms of search against 25 ms of summing prints 1.20, within the goal.
        std::printf("search / plain sum, all threads: %.2f (goal: at most 1.5)\n",
                    s["BM_SearchChunks"] / s["BM_SumFloatsAllThreads"]);
    }
    if (have("BM_SearchChunks") && have("BM_SumFloatsOneThread")) {
        std::printf("search / plain sum, one thread:  %.2f\n",
                    s["BM_SearchChunks"] / s["BM_SumFloatsOneThread"]);
    }
    if (have("BM_OpenVectorStore")) {
        std::printf("open of %zu chunks: %.0f ms (goal: well under 1000 ms)\n", kChunks,
                    s["BM_OpenVectorStore"] * 1e3);
    }
    if (have("BM_OpenVectorStore") && have("BM_PlainSqliteRead")) {
        std::printf("open / plain SQLite read of the same rows: %.2f (goal: at most 1.2)\n",
                    s["BM_OpenVectorStore"] / s["BM_PlainSqliteRead"]);
    }
    if (have("BM_InsertChunk")) {
        // The inverse of seconds per insert: 0.0005 s per insert prints 2000 per second.
        std::printf("insert_chunk: %.0f per second\n", 1.0 / s["BM_InsertChunk"]);
    }
    g_fixture.reset();  // removes the temporary database
    return 0;
}
