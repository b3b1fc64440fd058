// Decoding and chunking throughput on 50 MB of Japanese text, in UTF-8 and in
// Shift_JIS, against a plain copy of the same bytes; HTML text of 1 MB
// documents nested to any depth, against the same tags side by side; the text
// of a 1 MB Markdown document.
#include <iconv.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <string_view>

#include "ingest/text.h"
#include "ingest/chunker.h"
#include "ratio_reporter.h"

namespace {

// 50 MiB, that is 52,428,800 bytes.
constexpr std::size_t kTarget = 50u << 20;

const std::string& japanese_utf8() {
    // Built once and shared by all benchmarks. The six sentences cycle until the target is
    // reached. A decimal number and a newline follow sentence 0 and every seventh one after it,
    // mixing ASCII digits into the text. The spare 512 bytes absorb the last append past kTarget.
    static const std::string text = [] {
        const char* sentences[] = {
            "本書は、利用者が自分の文書について質問できるように、文書を読み込んで検索する仕組みを説明します。",
            "設定ファイルには、データベースの場所、文章の区切り方、検索する件数などを記述します。",
            "東京都千代田区の天気は晴れ、最高気温は二十三度の見込みです。",
            "カタカナのテキストとひらがなのテキスト、そして漢字が混ざった文章を用意しました。",
            "第３章　ファイルの取り込み（ＰＤＦ・ＨＴＭＬ・Ｍａｒｋｄｏｗｎ）について。",
            "会議の議事録：参加者は十二名、議題は予算の見直しと来年度の計画でした。\n",
        };
        std::string s;
        s.reserve(kTarget + 512);
        for (std::size_t i = 0; s.size() < kTarget; ++i) {
            s += sentences[i % 6];
            if (i % 7 == 0) s += std::to_string(i) + "\n";
        }
        return s;
    }();
    return text;
}

const std::string& japanese_shift_jis() {
    static const std::string bytes = [] {
        const std::string& in = japanese_utf8();
        std::string out(in.size(), '\0');
        // CP932 is a Shift_JIS variant. Every Japanese character here takes three bytes in UTF-8
        // and two in CP932, and ASCII stays one byte, so an output buffer the size of the input
        // suffices.
        iconv_t cd = iconv_open("CP932", "UTF-8");
        char* inp = const_cast<char*>(in.data());
        char* outp = out.data();
        std::size_t inleft = in.size(), outleft = out.size();
        iconv(cd, &inp, &inleft, &outp, &outleft);
        iconv_close(cd);
        // outleft is the unused tail, so the resize keeps only the converted bytes.
        out.resize(out.size() - outleft);
        return out;
    }();
    return bytes;
}

// The copy benchmarks are the reference: the same bytes allocated and copied. The ratios then show
// what decoding costs beyond moving the data.
void BM_CopyUtf8(benchmark::State& state) {
    const std::string& in = japanese_utf8();
    for (auto _ : state) {
        std::string copy(in);
        benchmark::DoNotOptimize(copy.data());
    }
    // Throughput counts input bytes, and the Shift_JIS input is smaller for the same text, so its
    // MB/s and the UTF-8 MB/s are not directly comparable.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_CopyShiftJis(benchmark::State& state) {
    const std::string& in = japanese_shift_jis();
    for (auto _ : state) {
        std::string copy(in);
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_DecodeUtf8(benchmark::State& state) {
    const std::string& in = japanese_utf8();
    for (auto _ : state) {
        std::string text = quorvel::ingest::decode_text(in).value();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_DecodeShiftJis(benchmark::State& state) {
    const std::string& in = japanese_shift_jis();
    for (auto _ : state) {
        std::string text = quorvel::ingest::decode_text(in).value();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_DecodeAndChunkUtf8(benchmark::State& state) {
    const std::string& in = japanese_utf8();
    for (auto _ : state) {
        // Decoding sits inside the timed loop, so this measures decoding plus splitting into
        // windows.
        std::vector<std::string> windows = quorvel::ingest::chunk_text(quorvel::ingest::decode_text(in).value(), 500, 50);
        benchmark::DoNotOptimize(windows.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_DecodeAndChunkShiftJis(benchmark::State& state) {
    const std::string& in = japanese_shift_jis();
    for (auto _ : state) {
        std::vector<std::string> windows = quorvel::ingest::chunk_text(quorvel::ingest::decode_text(in).value(), 500, 50);
        benchmark::DoNotOptimize(windows.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

// HTML of 1 MB: the same tags side by side (the reference), nested 200,000
// deep, and formatting elements with distinct attributes left open; the
// parser's work used to grow with the square of the nesting.
std::string html_of(std::string_view piece, std::string_view closing = "") {
    // Repeats the piece until the document reaches 1 MiB, appending the closing text after each
    // piece. With an empty closing, every piece nests inside the one before. The body and html
    // tags are never closed.
    std::string html = "<html><body>";
    for (int i = 0; html.size() < (1u << 20); ++i) {
        std::string p(piece);
        // Replaces the first '#' with the counter, so each element gets a distinct attribute.
        // Pieces without a '#' are used as they are.
        if (std::size_t at = p.find('#'); at != std::string::npos) p.replace(at, 1, std::to_string(i));
        html += p;
        html += closing;
    }
    return html;
}

void run_html(benchmark::State& state, const std::string& html) {
    for (auto _ : state) {
        std::string text = quorvel::ingest::html_to_text(html);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}

void BM_HtmlFlat(benchmark::State& state) {
    // The static document is built on the first call, before the timed loop, and reused
    // afterwards.
    static const std::string html = html_of("<div>x", "</div>");
    run_html(state, html);
}

void BM_HtmlNestedDivs(benchmark::State& state) {
    static const std::string html = html_of("<div>x");
    run_html(state, html);
}

void BM_HtmlNestedLists(benchmark::State& state) {
    static const std::string html = html_of("<ul><li>x");
    run_html(state, html);
}

void BM_HtmlOpenFormatting(benchmark::State& state) {
    // The div closes while its b is still open, so each piece leaves one formatting element open.
    static const std::string html = html_of("<div><b id=#></div>x");
    run_html(state, html);
}

// Markdown text of a 1 MB document of headings, paragraphs, tight nested
// lists and code blocks, as a README is written.
void BM_MarkdownToText(benchmark::State& state) {
    // Each repetition adds a heading, a paragraph with emphasis, code and a link, a tight bullet
    // list with a nested ordered list indented by two spaces, and a fenced code block.
    static const std::string markdown = [] {
        std::string md;
        for (int i = 0; md.size() < (1u << 20); ++i) {
            md += "## Section " + std::to_string(i) + "\n\nBuild with *cmake* and `ninja`, see [the guide](x.md).\n\n";
            md += "- Assembly Tests\n- Dependencies\n  1. libfoo\n  2. libbar\n- Perf Counters\n\n";
            md += "```\ncmake -B build\n```\n\n";
        }
        return md;
    }();
    for (auto _ : state) {
        std::string text = quorvel::ingest::markdown_to_text(markdown);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * markdown.size()));
}
// Benchmarks run in registration order.
BENCHMARK(BM_MarkdownToText)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_HtmlFlat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HtmlNestedDivs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HtmlNestedLists)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HtmlOpenFormatting)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyUtf8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyShiftJis)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeUtf8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeShiftJis)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeAndChunkUtf8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeAndChunkShiftJis)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Each decode compares against the copy of the same encoding, and each HTML shape against the
    // flat one.
    quorvel::bench::RatioReporter reporter({
        {"BM_DecodeUtf8", "BM_CopyUtf8"},
        {"BM_DecodeAndChunkUtf8", "BM_CopyUtf8"},
        {"BM_DecodeShiftJis", "BM_CopyShiftJis"},
        {"BM_DecodeAndChunkShiftJis", "BM_CopyShiftJis"},
        {"BM_HtmlNestedDivs", "BM_HtmlFlat"},
        {"BM_HtmlNestedLists", "BM_HtmlFlat"},
        {"BM_HtmlOpenFormatting", "BM_HtmlFlat"},
    });
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}
