// Latency of the chat command up to its first stream_token, against a
// loopback chat-completions server that answers at once, side by side with
// the same streamed request sent straight to that server: the gap is our own
// overhead (model, index, prompt). Also the state that start-up builds before
// the window (a cold model load and the index load) and the peak memory of
// the process.
//
//   BM_ServerAlone                 the streamed request on its own (reference)
//   BM_ChatFirstToken/rag/chunks/cached
//                                  chat with useRag off (0) or on (1), at
//                                  0, 10,000, 100,000 and 1,000,000 chunks;
//                                  cached 1: the model cache and the state's
//                                  index (or its snapshot) in use, as the
//                                  program runs; cached 0: both caches
//                                  cleared before every chat and the state's
//                                  store on a copy of the index, so that each
//                                  chat loads the model and the index afresh
//                                  (the cost of the uncached road)
//   BM_ChatPeakMemory/chunks/cached  the peak resident memory of one chat with
//                                  useRag on beside the resident memory of the
//                                  state (its store plus the model)
//   BM_StartupState/chunks         a cold model load, the index load, the client
//
// After the table: each chat's first-token overhead, its time to the first
// piece less the server's alone.
//
// Run by hand, e.g.
//   build/bench/chat_latency_bench --benchmark_repetitions=10
//   QUORVEL_BENCH_MODEL_DIR=/tmp/e5 build/bench/chat_latency_bench --benchmark_filter='ServerAlone|/1000000'
// QUORVEL_BENCH_MODEL_DIR names a model folder (scripts/fixtures/make_model_dir.py
// with the shape to measure, e.g. the real multilingual small shape that
// README shows); without it a small one is written. Every index
// and model the run writes lies in one temporary folder removed at exit.
// Indexes are filled with random unit vectors of the model's length and
// texts of about 300 bytes, straight through SQLite.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "commands/commands.h"
#include "embedder/embedder_testing.h"
#include "quorvel/embedder.h"
#include "quorvel/history.h"
#include "quorvel/llm.h"
#include "quorvel/prompts.h"
#include "quorvel/vector_store.h"
#include "ratio_reporter.h"
#include "store/store_testing.h"
#include "testing/chat_server.h"

namespace fs = std::filesystem;
using namespace quorvel;
using clock_type = std::chrono::steady_clock;

