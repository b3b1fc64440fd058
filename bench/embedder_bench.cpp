// Embedder benchmarks on a model of the multilingual-e5-small shape (12
// layers, hidden 384, FFN 1536; a 30,000-token vocabulary instead of 250,037),
// with random weights, as dynamic int8 and as fp32. The model folders are
// written by scripts/fixtures/make_model_dir.py into a temporary folder that
// is removed at exit.
//
// Side by side in one run:
//   BM_EmbedTexts/<model>         embed_texts, 32 texts x 128 tokens, one batch
//   BM_ReferenceRun/<model>       onnxruntime-node's session.run on the same ids
//                                 (manual time, measured inside node)
//   BM_SessionRun/<model>         the bare ONNX Runtime Run on the same ids in
//                                 this process (what tokenising, batching and
//                                 pooling add is the gap to BM_EmbedTexts)
//   BM_EmbedDocuments/<model>     256 texts x 128 tokens in batches of 32
//   BM_ModelLoad/<model>          create_embedder (files + session + tokenizer)
//   BM_ModelCached/<model>        create_embedder of unchanged files (the cache)
//
// Run by hand: build/bench/embedder_bench
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <onnxruntime_c_api.h>

#include "embedder/embedder_testing.h"
#include "embedder/run_bounds.h"
#include "quorvel/embedder.h"
#include "testing/scratch_dir.h"
#include "quorvel/tokenizer.h"

namespace {
namespace fs = std::filesystem;
using quorvel::Embedder;

const char* const kModels[] = {"e5-small-shape-int8", "e5-small-shape-fp32"};

fs::path g_scratch;  // the run's temporary folder, made in main

// Writes the model folder only when its model.onnx is missing, so each of the two models is
// generated at most once per run and later benchmarks reuse it. Index 0 adds --quantize (the int8
// model), index 1 is fp32. Any failure ends the whole process, since no benchmark can run without
// the model.
fs::path model_dir(int which) {
    const fs::path dir = g_scratch / kModels[which];
    if (!fs::exists(dir / "model.onnx")) {
        std::string cmd = fmt::format(
            "/usr/bin/python3 '{}/scripts/fixtures/make_model_dir.py' '{}' --hidden 384 --layers 12 --heads 12 "
            "--ffn 1536 --vocab-size 30000 {}",
            QUORVEL_SOURCE_DIR, dir.string(), which == 0 ? "--quantize" : "");
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "cannot write %s\n", dir.c_str());
            std::exit(1);
        }
    }
    return dir;
}

// Batch size 32 equals the 32 texts of BM_EmbedTexts, so those texts go through as one batch.
// BM_EmbedDocuments splits its 256 texts into 8 batches of 32. No query or document prefix is set,
// so the texts reach the tokenizer unchanged.
quorvel::EmbedderConfig config_for(const fs::path& dir) {
    quorvel::EmbedderConfig c;
    c.model_type = "bert";
    c.onnx_path = (dir / "model.onnx").string();
    c.tokenizer_path = (dir / "tokenizer.json").string();
    c.embed_batch_size = 32;
    return c;
}

// `count` texts of 126 one-token words: 128 tokens with [CLS] and [SEP].
std::vector<std::string> texts_of_128_tokens(std::size_t count) {
    static const char* const words[] = {"water", "fire", "earth", "light", "night", "day", "week", "today",
                                        "search", "index", "document", "file", "folder", "text", "question",
                                        "answer", "model", "vector", "query", "chat", "data", "local"};
    std::vector<std::string> out;
    for (std::size_t t = 0; t < count; ++t) {
        std::string s;
        for (std::size_t w = 0; w < 126; ++w) {
            if (w) s += ' ';
            // The word index (t*7 + w*3) mod 22 gives each text a different word order. For
            // example, text 1, word 2 gives (7 + 6) % 22 = 13, which is "text". Every word is a
            // single token, so the length stays 126 + 2 whatever the mix.
            s += words[(t * 7 + w * 3) % (sizeof words / sizeof *words)];
        }
        out.push_back(std::move(s));
    }
    return out;
}

// Exits the process on a failed load, so every benchmark that calls it can assume a working
// Embedder.
Embedder build(const fs::path& dir) {
    auto e = quorvel::create_embedder(config_for(dir));
    if (!e) {
        std::fprintf(stderr, "%s\n", e.error().c_str());
        std::exit(1);
    }
    return std::move(e).value();
}

