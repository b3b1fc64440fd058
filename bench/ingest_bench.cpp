// The ingest command over a generated folder of 1,000 mixed files (text,
// Markdown, HTML, PDF) with the small synthetic model: files per second, and
// the time of its three phases measured one by one with the same calls
// (reading and chunking, embedding, inserting under the lock).
//
// BM_RealIngest/<corpus>/<model>: the whole command with a model of the
// multilingual-e5-small shape (12 layers, hidden 384, 12 heads, 512
// positions; int8 or fp32, written once under the build folder) and
// embed_batch_size 128, on the 1,000 files (corpus 0) or on one 10 MB text
// file (corpus 1). Meanwhile a thread plays the window: it runs the
// synchronous command index_stats again and again and keeps its longest wait.
// Printed: peak resident memory during the command (VmHWM, reset before it),
// the phases (read: the same walk and readers timed alone; embed: from the
// start to the first stored chunk, less read; insert: from the first stored
// chunk to the answer), embedding tokens per second (the texts' tokens, no
// padding) and the window's longest stall.
//
// Run by hand: build/bench/ingest_bench [--benchmark_filter=...]
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "commands/commands.h"
#include "quorvel/embedder.h"
#include "quorvel/tokenizer.h"
#include "quorvel/ingest.h"
#include "quorvel/llm.h"
#include "quorvel/vector_store.h"

namespace fs = std::filesystem;
using namespace quorvel;

namespace {

constexpr int kFiles = 1000;

// Builds deterministic prose from the 14-word list, so the same seed gives the same text on every
// run. Every twelfth word ends with ".\n" and the others with a space; for example, count 150
// gives breaks after words 12, 24, …, 144.
std::string words(int seed, int count) {
    static const char* const kWords[] = {"search", "index", "document", "question", "answer", "model", "vector",
                                         "embedding", "local", "machine", "file", "folder", "text", "data"};
    std::string out;
    // The seed is spread by multiplication so that neighbouring seeds diverge from the first word.
    // The +1 keeps seed 0 from starting the sequence at zero.
    unsigned x = static_cast<unsigned>(seed) * 2654435761u + 1;
    for (int i = 0; i < count; ++i) {
        // Linear congruential step; unsigned arithmetic wraps modulo 2^32, so the overflow is
        // defined.
        x = x * 1103515245u + 12345u;
        // The upper bits are used and reduced by 14, the size of kWords. If the list changes, this
        // 14 must change with it.
        out += kWords[(x >> 16) % 14];
        out += (i % 12 == 11) ? ".\n" : " ";
    }
    return out;
}

// A one-page PDF showing `text` (ASCII) with correct cross-reference offsets.
std::string make_pdf(const std::string& text) {
    // The content stream selects font F1 at 10 points, moves to (40, 800) and sets a 12-point
    // leading. Each shown line is then followed by T*, which steps down one line.
    std::string stream = "BT /F1 10 Tf 40 800 Td 12 TL\n";
    size_t pos = 0;
    // Cuts the text into 90-character lines; substr clips the last one to whatever remains.
    while (pos < text.size()) {
        std::string line = text.substr(pos, 90);
        pos += 90;
        // Parentheses and backslashes would end or escape a PDF string literal, and a newline
        // would split the Tj operand. All of them become spaces.
        for (char& c : line)
            if (c == '(' || c == ')' || c == '\\' || c == '\n') c = ' ';
        stream += "(" + line + ") Tj T*\n";
    }
    stream += "ET";
    // Object i in this list is written as object number i+1, so the "2 0 R", "3 0 R", "4 0 R" and
    // "5 0 R" references rely on this order. /Length is the size of the stream text between
    // "stream\n" and "\nendstream".
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 4 0 R >> >> "
        "/Contents 5 0 R >>",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        fmt::format("<< /Length {} >>\nstream\n{}\nendstream", stream.size(), stream),
    };
    std::string pdf = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        // The offset is recorded before appending, so it points at the "N 0 obj" line, as xref
        // entries require.
        offsets.push_back(pdf.size());
        pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
    }
    // Byte position of the xref keyword, which startxref must name.
    size_t xref = pdf.size();
    // The count includes the free entry for object 0, so five objects give "0 6".
    pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
    // Zero-padding to ten digits makes each entry exactly 20 bytes ("0000000123 00000 n \n"), the
    // fixed width a reader indexes by.
    for (size_t off : offsets) pdf += fmt::format("{:010} 00000 n \n", off);
    pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
    return pdf;
}

