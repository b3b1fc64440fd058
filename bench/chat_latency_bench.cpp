// Latency of the chat command up to its first stream_token, against a
// loopback chat-completions server that answers at once: everything before
// the first token is our own overhead (model load, store load, prompt).
// Beside it, in the same run, the parts of that overhead on their own.
//
// Run by hand: build/bench/chat_latency_bench [--benchmark_filter=...]
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "commands/commands.h"
#include "quorvel/embedder.h"
#include "quorvel/history.h"
#include "quorvel/llm.h"
#include "quorvel/prompts.h"
#include "quorvel/vector_store.h"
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

struct Fixture {
    fs::path root;
    AppConfig config;
    testing::ChatServer server;

    explicit Fixture(int stored_chunks) {
        std::string pattern = (fs::temp_directory_path() / "quorvel-chat-bench-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        std::string cmd = fmt::format("/usr/bin/python3 '{}/scripts/fixtures/make_model_dir.py' '{}' >/dev/null",
                                      QUORVEL_SOURCE_DIR, (root / "model").string());
        if (std::system(cmd.c_str()) != 0) std::abort();
        config.rag = RagConfig{(root / "rag.db").string(), 512, 64, 5, 0.0f};
        config.embedder.model_type = "bench";
        config.embedder.onnx_path = (root / "model" / "model.onnx").string();
        config.embedder.tokenizer_path = (root / "model" / "tokenizer.json").string();
        config.embedder.doc_prefix = "passage: ";
        config.embedder.query_prefix = "query: ";
        config.llm = LlmConfig{server.base_url(), "bench", "k"};
        config.conversation = ConversationConfig{10, 3, false, (root / "s").string(), (root / "h").string()};
        server.set_fallback(testing::stream_reply({"a", "b"}));
        auto store = open_vector_store(config.rag.db_path);
        auto embedder = create_embedder(clone_embedder_config(config.embedder));
        std::vector<std::string> texts;
        for (int i = 0; i < stored_chunks; ++i) texts.push_back(fmt::format("stored chunk number {} about search", i));
        auto vectors = embed_documents(embedder.value(), texts);
        for (int i = 0; i < stored_chunks; ++i) {
            Chunk c;
            c.source_type = "text";
            c.file_path = "bench.txt";
            c.chunk_index = i;
            c.content = texts[static_cast<size_t>(i)];
            c.ingested_at = "0";
            if (!insert_chunk(store.value(), c, vectors.value()[static_cast<size_t>(i)]).ok()) std::abort();
        }
        state = std::make_unique<ui::AppState>(std::move(embedder.value()), std::move(store.value()),
                                               LlmClient::create(config.llm), config);
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    std::unique_ptr<ui::AppState> state;
};

void BM_ChatFirstToken(benchmark::State& state) {
    static Fixture* f = new Fixture(2000);
    bool use_rag = state.range(0) != 0;
    FirstToken sink;
    int session = 0;
    double first_total = 0;
    for (auto _ : state) {
        sink.reset();
        auto start = clock_type::now();
        // A fresh session each time: the title request comes after the reply.
        auto reply = ui::chat_command(*f->state, sink, fmt::format("s{}", session++), "what is stored?", use_rag);
        if (!reply.ok()) {
            state.SkipWithError(reply.error().c_str());
            return;
        }
        first_total += std::chrono::duration<double>(sink.at() - start).count();
    }
    state.counters["first_token_ms"] = 1000.0 * first_total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ChatFirstToken)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The parts of the overhead, for comparison.
void BM_ModelLoad(benchmark::State& state) {
    static Fixture* f = new Fixture(0);
    for (auto _ : state) benchmark::DoNotOptimize(create_embedder(clone_embedder_config(f->config.embedder)));
}
BENCHMARK(BM_ModelLoad)->Unit(benchmark::kMillisecond);

void BM_StoreLoad2000(benchmark::State& state) {
    static Fixture* f = new Fixture(2000);
    for (auto _ : state) benchmark::DoNotOptimize(open_vector_store(f->config.rag.db_path));
}
BENCHMARK(BM_StoreLoad2000)->Unit(benchmark::kMillisecond);

// The save that ends every finished turn: a conversation of 40 messages
// written again into a history folder of 200 files.
void BM_SaveAfterTurn(benchmark::State& state) {
    static Fixture* f = new Fixture(0);
    static bool filled = [] {
        auto history = HistoryManager::create(f->config.conversation.history_dir);
        if (!history.ok()) std::abort();
        for (int i = 0; i < 200; ++i) {
            Conversation c = new_conversation(fmt::format("20240101_{:06}", i));
            c.messages.push_back(Message{"user", "q", "1"});
            if (!history->save_conversation(c).ok()) std::abort();
        }
        Conversation turn = new_conversation("20250101_120000");
        turn.title = "Bench";
        for (int i = 0; i < 40; ++i)
            turn.messages.push_back(Message{i % 2 == 0 ? "user" : "assistant", std::string(400, 'x'), "1"});
        std::lock_guard lock(f->state->mutex);
        f->state->sessions.emplace(turn.id, turn);
        return true;
    }();
    benchmark::DoNotOptimize(filled);
    for (auto _ : state) {
        auto history = HistoryManager::create(f->config.conversation.history_dir);
        std::lock_guard lock(f->state->mutex);
        benchmark::DoNotOptimize(history->save_conversation(f->state->sessions.at("20250101_120000")));
    }
}
BENCHMARK(BM_SaveAfterTurn)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SystemPrompt(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(build_system_prompt());
}
BENCHMARK(BM_SystemPrompt);

}  // namespace

BENCHMARK_MAIN();
