// PDF text extraction of a generated 200-page document, against Debian's
// pdftotext (poppler-utils, raw order) on the same file; the two extracted
// texts are compared before the run. The same lines drawn in a Type 3 font
// (whose words the reader spaces itself) are timed against the first.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ingest/pdf.h"
#include "quorvel/text_util.h"
#include "ratio_reporter.h"
#include "testing/pdf_builder.h"

namespace {

// Set by write_document before any benchmark runs; they are read by the benchmarks and by
// compare_texts.
std::filesystem::path g_dir;
std::filesystem::path g_pdf;
std::filesystem::path g_type3_pdf;

// Writes 200 pages of 45 numbered lines each. Every tenth page adds a Japanese paragraph, so 20
// pages carry one. The Type 3 copy has the same lines without the Japanese text.
void write_document() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-pdf-bench-XXXXXX").string();
    g_dir = ::mkdtemp(pattern.data());
    g_pdf = g_dir / "report.pdf";
    g_type3_pdf = g_dir / "report-type3.pdf";
    std::vector<quorvel::testing::PdfPage> pages;
    std::vector<quorvel::testing::PdfPage> type3_pages;
    for (int p = 1; p <= 200; ++p) {
        std::vector<std::string> lines;
        std::string type3_content;
        for (int l = 1; l <= 45; ++l) {
            lines.push_back("Page " + std::to_string(p) + ", line " + std::to_string(l) +
                            ": the quarterly figures were reviewed and the plan was approved.");
            std::vector<std::string> words;
            std::istringstream split(lines.back());
            // Splits on whitespace, because pdf_type3_line takes the words separately.
            for (std::string word; split >> word;) words.push_back(word);
            type3_content += quorvel::testing::pdf_type3_line(words, 760 - 14 * l, 250);
        }
        quorvel::testing::PdfPage page{{quorvel::testing::pdf_text_lines(lines, 10)}};
        if (p % 10 == 0) page.contents.push_back(quorvel::testing::pdf_japanese_text(u"日本語の段落もあります。"));
        pages.push_back(page);
        type3_pages.push_back({{type3_content}});
    }
    std::ofstream(g_pdf, std::ios::binary) << quorvel::testing::build_pdf(pages, 3);
    std::ofstream(g_type3_pdf, std::ios::binary) << quorvel::testing::build_pdf(type3_pages, 3);
}

// Single quotes around the paths allow spaces in the temporary folder. A nonzero exit returns an
// empty string, which BM_Pdftotext treats as failure.
std::string run_pdftotext() {
    const std::filesystem::path out = g_dir / "out.txt";
    const std::string command = "pdftotext -q -raw -enc UTF-8 '" + g_pdf.string() + "' '" + out.string() + "'";
    if (std::system(command.c_str()) != 0) return {};
    std::ifstream in(out, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void BM_ExtractPdfText(benchmark::State& state) {
    for (auto _ : state) {
        auto text = quorvel::ingest::extract_pdf_text(g_pdf);
        if (!text) state.SkipWithError(text.error().c_str());
        // Keeps the result observable, so the compiler cannot drop the extraction.
        benchmark::DoNotOptimize(text);
    }
}

void BM_Pdftotext(benchmark::State& state) {
    for (auto _ : state) {
        std::string text = run_pdftotext();
        if (text.empty()) state.SkipWithError("pdftotext failed");
        benchmark::DoNotOptimize(text.data());
    }
}

void BM_ExtractPdfTextType3(benchmark::State& state) {
    for (auto _ : state) {
        auto text = quorvel::ingest::extract_pdf_text(g_type3_pdf);
        if (!text) state.SkipWithError(text.error().c_str());
        benchmark::DoNotOptimize(text);
    }
}

// The three benchmarks register names that match the pairs given to RatioReporter in main. A ratio
// is printed only when both of its benchmarks ran.
BENCHMARK(BM_ExtractPdfText)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExtractPdfTextType3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Pdftotext)->Unit(benchmark::kMillisecond)->UseRealTime();

// Removes form feeds from pdftotext's output and trims it. The comparison then walks both texts to
// the first byte that differs.
void compare_texts() {
    auto ours = quorvel::ingest::extract_pdf_text(g_pdf);
    // pdftotext ends every page with a form feed where the reader puts "\n".
    std::string theirs = run_pdftotext();
    std::string normalised;
    for (std::size_t i = 0; i < theirs.size(); ++i) {
        if (theirs[i] == '\f') continue;
        normalised.push_back(theirs[i]);
    }
    normalised = std::string(quorvel::trimmed(normalised));
    if (!ours) {
        std::printf("extract_pdf_text failed: %s\n", ours.error().c_str());
        return;
    }
    std::size_t at = 0;
    while (at < ours->size() && at < normalised.size() && (*ours)[at] == normalised[at]) ++at;
    // Identical only when the walk used up both texts; a mere prefix counts as a difference at its
    // end.
    if (at == ours->size() && at == normalised.size()) {
        std::printf("Extracted text: identical to pdftotext -raw (%zu bytes)\n", ours->size());
    } else {
        std::printf("Extracted text: differs from pdftotext -raw at byte %zu (ours %zu bytes, theirs %zu)\n",
                    at, ours->size(), normalised.size());
    }
}

}  // namespace

// The document must exist before the comparison and the runs. The temporary folder is removed once
// the benchmarks finish.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    write_document();
    compare_texts();
    // Prints extraction time against pdftotext, and Type 3 time against the ordinary font.
    quorvel::bench::RatioReporter reporter({std::make_pair(std::string("BM_ExtractPdfText"), std::string("BM_Pdftotext")),
                                            std::make_pair(std::string("BM_ExtractPdfTextType3"), std::string("BM_ExtractPdfText"))});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
}