// Holds a temporary folder with the generated model, the 1,000 documents and a config built from
// them. BM_RealIngest also places its big text file under the same root.
struct Fixture {
    fs::path root;
    fs::path docs;
    AppConfig config;

    Fixture() {
        // mkdtemp replaces the XXXXXX in place, so it needs the string's writable buffer.
        std::string pattern = (fs::temp_directory_path() / "quorvel-ingest-bench-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        docs = root / "docs";
        // The helper script writes the small model into root/model. Any nonzero exit aborts,
        // because no benchmark can run without a model.
        std::string cmd = fmt::format("/usr/bin/python3 '{}/scripts/fixtures/make_model_dir.py' '{}' >/dev/null",
                                      QUORVEL_SOURCE_DIR, (root / "model").string());
        if (std::system(cmd.c_str()) != 0) std::abort();
        for (int i = 0; i < kFiles; ++i) {
            // Twenty subfolders d00 to d19 hold 50 files each, so the ingest walk has to recurse.
            fs::path dir = docs / fmt::format("d{:02}", i % 20);
            fs::create_directories(dir);
            // Bodies range from 150 to 390 words; for example, i = 6 gives 150 + 6 × 40 = 390.
            std::string body = words(i, 150 + (i % 7) * 40);
            // i % 4 picks the format, which gives 250 files each of text, Markdown, HTML and PDF.
            switch (i % 4) {
                case 0: std::ofstream(dir / fmt::format("f{}.txt", i)) << body; break;
                case 1: std::ofstream(dir / fmt::format("f{}.md", i)) << "# Title " << i << "\n\n" << body; break;
                case 2:
                    // The title and script in the head give the HTML reader something to handle
                    // besides the body text.
                    std::ofstream(dir / fmt::format("f{}.html", i))
                        << "<html><head><title>t</title><script>var x;</script></head><body><p>" << body
                        << "</p></body></html>";
                    break;
                // Binary mode keeps the PDF bytes unchanged, so the xref offsets stay correct.
                default: std::ofstream(dir / fmt::format("f{}.pdf", i), std::ios::binary) << make_pdf(body); break;
            }
        }
        // The database path set here is replaced per run by fresh_state and BM_RealIngest.
        config.rag = RagConfig{(root / "index" / "rag.db").string(), 512, 64, 5, 0.3f};
        config.embedder.model_type = "bench";
        config.embedder.onnx_path = (root / "model" / "model.onnx").string();
        config.embedder.tokenizer_path = (root / "model" / "tokenizer.json").string();
        config.embedder.doc_prefix = "passage: ";
        config.embedder.query_prefix = "query: ";
        // Batch size for the small-model benchmarks; BM_RealIngest overrides it with 128.
        config.embedder.embed_batch_size = 32;
        config.llm = LlmConfig{"http://127.0.0.1:9/v1", "none", "none"};
        config.conversation.history_dir = (root / "history").string();
        config.conversation.summary_dir = (root / "summaries").string();
    }
    ~Fixture() {
        std::error_code ec;
        // The error_code overload reports a failed removal instead of throwing from a destructor.
        fs::remove_all(root, ec);
    }

    // Copies the config with a new database path and builds a new embedder and store, so each run
    // starts from an empty index. If either fails to open, the process aborts.
    std::unique_ptr<ui::AppState> fresh_state(const std::string& db) {
        AppConfig c = config;
        c.rag.db_path = db;
        auto embedder = create_embedder(clone_embedder_config(c.embedder));
        auto store = open_vector_store(db);
        if (!embedder.ok() || !store.ok()) std::abort();
        return std::make_unique<ui::AppState>(std::move(embedder.value()), std::move(store.value()),
                                              LlmClient::create(c.llm), c);
    }
};

// The function-local static builds the fixture once, on first use. The model and folders are
// therefore only generated when a benchmark needs them, and all benchmarks share them.
Fixture& fixture() {
    static Fixture* f = new Fixture();
    return *f;
}

// Collects the regular files under docs recursively, in whatever order the directory iterator
// yields them.
std::vector<fs::path> all_files(const fs::path& docs) {
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(docs))
        if (e.is_regular_file()) files.push_back(e.path());
    return files;
}