void BM_EmbedTexts(benchmark::State& state) {
    Embedder e = build(model_dir(static_cast<int>(state.range(0))));
    const auto texts = texts_of_128_tokens(32);
    (void)quorvel::embedder::embed_texts(e, texts, 32);  // warm-up
    // The warm-up call above runs before the timed loop, so one-time work on the first call stays
    // out of the 10 timed iterations.
    for (auto _ : state) {
        auto v = quorvel::embedder::embed_texts(e, texts, 32);
        if (!v) state.SkipWithError(v.error().c_str());
        benchmark::DoNotOptimize(v);
    }
    // Counting 32 texts per iteration makes the report show texts per second, which compares
    // directly with BM_ReferenceRun and BM_SessionRun.
    state.SetItemsProcessed(state.iterations() * 32);
    state.SetLabel(kModels[state.range(0)]);
}

// Runs the node script once, passing the iteration count (10 from the registration). The script
// prints JSON holding a run_seconds list and load_seconds. The timed loop only replays those
// measured times through SetIterationTime, so nothing in this process is timed here.
void BM_ReferenceRun(benchmark::State& state) {
    const fs::path dir = model_dir(static_cast<int>(state.range(0)));
    const fs::path texts_file = g_scratch / "bench-texts.json";
    // The same 32 texts are written as a JSON array, so node tokenises exactly what BM_EmbedTexts
    // embeds.
    std::ofstream(texts_file) << nlohmann::json(texts_of_128_tokens(32)).dump();
    const std::string cmd = fmt::format("node '{}/scripts/oracle/bench_embed.js' '{}' '{}' {}", QUORVEL_SOURCE_DIR,
                                        dir.string(), texts_file.string(), state.max_iterations);
    std::string out;
    if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    auto j = nlohmann::json::parse(out, nullptr, false);
    if (j.is_discarded() || !j.contains("run_seconds")) {
        state.SkipWithError("onnxruntime-node did not answer (scripts/oracle/node_modules installed?)");
        for (auto _ : state) {
        }
        return;
    }
    const auto runs = j["run_seconds"].get<std::vector<double>>();
    std::size_t i = 0;
    // When node reports fewer runs than there are iterations, the last value repeats. With 10
    // iterations and 8 runs, iterations 9 and 10 both use runs[7].
    for (auto _ : state) state.SetIterationTime(runs[std::min(i++, runs.size() - 1)]);
    state.SetItemsProcessed(state.iterations() * 32);
    state.counters["load_s"] = j["load_seconds"].get<double>();
    state.SetLabel(kModels[state.range(0)]);
}

// Needs `state` and `api` in scope at the point of use. A non-null status is turned into a skip
// with ONNX Runtime's message, the status is released, and the benchmark function returns.
#define ORT_OK(expr)                                                     \
    do {                                                                 \
        if (OrtStatus* st_ = (expr)) {                                   \
            state.SkipWithError(api->GetErrorMessage(st_));              \
            api->ReleaseStatus(st_);                                     \
            return;                                                      \
        }                                                                \
    } while (0)

// Measures only the session's Run on pre-encoded ids, with no tokenising or pooling inside the
// loop. Both files are read into memory first, the texts are encoded once, and the three int64
// inputs are flattened row by row into 32 x len arrays.
void BM_SessionRun(benchmark::State& state) {
    const fs::path dir = model_dir(static_cast<int>(state.range(0)));
    std::ifstream def_in(dir / "tokenizer.json"), model_in(dir / "model.onnx", std::ios::binary);
    const std::string definition((std::istreambuf_iterator<char>(def_in)), {});
    const std::string model((std::istreambuf_iterator<char>(model_in)), {});
    auto tokenizer = quorvel::load_tokenizer(definition, "tokenizer.json");
    if (!tokenizer) return state.SkipWithError(tokenizer.error().c_str());
    tokenizer->set_truncation(512);
    tokenizer->set_padding(0);
    auto enc = tokenizer->encode_batch(texts_of_128_tokens(32));
    if (!enc) return state.SkipWithError(enc.error().c_str());
    // The shape takes len from the first encoding and applies it to every row. The flat vectors
    // therefore have to hold exactly rows*len values, which holds because every text encodes to
    // the same 128 tokens.
    const std::int64_t rows = 32, len = static_cast<std::int64_t>((*enc)[0].ids.size());
    std::vector<std::int64_t> ids, mask, types;
    for (const auto& e : *enc) {
        ids.insert(ids.end(), e.ids.begin(), e.ids.end());
        mask.insert(mask.end(), e.attention_mask.begin(), e.attention_mask.end());
        types.insert(types.end(), e.type_ids.begin(), e.type_ids.end());
    }

    const OrtApi* api = OrtGetApiBase()->GetApi(20);
    OrtEnv* env = nullptr;  // a second environment is fine for a benchmark process
    ORT_OK(api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "bench", &env));
    OrtSessionOptions* options = nullptr;
    ORT_OK(api->CreateSessionOptions(&options));
    ORT_OK(api->SetSessionGraphOptimizationLevel(options, ORT_ENABLE_ALL));
    // Sets the intra-op thread count to the machine's hardware concurrency.
    ORT_OK(api->SetIntraOpNumThreads(options, static_cast<int>(std::thread::hardware_concurrency())));
    OrtSession* session = nullptr;
    // The session is built from the model bytes already read into `model`, so no file access
    // happens here.
    ORT_OK(api->CreateSessionFromArray(env, model.data(), model.size(), options, &session));
    OrtMemoryInfo* memory = nullptr;
    ORT_OK(api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory));
    const std::int64_t shape[2] = {rows, len};
    OrtValue* inputs[3] = {};
    std::vector<std::int64_t>* data[3] = {&ids, &mask, &types};
    // These tensors wrap the vectors' own buffers; the size argument is in bytes, 8 per int64. The
    // vectors therefore have to outlive the tensors, which are released further down before the
    // vectors go out of scope.
    for (int i = 0; i < 3; ++i)
        ORT_OK(api->CreateTensorWithDataAsOrtValue(memory, data[i]->data(), data[i]->size() * 8, shape, 2,
                                                   ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &inputs[i]));
    const char* input_names[3] = {"input_ids", "attention_mask", "token_type_ids"};
    const char* output_names[1] = {"last_hidden_state"};
    // Only Run is timed. Each output is released straight away, so memory does not grow across
    // iterations.
    for (auto _ : state) {
        OrtValue* out = nullptr;
        ORT_OK(api->Run(session, nullptr, input_names, inputs, 3, output_names, 1, &out));
        api->ReleaseValue(out);
    }
    state.SetItemsProcessed(state.iterations() * 32);
    state.SetLabel(kModels[state.range(0)]);
    for (OrtValue* v : inputs) api->ReleaseValue(v);
    api->ReleaseMemoryInfo(memory);
    api->ReleaseSession(session);
    api->ReleaseSessionOptions(options);
}