namespace {

class FirstToken final : public ui::EventSink {
public:
    void emit(std::string_view, std::string) override {
        if (!seen_.exchange(true)) at_ = clock_type::now();
    }
    void reset() { seen_ = false; }
    clock_type::time_point at() const { return at_; }

private:
    std::atomic<bool> seen_{false};
    clock_type::time_point at_{};
};

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

// The run's scratch folder, the model and the loopback server, made once.
struct Scratch {
    fs::path root;
    fs::path model;
    testing::ChatServer server;
    EmbedderConfig embedder;
    std::size_t dim = 0;

    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "quorvel-chat-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) die("cannot make a temporary folder");
        root = pattern;
        if (const char* given = std::getenv("QUORVEL_BENCH_MODEL_DIR")) {
            model = given;
        } else {
            model = root / "model";
            std::string cmd = fmt::format("/usr/bin/python3 '{}/scripts/fixtures/make_model_dir.py' '{}' >/dev/null",
                                          QUORVEL_SOURCE_DIR, model.string());
            if (std::system(cmd.c_str()) != 0) die("cannot write the model");
        }
        embedder.model_type = "bench";
        embedder.onnx_path = (model / "model.onnx").string();
        embedder.tokenizer_path = (model / "tokenizer.json").string();
        embedder.doc_prefix = "passage: ";
        embedder.query_prefix = "query: ";
        embedder.embed_batch_size = 32;
        auto e = create_embedder(clone_embedder_config(embedder));
        if (!e) die(e.error());
        auto v = embed_query(*e, "length");
        if (!v) die(v.error());
        dim = v->size();
        clear_model_cache();  // the state loads it, as start-up does
        server.set_fallback(testing::stream_reply({"a", "b"}));
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

Scratch* g_scratch = nullptr;

// An index file of n chunks, written once per size.
fs::path index_of(std::size_t n) {
    const fs::path path = g_scratch->root / fmt::format("index-{}.db", n);
    if (fs::exists(path)) return path;
    { auto created = open_vector_store(path.string()); if (!created) die(created.error()); }
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("open");
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* chunk = nullptr;
    sqlite3_stmt* embedding = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO chunks VALUES (?1, 'text', ?2, NULL, ?3, ?4, '1700000000')", -1, &chunk,
                       nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO embeddings VALUES (?1, ?2)", -1, &embedding, nullptr);
    std::mt19937 rng(42);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> v(g_scratch->dim);
    for (std::size_t i = 0; i < n; ++i) {
        float norm = 0.0f;
        for (float& x : v) {
            x = normal(rng);
            norm += x * x;
        }
        for (float& x : v) x /= std::sqrt(norm);
        const std::string file = fmt::format("docs/report{}.md", i / 40);
        std::string text = fmt::format("文書 {} の段落。", i);
        while (text.size() < 300) text += "検索拡張生成の索引に格納された本文。Sample text. ";
        sqlite3_bind_int64(chunk, 1, static_cast<sqlite3_int64>(i));
        sqlite3_bind_text(chunk, 2, file.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(chunk, 3, static_cast<sqlite3_int64>(i % 40));
        sqlite3_bind_text(chunk, 4, text.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(chunk) != SQLITE_DONE) die(sqlite3_errmsg(db));
        sqlite3_reset(chunk);
        sqlite3_bind_int64(embedding, 1, static_cast<sqlite3_int64>(i));
        sqlite3_bind_blob(embedding, 2, v.data(), static_cast<int>(v.size() * 4), SQLITE_TRANSIENT);
        if (sqlite3_step(embedding) != SQLITE_DONE) die(sqlite3_errmsg(db));
        sqlite3_reset(embedding);
    }
    sqlite3_finalize(chunk);
    sqlite3_finalize(embedding);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return path;
}

AppConfig config_for(const fs::path& index) {
    AppConfig config;
    config.rag = RagConfig{index.string(), 512, 64, 5, 0.0f};
    config.embedder = clone_embedder_config(g_scratch->embedder);
    config.llm = LlmConfig{g_scratch->server.base_url(), "bench", "k"};
    config.conversation = ConversationConfig{10, 3, false, (g_scratch->root / "s").string(),
                                             (g_scratch->root / "h").string()};
    return config;
}

// A line "Name:   N kB" of /proc/self/status, in MB.
double status_mb(const char* name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string key = std::string(name) + ":";
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + key.size(), nullptr) / 1024.0;
    return 0;
}

double rss_mb() {
    ::malloc_trim(0);  // what was freed leaves the count
    return status_mb("VmRSS");
}

// The peak resident size counts again from the current size.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

double peak_rss_mb() {
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The application state over an index of n chunks, as start-up builds it,
// and the resident memory of the process before and after.
struct BenchState {
    std::unique_ptr<ui::AppState> app;
    double rss_before_mb = 0;
    double rss_state_mb = 0;
};

// cached: the state's store is on the chats' index file, as in the program.
// Uncached: on a copy of it, so that the chats' retrieval finds no current
// store and, with the snapshots cleared, loads the file afresh. One state at
// a time is kept for the run.
BenchState& state_of(std::size_t n, bool cached) {
    static std::map<std::pair<std::size_t, bool>, BenchState> states;
    auto found = states.find({n, cached});
    if (found != states.end()) return found->second;
    states.clear();  // the previous state's index leaves memory first
    clear_model_cache();
    clear_index_snapshots();
    const fs::path index = index_of(n);
    fs::path state_index = index;
    if (!cached) {
        state_index = g_scratch->root / fmt::format("state-copy-{}.db", n);
        fs::copy_file(index, state_index, fs::copy_options::overwrite_existing);
    }
    BenchState bench;
    bench.rss_before_mb = rss_mb();
    AppConfig config = config_for(index);
    auto embedder = create_embedder(clone_embedder_config(config.embedder));
    if (!embedder) die(embedder.error());
    auto store = open_vector_store(state_index.string());
    if (!store) die(store.error());
    bench.app = std::make_unique<ui::AppState>(std::move(embedder.value()), std::move(store.value()),
                                               LlmClient::create(config.llm), config);
    bench.rss_state_mb = rss_mb();
    return states.emplace(std::make_pair(n, cached), std::move(bench)).first->second;
}

// Each chat as an uncached one would run: no model kept, no snapshot.
void drop_caches(bool cached) {
    if (cached) return;
    clear_model_cache();
    clear_index_snapshots();
}

// Session ids unique over the whole run, repetitions included: every turn
// starts a conversation of its own, so the title request follows the reply.
std::atomic<long> g_session{0};

void BM_ChatFirstToken(benchmark::State& state) {
    const bool use_rag = state.range(0) != 0;
    const bool cached = state.range(2) != 0;
    ui::AppState& app = *state_of(static_cast<std::size_t>(state.range(1)), cached).app;
    FirstToken sink;
    double first_total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        drop_caches(cached);
        state.ResumeTiming();
        sink.reset();
        const std::string session = fmt::format("s{}", g_session++);
        const auto start = clock_type::now();
        auto reply = ui::chat_command(app, sink, session, "what is stored?", use_rag);
        if (!reply.ok()) {
            state.SkipWithError(reply.error().c_str());
            return;
        }
        first_total += std::chrono::duration<double>(sink.at() - start).count();
        state.PauseTiming();  // the title request after the reply is no part of it
        {
            std::lock_guard lock(app.mutex);
            app.sessions.erase(session);
        }
        state.ResumeTiming();
    }
    state.counters["first_token_ms"] = 1000.0 * first_total / static_cast<double>(state.iterations());
    state.counters["peak_rss_MB"] = peak_rss_mb();
}

// One chat with retrieval at a time, its peak resident memory measured from
// the state's own: state_MB is the process with the state built (its store
// plus the model, above base_MB, the process before them), chat_peak_MB the
// highest it reaches during the chats, ratio = (peak - base) / (state - base).
void BM_ChatPeakMemory(benchmark::State& state) {
    const bool cached = state.range(1) != 0;
    BenchState& bench = state_of(static_cast<std::size_t>(state.range(0)), cached);
    FirstToken sink;
    double peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        drop_caches(cached);
        reset_peak_rss();
        state.ResumeTiming();
        const std::string session = fmt::format("s{}", g_session++);
        auto reply = ui::chat_command(*bench.app, sink, session, "what is stored?", true);
        if (!reply.ok()) {
            state.SkipWithError(reply.error().c_str());
            return;
        }
        state.PauseTiming();
        peak = std::max(peak, status_mb("VmHWM"));
        {
            std::lock_guard lock(bench.app->mutex);
            bench.app->sessions.erase(session);
        }
        state.ResumeTiming();
    }
    state.counters["base_MB"] = bench.rss_before_mb;
    state.counters["state_MB"] = bench.rss_state_mb;
    state.counters["chat_peak_MB"] = peak;
    state.counters["ratio"] = (peak - bench.rss_before_mb) / (bench.rss_state_mb - bench.rss_before_mb);
}

// The same streamed request as a first turn's, straight to the server.
void BM_ServerAlone(benchmark::State& state) {
    LlmClient client = LlmClient::create(LlmConfig{g_scratch->server.base_url(), "bench", "k"});
    double first_total = 0;
    for (auto _ : state) {
        std::vector<ChatMessage> messages =
            build_chat_messages(build_system_prompt(), "", {}, "what is stored?");
        const auto start = clock_type::now();
        clock_type::time_point first{};
        auto reply = client.chat_completion_stream(std::move(messages), 0.7f, [&](const std::string&) {
            if (first == clock_type::time_point{}) first = clock_type::now();
        });
        if (!reply.ok()) {
            state.SkipWithError(reply.error().c_str());
            return;
        }
        first_total += std::chrono::duration<double>(first - start).count();
    }
    state.counters["first_token_ms"] = 1000.0 * first_total / static_cast<double>(state.iterations());
}

// What start-up builds before the window: a cold model load, the index load
// and the client.
void BM_StartupState(benchmark::State& state) {
    const fs::path index = index_of(static_cast<std::size_t>(state.range(0)));
    AppConfig config = config_for(index);
    for (auto _ : state) {
        state.PauseTiming();
        clear_model_cache();
        state.ResumeTiming();
        auto embedder = create_embedder(clone_embedder_config(config.embedder));
        auto store = open_vector_store(config.rag.db_path);
        LlmClient client = LlmClient::create(config.llm);
        if (!embedder || !store) state.SkipWithError("start-up failed");
        benchmark::DoNotOptimize(client);
        state.PauseTiming();  // dropping them is not part of it
        embedder = Error{};
        store = Error{};
        state.ResumeTiming();
    }
}

// The save that ends every finished turn: a conversation of 40 messages
// written again into a history folder of 200 files.
void BM_SaveAfterTurn(benchmark::State& state) {
    const std::string dir = (g_scratch->root / "save-after-turn").string();
    auto history = HistoryManager::create(dir);
    if (!history.ok()) {
        state.SkipWithError(history.error().c_str());
        return;
    }
    for (int i = 0; i < 200; ++i) {
        Conversation c = new_conversation(fmt::format("20240101_{:06}", i));
        c.messages.push_back(Message{"user", "q", "1"});
        if (!history->save_conversation(c).ok()) std::abort();
    }
    Conversation turn = new_conversation("20250101_120000");
    turn.title = "Bench";
    for (int i = 0; i < 40; ++i)
        turn.messages.push_back(Message{i % 2 == 0 ? "user" : "assistant", std::string(400, 'x'), "1"});
    for (auto _ : state) benchmark::DoNotOptimize(history->save_conversation(turn));
}

// The ratio reporter, which then prints each chat's first-token overhead: its
// first_token_ms less the server's alone (means of the repetitions, if any).
class OverheadReporter final : public bench::RatioReporter {
public:
    using RatioReporter::RatioReporter;

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            auto counter = run.counters.find("first_token_ms");
            if (counter == run.counters.end()) continue;
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            auto& [sum, count] = first_ms_[run.run_name.function_name + (run.run_name.args.empty() ? "" : "/" + run.run_name.args)];
            sum += counter->second.value;
            ++count;
        }
        RatioReporter::ReportRuns(runs);
    }

    void Finalize() override {
        RatioReporter::Finalize();
        auto server = first_ms_.find("BM_ServerAlone");
        if (server == first_ms_.end()) return;
        const double alone = server->second.first / server->second.second;
        std::printf("\nFirst-token overhead (chat less the server alone, %.2f ms):\n", alone);
        for (const auto& [name, total] : first_ms_) {
            if (name == "BM_ServerAlone") continue;
            std::printf("  %-36s %10.1f ms\n", name.c_str(), total.first / total.second - alone);
        }
    }

private:
    std::map<std::string, std::pair<double, int>> first_ms_;
};

BENCHMARK(BM_ServerAlone)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChatFirstToken)
    ->ArgsProduct({{0, 1}, {0, 10000, 100000, 1000000}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ChatPeakMemory)
    ->ArgsProduct({{1000000}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_StartupState)->Arg(0)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SaveAfterTurn)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    g_scratch = new Scratch();
    OverheadReporter reporter({
        {"BM_ChatFirstToken/0/0/1/real_time", "BM_ServerAlone/real_time"},
        {"BM_ChatFirstToken/1/10000/1/real_time", "BM_ServerAlone/real_time"},
        {"BM_ChatFirstToken/1/100000/1/real_time", "BM_ServerAlone/real_time"},
        {"BM_ChatFirstToken/1/1000000/1/real_time", "BM_ServerAlone/real_time"},
    });
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::printf("peak memory of the process: %.0f MB\n", peak_rss_mb());
    delete g_scratch;  // removes the temporary folder
    return 0;
}