// The whole command, end to end.
void BM_IngestCommand(benchmark::State& state) {
    Fixture& f = fixture();
    int run = 0;
    size_t chunks = 0;
    for (auto _ : state) {
        // Creating the embedder and opening the store happen while timing is paused, so only the
        // command is measured.
        state.PauseTiming();
        // The run counter gives every iteration its own database file. Without it, the second run
        // would find the first run's chunks.
        auto app = f.fresh_state((f.root / fmt::format("run{}.db", run++)).string());
        state.ResumeTiming();
        auto result = ui::ingest_command(*app, f.docs.string(), std::nullopt);
        if (!result.ok()) {
            // A failed command marks the benchmark as errored and returns at once.
            state.SkipWithError(result.error().c_str());
            return;
        }
        // Keeps total_chunks from the last iteration's reply for the counter below.
        chunks = (*result)["total_chunks"].get<size_t>();
    }
    // kIsRate divides by the elapsed time. For example, 1,000 files × 2 iterations in 4 s reports
    // 500 files per second.
    state.counters["files_per_s"] = benchmark::Counter(static_cast<double>(kFiles) * state.iterations(),
                                                       benchmark::Counter::kIsRate);
    state.counters["chunks"] = static_cast<double>(chunks);
}
// Each run ingests the whole folder, so the iteration count is fixed at two. Real time is reported
// instead of the main thread's CPU time.
BENCHMARK(BM_IngestCommand)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// The three phases one by one, with their share of the sum.
void BM_IngestPhases(benchmark::State& state) {
    Fixture& f = fixture();
    using clock = std::chrono::steady_clock;
    // Sums across iterations. The shares are ratios, so the iteration count cancels out.
    double read_s = 0, embed_s = 0, insert_s = 0;
    int run = 0;
    for (auto _ : state) {
        auto t0 = clock::now();
        std::vector<Chunk> chunks;
        // Files that ingest_file rejects are left out silently, and so are their chunks.
        for (const fs::path& file : all_files(f.docs)) {
            auto got = ingest_file(file, file_extension(file), f.config.rag.chunk_size, f.config.rag.chunk_overlap);
            if (got.ok())
                for (Chunk& c : got.value()) chunks.push_back(std::move(c));
        }
        auto t1 = clock::now();
        // The embedder is created after t1, so its load time counts toward the embed phase.
        auto embedder = create_embedder(clone_embedder_config(f.config.embedder));
        std::vector<std::string> contents;
        for (const Chunk& c : chunks) contents.push_back(c.content);
        auto vectors = embed_documents(embedder.value(), contents);
        auto t2 = clock::now();
        // Opening a new store per run falls inside the insert phase.
        auto store = open_vector_store((f.root / fmt::format("phases{}.db", run++)).string());
        for (size_t i = 0; i < chunks.size(); ++i)
            if (!insert_chunk(store.value(), std::move(chunks[i]), std::move(vectors.value()[i])).ok()) std::abort();
        auto t3 = clock::now();
        read_s += std::chrono::duration<double>(t1 - t0).count();
        embed_s += std::chrono::duration<double>(t2 - t1).count();
        insert_s += std::chrono::duration<double>(t3 - t2).count();
    }
    double sum = read_s + embed_s + insert_s;
    state.counters["read_share"] = read_s / sum;
    state.counters["embed_share"] = embed_s / sum;
    state.counters["insert_share"] = insert_s / sum;
}
BENCHMARK(BM_IngestPhases)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// ---------------------------------------------------------------- real shape