// Embeds 256 texts per iteration through embed_documents, which works in batches of 32 as set by
// the config.
void BM_EmbedDocuments(benchmark::State& state) {
    Embedder e = build(model_dir(static_cast<int>(state.range(0))));
    const auto texts = texts_of_128_tokens(256);
    for (auto _ : state) {
        auto v = quorvel::embed_documents(e, texts);
        if (!v) state.SkipWithError(v.error().c_str());
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(state.iterations() * 256);
    state.SetLabel(kModels[state.range(0)]);
}

// A cold load: the model cache is emptied before each build.
void BM_ModelLoad(benchmark::State& state) {
    const fs::path dir = model_dir(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // The cache is cleared while the timer is paused, so the time covers create_embedder
        // alone.
        state.PauseTiming();
        quorvel::clear_model_cache();
        state.ResumeTiming();
        auto e = quorvel::create_embedder(config_for(dir));
        if (!e) state.SkipWithError(e.error().c_str());
        benchmark::DoNotOptimize(e);
    }
    state.SetLabel(kModels[state.range(0)]);
}

// Unchanged files (written more than two seconds ago): the cached model.
void BM_ModelCached(benchmark::State& state) {
    const fs::path dir = model_dir(static_cast<int>(state.range(0)));
    // Setting every file's modification time one minute back puts the files past the two-second
    // rule, so they count as unchanged. The untimed create_embedder call just below then fills the
    // cache.
    for (const auto& f : fs::directory_iterator(dir))
        fs::last_write_time(f.path(), fs::file_time_type::clock::now() - std::chrono::minutes(1));
    (void)quorvel::create_embedder(config_for(dir));
    // Each timed call should find the model already cached by the untimed call above.
    for (auto _ : state) {
        auto e = quorvel::create_embedder(config_for(dir));
        if (!e) state.SkipWithError(e.error().c_str());
        benchmark::DoNotOptimize(e);
    }
    state.SetLabel(kModels[state.range(0)]);
}

// Ten iterations, which BM_ReferenceRun also passes to node, so both report over the same number
// of runs.
BENCHMARK(BM_EmbedTexts)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
// Manual time means the reported times come only from SetIterationTime, that is, the times
// measured inside node.
BENCHMARK(BM_ReferenceRun)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();
BENCHMARK(BM_SessionRun)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_EmbedDocuments)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ModelLoad)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
// Timed in microseconds because a cached load is short. With no fixed iteration count, the library
// chooses how many to run.
BENCHMARK(BM_ModelCached)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // The scratch folder lives until main returns, so it outlasts every benchmark. g_scratch must
    // be set before RunSpecifiedBenchmarks, because model_dir writes under it.
    quorvel::testing::ScratchDir scratch;  // removed with everything in it at the end
    g_scratch = scratch.path();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
