// Tokenizer throughput on 10,000 lines of Japanese text, side by side with
// the reference implementation (npm `tokenizers`, run by node on the same
// lines and the same definition). The fixtures are made in a temporary
// folder that is removed at exit.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/tokenizer.h"
#include "ratio_reporter.h"
#include "testing/scratch_dir.h"

namespace {

constexpr int kLines = 10000;

std::string source_dir() {
    std::string f = __FILE__;
    return f.substr(0, f.rfind("/bench/"));
}

// The run's scratch folder, set in main.
std::string kFixtures;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

struct Data {
    std::vector<std::string> lines;
    std::size_t bytes = 0;
    std::string definition;
};

const Data& data() {
    static const Data d = [] {
        run("/usr/bin/python3 " + source_dir() + "/scripts/fixtures/make_tokenizer_fixtures.py " + kFixtures);
        Data d;
        std::ifstream in(kFixtures + "/ja_lines.txt");
        for (std::string line; std::getline(in, line) && d.lines.size() < kLines;) {
            d.bytes += line.size();
            d.lines.push_back(line);
        }
        d.definition = read_file(kFixtures + "/ja_unigram.json");
        return d;
    }();
    return d;
}

quorvel::Tokenizer make_tokenizer() {
    auto t = quorvel::load_tokenizer(data().definition, "ja_unigram.json");
    if (!t) {
        std::fprintf(stderr, "%s\n", t.error().c_str());
        std::abort();
    }
    t->set_truncation(512);
    t->set_padding(1);
    return std::move(t).value();
}

void BM_Load(benchmark::State& state) {
    const Data& d = data();
    for (auto _ : state) {
        auto t = quorvel::load_tokenizer(d.definition, "ja_unigram.json");
        benchmark::DoNotOptimize(t);
    }
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

void BM_EncodeBatchOneThread(benchmark::State& state) {
    const Data& d = data();
    quorvel::Tokenizer tok = make_tokenizer();
    for (auto _ : state) {
        auto r = tok.encode_batch(d.lines);
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(d.lines.size()));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(d.bytes));
}
BENCHMARK(BM_EncodeBatchOneThread)->Unit(benchmark::kMillisecond);

// The same lines through the other definitions of the fixtures, whose
// normalizers and pre-tokenizers consult the character classes (BERT:
// BertNormalizer and BertPreTokenizer; Sequence: NFKC, NFD, Lowercase,
// StripAccents, WhitespaceSplit, a Split on \p{P} and \p{S}, Digits;
// byte-level BPE: NFC and the byte-level pattern).
void BM_EncodeDefinition(benchmark::State& state, const char* name) {
    const Data& d = data();
    auto t = quorvel::load_tokenizer(read_file(kFixtures + "/" + name), name);
    if (!t) {
        state.SkipWithError(t.error().c_str());
        return;
    }
    t->set_truncation(512);
    for (auto _ : state) {
        auto r = t->encode_batch(d.lines);
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(d.lines.size()));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(d.bytes));
}
BENCHMARK_CAPTURE(BM_EncodeDefinition, bert, "bert.json")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncodeDefinition, wordpiece_seq, "wordpiece_seq.json")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncodeDefinition, bpe_bytelevel, "bpe_bytelevel.json")->Unit(benchmark::kMillisecond);

// The lines split over every logical processor, one batch per thread, as the
// embedder runs its batches.
void BM_EncodeBatchAllThreads(benchmark::State& state) {
    const Data& d = data();
    quorvel::Tokenizer tok = make_tokenizer();
    unsigned n = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::vector<std::string>> parts(n);
    for (std::size_t i = 0; i < d.lines.size(); ++i) parts[i * n / d.lines.size()].push_back(d.lines[i]);
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (auto& part : parts) {
            threads.emplace_back([&tok, &part] {
                auto r = tok.encode_batch(part);
                benchmark::DoNotOptimize(r);
            });
        }
        for (auto& t : threads) t.join();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(d.lines.size()));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(d.bytes));
}
BENCHMARK(BM_EncodeBatchAllThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference, timed inside node (process start and loading excluded).
void reference(benchmark::State& state, bool parallel) {
    const Data& d = data();
    std::string cmd = std::string(parallel ? "" : "TOKENIZERS_PARALLELISM=false ") + "node " + source_dir() +
                      "/scripts/oracle/tokenize_bench.js " + kFixtures + "/ja_unigram.json " + kFixtures +
                      "/ja_lines.txt " + std::to_string(kLines);
    for (auto _ : state) {
        std::string out = run(cmd);
        double seconds = std::atof(out.c_str());
        if (seconds <= 0) {
            state.SkipWithError("the reference did not run");
            return;
        }
        state.SetIterationTime(seconds);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(d.lines.size()));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(d.bytes));
}

void BM_ReferenceOneThread(benchmark::State& state) { reference(state, false); }
BENCHMARK(BM_ReferenceOneThread)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void BM_ReferenceAllThreads(benchmark::State& state) { reference(state, true); }
BENCHMARK(BM_ReferenceAllThreads)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    quorvel::testing::ScratchDir scratch;  // removed with everything in it at the end
    kFixtures = scratch.path();
    quorvel::bench::RatioReporter reporter({
        {"BM_EncodeBatchOneThread", "BM_ReferenceOneThread"},
        {"BM_EncodeBatchAllThreads", "BM_ReferenceAllThreads"},
    });
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}