const char* const kRealModels[] = {"e5-small-shape-int8", "e5-small-shape-fp32"};

// The models live under the build folder and are generated only when model.onnx is missing, so
// they are reused across runs. Index 0 passes --quantize (int8) and index 1 does not (fp32),
// matching the order of kRealModels.
fs::path real_model_dir(int which) {
    const fs::path dir = fs::path(QUORVEL_BINARY_DIR) / "bench-models" / kRealModels[which];
    if (!fs::exists(dir / "model.onnx")) {
        std::string cmd = fmt::format(
            "/usr/bin/python3 '{}/scripts/fixtures/make_model_dir.py' '{}' --hidden 384 --layers 12 --heads 12 "
            "--ffn 1536 --vocab-size 30000 --max-positions 512 {} >/dev/null",
            QUORVEL_SOURCE_DIR, dir.string(), which == 0 ? "--quantize" : "");
        if (std::system(cmd.c_str()) != 0) std::abort();
    }
    return dir;
}

// One text file of 10 MB of prose.
fs::path big_text_file() {
    // Writes 400-word parts until at least 10 MiB (10,485,760 bytes) are written, so the file
    // overshoots by less than one part. It is only generated once per fixture.
    Fixture& f = fixture();
    const fs::path dir = f.root / "big";
    const fs::path file = dir / "ten-mb.txt";
    if (!fs::exists(file)) {
        fs::create_directories(dir);
        std::ofstream out(file);
        std::size_t written = 0;
        for (int i = 0; written < (std::size_t{10} << 20); ++i) {
            std::string part = words(i, 400);
            out << part;
            written += part.size();
        }
    }
    return file;
}

// Reads VmHWM, the peak resident set in kB, from the process status file. Skipping the six
// characters of "VmHWM:" leaves atol to skip the spaces and stop at " kB". Returns -1 if the line
// is absent.
long peak_rss_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// Writing "5" to clear_refs resets VmHWM to the current resident size.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Discards every event, so the command context has a sink that costs nothing.
class NoEvents final : public ui::EventSink {
public:
    void emit(std::string_view, std::string) override {}
};

// range(0) selects the corpus (0: folder, 1: 10 MB file) and range(1) selects the model (0: int8,
// 1: fp32).
void BM_RealIngest(benchmark::State& state) {
    Fixture& f = fixture();
    const bool one_file = state.range(0) == 1;
    const fs::path model = real_model_dir(static_cast<int>(state.range(1)));
    const fs::path target = one_file ? big_text_file() : f.docs;
    // Works on a copy, so the model paths and batch size do not leak into the fixture's config.
    AppConfig config = f.config;
    config.embedder.onnx_path = (model / "model.onnx").string();
    config.embedder.tokenizer_path = (model / "tokenizer.json").string();
    config.embedder.embed_batch_size = 128;
    using clock = std::chrono::steady_clock;
    int run = 0;

    for (auto _ : state) {
        // Read alone, as the command reads; then the tokens it will embed.
        auto t0 = clock::now();
        std::vector<Chunk> chunks;
        std::vector<fs::path> files = one_file ? std::vector<fs::path>{target} : all_files(target);
        for (const fs::path& file : files) {
            auto got = ingest_file(file, file_extension(file), config.rag.chunk_size, config.rag.chunk_overlap);
            if (got.ok())
                for (Chunk& c : got.value()) chunks.push_back(std::move(c));
        }
        // read_s is subtracted later from the time to the first stored chunk to estimate the embed
        // phase.
        const double read_s = std::chrono::duration<double>(clock::now() - t0).count();
        std::ifstream def(model / "tokenizer.json");
        // The tokenizer is loaded from the model's own tokenizer.json and truncated at 512 to
        // match the model's positions. Each chunk is encoded alone with doc_prefix, so no padding
        // is counted; chunks that fail to encode add nothing.
        auto tokenizer = load_tokenizer(std::string(std::istreambuf_iterator<char>(def), {}), "tokenizer.json");
        if (!tokenizer.ok()) std::abort();
        tokenizer->set_truncation(512);
        double tokens = 0;
        for (const Chunk& c : chunks) {
            auto e = tokenizer->encode_batch({config.embedder.doc_prefix + c.content});
            if (e.ok()) tokens += static_cast<double>((*e)[0].ids.size());
        }
        const std::size_t n_chunks = chunks.size();
        // Releases the chunks before the peak is reset, so they do not raise the baseline for the
        // command's VmHWM.
        chunks = {};

        // The name holds both arguments and the run counter, so each configuration and iteration
        // gets a new database.
        config.rag.db_path = (f.root / fmt::format("real{}-{}-{}.db", state.range(0), state.range(1), run++)).string();
        auto embedder = create_embedder(clone_embedder_config(config.embedder));
        auto store = open_vector_store(config.rag.db_path);
        if (!embedder.ok() || !store.ok()) std::abort();
        auto app = std::make_unique<ui::AppState>(std::move(embedder.value()), std::move(store.value()),
                                                  LlmClient::create(config.llm), config);
        NoEvents events;
        ui::TaskRunner tasks;
        ui::CommandContext context{*app, events, tasks};

        // The window: index_stats again and again, its longest wait kept.
        std::atomic<bool> done{false};
        // The window thread writes these two values, and they are read only after join(), which
        // orders the accesses. A default time_point means no chunk has been seen stored yet.
        double longest_stall_s = 0;
        clock::time_point first_stored{};
        const auto start = clock::now();
        std::thread window([&] {
            while (!done) {
                const auto asked = clock::now();
                long total = 0;
                // Parses total_chunks from the reply text, but only when the outcome is ok;
                // otherwise total stays 0.
                ui::Reply reply([&](ui::CommandOutcome o) {
                    if (o.ok) total = nlohmann::json::parse(o.text)["total_chunks"].get<long>();
                });
                ui::invoke_handler(context, "index_stats", nlohmann::json::object(), reply);
                const auto answered = clock::now();
                longest_stall_s = std::max(longest_stall_s, std::chrono::duration<double>(answered - asked).count());
                // The first query that sees any chunk dates first_stored by when it was asked. Its
                // precision is limited by the query's own wait plus the 1 ms sleep.
                if (total > 0 && first_stored == clock::time_point{}) first_stored = asked;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        // Resetting just before the command makes VmHWM reflect only this command, not the fixture
        // or earlier runs.
        reset_peak_rss();
        auto result = ui::ingest_command(*app, target.string(), std::nullopt);
        const auto end = clock::now();
        const long peak_kb = peak_rss_kb();
        // The flag is set after the end time and the peak are taken. The thread is joined before
        // any result is read or the function returns.
        done = true;
        window.join();
        if (!result.ok()) {
            state.SkipWithError(result.error().c_str());
            return;
        }
        // If no query ever saw a stored chunk, the insert phase is zero and the embed phase runs
        // to the end.
        if (first_stored == clock::time_point{}) first_stored = end;
        // Example: the first chunk is seen at 9 s and reading took 2 s, so embed_s is 7 s. With
        // 3.5 million tokens that gives 500,000 tokens per second.
        const double embed_s = std::chrono::duration<double>(first_stored - start).count() - read_s;
        state.counters["chunks"] = static_cast<double>(n_chunks);
        state.counters["peak_rss_MB"] = static_cast<double>(peak_kb) / 1024.0;
        state.counters["read_s"] = read_s;
        state.counters["embed_s"] = embed_s;
        state.counters["insert_s"] = std::chrono::duration<double>(end - first_stored).count();
        state.counters["tokens_per_s"] = tokens / embed_s;
        state.counters["window_stall_ms"] = longest_stall_s * 1000.0;
    }
    state.SetLabel(fmt::format("{} {}", one_file ? "10 MB text" : "1,000 files", kRealModels[state.range(1)]));
}
// The product gives four runs: folder/int8, folder/fp32, file/int8 and file/fp32, each run once.
BENCHMARK(BM_RealIngest)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
