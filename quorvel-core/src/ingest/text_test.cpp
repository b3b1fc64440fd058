/*
 * Tests the text ingest path layer by layer. decode_text is checked over encodings and malformed
 * input; html_to_text and guard_html over ordinary, skipped and deeply nested markup;
 * markdown_to_text node kind by node kind; and read_text_document end to end on files in a
 * ScratchDir. The helpers build inputs: to_shift_jis encodes with the system's CP932 converter,
 * the same converter the decoder's table comes from, and utf16 writes code units without a
 * byte-order mark. repeated and lines_of build large nesting inputs and the one-line-per-piece
 * text expected from them. The size tests grow files sparsely, so limits are checked without
 * writing gigabytes.
 */
#include "ingest/text.h"

#include <iconv.h>
#include <pthread.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "ingest/html_guard.h"
#include "testing/scratch_dir.h"

namespace quorvel::ingest {
namespace {

using testing::ScratchDir;
using ::testing::HasSubstr;

// Text written in Shift_JIS by glibc's CP932 encoder.
std::string to_shift_jis(const std::string& utf8) {
    // EXPECT_* is used here because ASSERT_* can only return from a function returning void.
    iconv_t cd = iconv_open("CP932", "UTF-8");
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
    // CP932 needs at most two bytes per character and UTF-8 at least one, so twice the input size
    // (plus slack) always holds the output. The input is copied because iconv takes a non-const
    // char**.
    std::string in = utf8, out(utf8.size() * 2 + 8, '\0');
    char* inp = in.data();
    char* outp = out.data();
    std::size_t inleft = in.size(), outleft = out.size();
    EXPECT_NE(iconv(cd, &inp, &inleft, &outp, &outleft), static_cast<std::size_t>(-1));
    iconv_close(cd);
    // outleft is what iconv left unused; cutting it off keeps only the bytes written.
    out.resize(out.size() - outleft);
    return out;
}

// Each char16_t becomes two bytes in the chosen order. Characters outside the BMP are already
// surrogate pairs in a u16string, so U+1F600 comes out as D83D then DE00.
std::string utf16(std::u16string_view text, bool big_endian) {
    std::string out;
    for (char16_t u : text) {
        char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
        out += big_endian ? std::string{hi, lo} : std::string{lo, hi};
    }
    return out;
}

// Validity is checked before any mark, so UTF-16 ASCII without a mark passes as UTF-8 with NULs.
// In the lone-lead case the LE unit D800 is followed by 0061, which is no trail surrogate, so it
// gives U+FFFD and 'a' is read again. In the user-defined case F0 40 is pointer (0xF0-0xC1)*188 +
// 0 = 8836, giving U+E000, and F9 FC is 56*188 + 187 = 10715, giving U+E757. For 85 41, the trail
// 0x41 is below 0x80, so "A" is read again on its own.
TEST(DecodeText, PicksTheEncodingByMarkAndValidity) {
    const std::string japanese = "日本語のテキスト、半角ｶﾅと記号～∥－￢。";
    struct Case {
        std::string name, in, out;
    } cases[] = {
        {"empty", "", ""},
        {"utf-8", "plain \xE6\x97\xA5", "plain \xE6\x97\xA5"},
        {"utf-8 bom", "\xEF\xBB\xBFhello", "hello"},
        {"only a utf-8 bom", "\xEF\xBB\xBF", ""},
        {"utf-16le bom", "\xFF\xFE" + utf16(u"日本 ok", false), "日本 ok"},
        {"utf-16be bom", "\xFE\xFF" + utf16(u"日本 ok \U0001F600", true), "日本 ok \U0001F600"},
        // ASCII in UTF-16 without a mark is valid UTF-8: NUL after each letter.
        {"utf-16le no bom", utf16(u"ab", false), std::string("a\0b\0", 4)},
        {"utf-16be no bom", utf16(u"ab", true), std::string("\0a\0b", 4)},
        {"shift_jis", to_shift_jis(japanese), japanese},
        // Malformed UTF-8 after the mark stays UTF-8; in Shift_JIS 82 A0 would be あ.
        {"broken utf-8 after bom", "\xEF\xBB\xBF" "a\x82\xA0" "b", "a\uFFFD\uFFFDb"},
        {"utf-16 odd last byte", std::string("\xFF\xFE" "a\0b", 5), "a\uFFFD"},
        {"utf-16 lone lead surrogate", std::string("\xFF\xFE\x00\xD8" "a\0", 6), "\uFFFDa"},
        {"utf-16 lone trail surrogate", std::string("\xFE\xFF\xDC\x00\x00" "a", 6), "\uFFFDa"},
        {"utf-16 lead at end", std::string("\xFF\xFE" "a\0\x3D\xD8", 6), "a\uFFFD"},
        // An input ending inside a lead surrogate is one error, not two.
        {"utf-16 lead then odd byte", std::string("\xFF\xFE" "a\0\x3D\xD8" "b", 7), "a\uFFFD"},
        {"utf-16be lead then odd byte", std::string("\xFE\xFF\xD8\x3D" "b", 5), "\uFFFD"},
        {"sjis 0x80 and half-width", "\x80\xB1\xDF", "\u0080\uFF71\uFF9F"},
        {"sjis lone lead at end", "a\x82", "a\uFFFD"},
        {"sjis unmapped pair, ascii trail re-read", "\x85\x41", "\uFFFDA"},
        {"sjis unmapped pair, high trail consumed", "\x85\x81z", "\uFFFDz"},
        {"sjis bad trail", "\x82\x20", "\uFFFD "},
        {"sjis invalid single bytes", "\xA0\xFD\xFE\xFF", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"sjis user-defined area", "\xF0\x40\xF9\xFC", "\uE000\uE757"},
        {"sjis nec and ibm extensions", "\x87\x40\xED\x40\xFA\x40", "①纊ⅰ"},
        {"one byte", "\xFF", "\uFFFD"},
    };
    for (const Case& c : cases) EXPECT_EQ(decode_text(c.in).value(), c.out) << c.name;
}

// Every text node is its own line, so inline elements split a sentence into lines. The title's
// text is kept, and references are decoded by the parser.
TEST(HtmlToText, OneLinePerTextNodeWithoutScriptsAndStyles) {
    struct Case {
        std::string name, in, out;
    } cases[] = {
        {"inline markup splits lines",
         "<html><body><p>Hello <b>world</b>!</p><script>var x = 1;</script></body></html>",
         "Hello\nworld\n!"},
        {"skipped subtrees",
         "<title>Doc title</title><style>p{}</style><p>kept</p>"
         "<noscript><div><span>gone</span></div></noscript><p>also <i>kept</i></p>",
         "Doc title\nkept\nalso\nkept"},
        {"attributes, comments and doctype give nothing",
         "<!DOCTYPE html><!-- note --><a href='x' title='t'><img alt='pic'>Link</a>",
         "Link"},
        {"references decoded, textarea kept",
         "<p>a &amp; b &lt;c&gt; &#x65E5;</p><textarea> typed </textarea>",
         "a & b <c> \xE6\x97\xA5\ntyped"},
        {"only scripts", "<script>a()</script><style>b{}</style>", ""},
        {"unclosed tags recover", "<div><p>one<p>two</div", "one\ntwo"},
        // The parser's own decoding overflows on these and hands back a lone
        // byte that is no UTF-8; the text keeps U+FFFD in its place.
        {"numeric references past 32 bits", "<p>&#xFFFFFFFFFF0;</p><p>a&#x6F60BBBBBBBBBB0</p>",
         "\xEF\xBF\xBD\na\xEF\xBF\xBD"},
        // Past U+10FFFF is U+FFFD, also where 32 bits wrap around to a
        // character ("A" is 2^32 + 0x41).
        {"numeric references past the code space",
         "<title>t&#4294967361;</title><p>&#x100000041; &#X0000000041; &#x110000; &#1114111;</p>"
         "<textarea>&#x100000041</textarea>",
         "t\xEF\xBF\xBD\n\xEF\xBF\xBD A \xEF\xBF\xBD \xF4\x8F\xBF\xBF\n\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) EXPECT_EQ(html_to_text(c.in), c.out) << c.name;
}

// 20,000 levels is far past the depth at which guard_html rewrites a document; the HtmlGuard test
// below sees it act at 257 divs.
TEST(HtmlToText, DeeplyNestedUnclosedElementsStayCheap) {
    // Every unclosed element is a parse error; keeping the errors used to cost
    // gigabytes for this 100 kB input.
    std::string html;
    for (int i = 0; i < 20000; ++i) html += "<div>";
    html += "deep";
    EXPECT_EQ(html_to_text(html), "deep");
}

// The 256 KiB stack is small against 10,000 levels, so any recursion per level in parsing, walking
// or freeing would overflow it.
TEST(HtmlToText, DeepNestingDoesNotExhaustTheStack) {
    // The parser's tree used to be freed one stack frame per level: on a
    // thread with a small stack this depth overflowed it.
    std::string html;
    for (int i = 0; i < 10000; ++i) html += "<div>";
    html += "deep";
    struct Job {
        std::string html, text;
    } job{html, ""};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* p) -> void* {
                      auto* j = static_cast<Job*>(p);
                      j->text = html_to_text(j->html);
                      return nullptr;
                  },
                  &job),
              0);
    // Reading job.text only after the join makes the thread's write visible here.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(job.text, "deep");
}

// A noscript element is skipped wherever it stands. In the head its text
// used to leave the element and run into the first sentence of the body.
TEST(HtmlToText, NoscriptTextIsSkippedInHeadAndBody) {
    struct Case {
        std::string name, in, out;
    } cases[] = {
        {"in the head",
         "<html><head><title>T</title><noscript>Enable JavaScript</noscript></head><body>Hello</body></html>",
         "T\nHello"},
        {"in the head with elements",
         "<head><noscript><link rel=stylesheet href=a.css><p>Please enable scripts</p></noscript></head>"
         "<body><p>Body text</p>",
         "Body text"},
        {"in the body", "<p>before</p><noscript><div><b>gone</b></div></noscript><p>after</p>", "before\nafter"},
        {"between words still splits", "one<noscript>x</noscript>two", "one\ntwo"},
        {"unclosed", "<p>kept</p><noscript><p>rest of the page", "kept"},
        {"upper case, end tag with attributes", "<NOSCRIPT>x</NoScript foo=\"1\">y", "y"},
        {"in a comment or a script it is text of those",
         "<!-- <noscript> --><script>var s = '<noscript>';</script><p>shown</p>", "shown"},
        {"after comments closed each way", "<!-- a --!><!--><!---><noscript>x</noscript>y<!-- -->z", "y\nz"},
    };
    for (const Case& c : cases) EXPECT_EQ(html_to_text(c.in), c.out) << c.name;
}

// Concatenates piece times times; used to build nesting hundreds of thousands of levels deep.
std::string repeated(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// Joins copies with '\n' and no trailing break, matching html_to_text, which writes a break only
// between pieces.
std::string lines_of(std::string_view line, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        if (i > 0) out += '\n';
        out += line;
    }
    return out;
}

// Nesting of any depth parses in near-linear time (it took minutes at
// 200,000 levels); the text keeps every piece, one line each.
TEST(HtmlToText, ExtremeNestingKeepsEveryPiece) {
    constexpr int kLevels = 200000;
    EXPECT_EQ(html_to_text("<body>" + repeated("<div>x", kLevels)), lines_of("x", kLevels));
    // 100,000 list items, each opened inside the one before, give 100,000 lines.
    EXPECT_EQ(html_to_text(repeated("<ul><li>x", kLevels / 2)), lines_of("x", kLevels / 2));
    EXPECT_EQ(html_to_text(repeated("<div>", kLevels) + "deep" + repeated("</div>", kLevels) + "after"),
              "deep\nafter");

    // Formatting elements that differ by their attributes are never merged
    // by the parser, and each one left open used to be cloned again.
    // Cell tags outside a table are ignored and close nothing.
    std::string formatting, clones, cells;
    // Each element gets a distinct id or size, so no two of them are equal by their attributes.
    for (int i = 0; i < 50000; ++i) {
        formatting += "<b id=" + std::to_string(i) + ">x";
        clones += "<div><font size=" + std::to_string(i) + "></div>y";
        cells += "<td><i id=" + std::to_string(i) + ">z";
    }
    EXPECT_EQ(html_to_text(formatting), lines_of("x", 50000));
    EXPECT_EQ(html_to_text(clones), lines_of("y", 50000));
    EXPECT_EQ(html_to_text(cells), lines_of("z", 50000));

    // Deep content that is skipped or raw stays so.
    EXPECT_EQ(html_to_text(repeated("<span>", 1000) + "<script>a<b</script><noscript>n</noscript><style>s</style>t"),
              "t");
}

// Documents of normal depth reach the parser unchanged, so their text is
// what it always was; only noscript content or nesting beyond the caps
// changes what the parser sees.
TEST(HtmlGuard, DocumentsOfNormalDepthPassUnchanged) {
    // These sit at or below the edges the guard tests for: 255 nested divs (one with ">" inside a
    // quoted attribute) and 15 nested b elements, and numeric references that stay within
    // U+10FFFF.
    const std::string normal[] = {
        "<html><body><p>Hello <b>world</b>!</p><script>var x = 1;</script></body></html>",
        "<!DOCTYPE html><!-- note --><a href='x' title='t'><img alt='pic'>Link</a>",
        "<p>a &amp; b</p><textarea> <div> typed </textarea><title><b></title>",
        "<div><p>one<p>two</div",
        "<table>" + repeated("<tr><td>cell<td><font color=red>open", 500) + "</table>",
        "<ul>" + repeated("<li><a href=\"#\">item</a>", 1000) + "</ul>" + repeated("<p>para", 1000),
        repeated("<div class=\"a>b\">", 255) + "deep" + repeated("</div>", 255) + repeated("<div>", 255),
        repeated("<b>", 15) + "bold" + repeated("<i>x</i>", 1000),
        "<svg><rect/><circle/></svg>" + repeated("<br/><hr>", 1000),
        "<p>&#x10FFFF; &#1114111; &#x0000000041; &#65 &#; &#x;</p><script>&#x100000041;</script>",
    };
    for (const std::string& doc : normal) EXPECT_FALSE(guard_html(doc).has_value()) << doc.substr(0, 80);

    // One step past those edges, 257 divs or 17 b elements, makes guard_html return a rewritten
    // document.
    EXPECT_TRUE(guard_html(repeated("<div>", 257)).has_value());
    EXPECT_TRUE(guard_html(repeated("<b>", 17)).has_value());
    EXPECT_TRUE(guard_html("<noscript>x</noscript>").has_value());
    // Only the reference in text is rewritten to &#x110000;, which the parser turns into U+FFFD.
    // The same reference in an attribute and inside style is left as it stands.
    EXPECT_EQ(guard_html("<p title='&#x100000041;'>&#x100000041;<style>&#x100000041;</style>"),
              "<p title='&#x100000041;'>&#x110000;<style>&#x100000041;</style>");
    // An empty noscript has no content to remove, so the document passes unchanged.
    EXPECT_EQ(guard_html("<noscript></noscript>"), std::nullopt);
}

// Code blocks are framed by a break on each side, so a fenced block gives "\nline 1\nline 2\n\n".
// A tight item ends its line with the item, while a loose paragraph adds its own break. GFM
// extensions such as strikethrough and task boxes are not parsed, so their markup stays as text.
TEST(MarkdownToText, FollowsTheEventTable) {
    struct Case {
        std::string name, in, out;
    } cases[] = {
        {"heading ends its line", "# Title\n\nBody with *emphasis* here.\n", "Title\nBody with emphasis here.\n"},
        {"setext heading, then a list", "Dependencies\n===\n- a\n", "Dependencies\na\n"},
        {"empty heading adds no line", "a\n\n#\n\nb\n", "a\nb\n"},
        {"fenced code", "```\nline 1\nline 2\n```\n", "\nline 1\nline 2\n\n"},
        {"indented code", "    code\n", "\ncode\n\n"},
        {"table is a paragraph", "| a | b |\n|---|---|\n| 1 | 2 |\n", "| a | b |\n|---|---|\n| 1 | 2 |\n"},
        {"tight list", "- Assembly Tests\n- Dependencies\n", "Assembly Tests\nDependencies\n"},
        {"tight list, then a paragraph", "- a\n- b\n\nafter\n", "a\nb\nafter\n"},
        {"ordered list", "1. one\n2. two\n", "one\ntwo\n"},
        {"nested list", "- a\n  - b\n  - c\n- d\n", "a\nb\nc\nd\n"},
        {"nested ordered in loose", "1. a\n\n   1. b\n   2. c\n2. d\n", "a\nb\nc\nd\n"},
        {"heading and quote inside a tight item", "- a\n  # h\n- b\n  > q\n", "a\nh\nb\nq\n"},
        {"empty items", "- \n- a\n-\n", "a\n"},
        {"loose list", "- a\n\n- b\n", "a\nb\n"},
        {"code block in a tight item", "- a\n  ```\n  c\n  ```\n- b\n", "a\nc\n\nb\n"},
        {"inline code and breaks", "x `y` z  \nnext\nsoft\n", "x y z\nnext\nsoft\n"},
        {"inline html dropped, text kept", "a <span>b</span> c\n", "a b c\n"},
        {"html block dropped whole", "<div>\nhidden\n</div>\n\npara\n", "para\n"},
        {"links and images keep their text", "[text](http://x \"title\") ![alt](i.png)\n", "text alt\n"},
        {"escapes and entities", "\\*not em\\* &amp; &copy;\n", "*not em* & \xC2\xA9\n"},
        {"rules and quotes", "> quoted\n\n---\n", "quoted\n"},
        {"no strikethrough or tasks", "~~x~~ [ ] y\n", "~~x~~ [ ] y\n"},
        // The markdown library writes these two as lone bytes that are no UTF-8.
        {"references to U+FFFF and U+FFFE", "\xFF&#65535;@ &#xFFFE; &#65533;\n",
         "\xEF\xBF\xBD\xEF\xBF\xBD@ \xEF\xBF\xBD \xEF\xBF\xBD\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(markdown_to_text(c.in), c.out) << c.name;
}

TEST(TextDocument, ChunksCarryOneStampAndTheirOrder) {
    ScratchDir dir;
    std::string body;
    for (int i = 0; i < 30; ++i) body += "line " + std::to_string(i) + "\n";
    // The body is wrapped in blank lines and spaces on both sides so that the trimming at both
    // ends shows in the result.
    auto path = dir.write("notes.txt", "\n\n  " + body + "  \n");
    Result<std::vector<Chunk>> chunks = read_text_document(path, 40, 10);
    ASSERT_TRUE(chunks) << chunks.error();
    ASSERT_GT(chunks->size(), 3u);
    std::string rebuilt;
    for (std::size_t i = 0; i < chunks->size(); ++i) {
        const Chunk& c = (*chunks)[i];
        EXPECT_EQ(c.chunk_index, static_cast<std::int64_t>(i));
        EXPECT_EQ(c.source_type, "text");
        EXPECT_EQ(c.file_path, path.string());
        EXPECT_FALSE(c.page.has_value());
        EXPECT_EQ(c.ingested_at, (*chunks)[0].ingested_at);
        // Each later chunk starts with the 10 characters its predecessor ended with, so dropping
        // them rebuilds the text exactly when the windows tile it.
        rebuilt += i == 0 ? c.content : c.content.substr(10);
    }
    EXPECT_EQ(rebuilt, body.substr(0, body.size() - 1));  // trimmed at both ends
}

TEST(TextDocument, ReadsEachKindThroughItsExtractor) {
    ScratchDir dir;
    struct Case {
        std::string name, bytes, content;
    } cases[] = {
        {"page.html", "<p>Hello <b>world</b>!</p><script>x()</script>", "Hello\nworld\n!"},
        {"page.HTM", "<p>upper-case extension</p>", "upper-case extension"},
        {"doc.md", "# Title\n\nBody *em*\n", "Title\nBody em"},
        {"sjis.txt", to_shift_jis("  全角スペース　で終わる　"), "全角スペース　で終わる"},
        {"le.txt", "\xFF\xFE" + utf16(u"UTF-16 テキスト\r\n", false), "UTF-16 テキスト"},
    };
    for (const Case& c : cases) {
        Result<std::vector<Chunk>> chunks = read_text_document(dir.write(c.name, c.bytes), 1000, 100);
        ASSERT_TRUE(chunks) << c.name;
        ASSERT_EQ(chunks->size(), 1u) << c.name;
        EXPECT_EQ((*chunks)[0].content, c.content) << c.name;
    }
}

TEST(TextDocument, BlankDocumentsGiveNoChunks) {
    ScratchDir dir;
    // U+3000 counts as blank. A Markdown file holding only an HTML block and a rule yields
    // nothing, and so does a BOM followed by spaces.
    const std::pair<std::string, std::string> files[] = {
        {"empty.txt", ""},
        {"blank.txt", " \n\t\r\n\xE3\x80\x80"},
        {"scripts.html", "<script>a()</script><style>p{}</style>"},
        {"raw.md", "<div>\nx\n</div>\n\n---\n"},
        {"bom.txt", "\xEF\xBB\xBF  "},
    };
    for (const auto& [name, bytes] : files) {
        Result<std::vector<Chunk>> chunks = read_text_document(dir.write(name, bytes), 10, 2);
        ASSERT_TRUE(chunks) << name;
        EXPECT_TRUE(chunks->empty()) << name;
    }
}

TEST(TextDocument, BinaryBytesUnderATextNameNeverFail) {
    ScratchDir dir;
    // A fixed seed makes the 64 KiB of noise the same on every run.
    std::mt19937 random(11);
    std::string noise(64 * 1024, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    for (const std::string name : {"noise.txt", "noise.html", "noise.md"}) {
        // Any byte sequence decodes, with malformed parts as U+FFFD, and each extractor accepts
        // any text, so reading succeeds; every chunk made must still hold text.
        Result<std::vector<Chunk>> chunks = read_text_document(dir.write(name, noise), 500, 50);
        ASSERT_TRUE(chunks) << name;
        for (const Chunk& c : *chunks) EXPECT_FALSE(c.content.empty());
    }
}

// A system without the CP932 converter cannot decode Shift_JIS: that is an
// error, never a text of replacement characters.
TEST(DecodeText, MissingShiftJisConverterIsAnError) {
    const std::string sjis = to_shift_jis("日本語の文書");
    // decode_text_with_converter builds its table on each call, unlike decode_text's cached one,
    // so the bad name affects no other test. iconv_open's errno text ends the message.
    Result<std::string> missing = decode_text_with_converter(sjis, "NO-SUCH-CONVERTER");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "cannot decode Shift_JIS: the system's NO-SUCH-CONVERTER converter cannot be opened: Invalid argument");
    // Text that needs no Shift_JIS decoder is still decoded.
    EXPECT_EQ(decode_text_with_converter("plain", "NO-SUCH-CONVERTER").value(), "plain");
    // With a real converter the same bytes decode, so the failure above comes from the converter
    // name alone.
    EXPECT_EQ(decode_text_with_converter(sjis, "CP932").value(), "日本語の文書");
}

// Text documents beyond the limit of their kind are refused with their size
// before anything is read (the files here are sparse).
TEST(TextDocument, DocumentsBeyondTheLimitAreRefused) {
    ScratchDir dir;
    // Each size is its kind's limit plus one byte, or far beyond it for .txt. The message shows
    // the limit of the file's own extension: 256 MiB, 16 MiB or 4 MiB.
    struct Case {
        std::string name;
        std::uint64_t size;
        std::string cause;
    } cases[] = {
        {"huge.txt", std::uint64_t{2} << 30,
         "file too large: 2147483648 bytes, the limit is 268435456 bytes (256 MiB)"},
        {"big.html", (std::uint64_t{16} << 20) + 1,
         "file too large: 16777217 bytes, the limit is 16777216 bytes (16 MiB)"},
        {"big.md", (std::uint64_t{4} << 20) + 1, "file too large: 4194305 bytes, the limit is 4194304 bytes (4 MiB)"},
    };
    for (const Case& c : cases) {
        const auto path = dir.write(c.name, "x");
        // resize_file pads the one-byte file with zeros, so the size is reached without writing
        // them.
        std::filesystem::resize_file(path, c.size);
        Result<std::vector<Chunk>> chunks = read_text_document(path, 500, 50);
        ASSERT_FALSE(chunks) << c.name;
        EXPECT_EQ(chunks.error(), "Failed to read " + path.string() + ": " + c.cause);
    }
}

TEST(TextDocument, UnreadableFilesNameThePathAndTheCause) {
    ScratchDir dir;
    Result<std::vector<Chunk>> missing = read_text_document(dir.path() / "gone.txt", 10, 1);
    ASSERT_FALSE(missing);
    // Unlike the SQL dump reader, a missing file here has no message of its own: the OS error
    // follows "Failed to read {path}: ".
    EXPECT_EQ(missing.error(),
              "Failed to read " + (dir.path() / "gone.txt").string() + ": No such file or directory");

    std::filesystem::create_directory(dir.path() / "folder.md");
    Result<std::vector<Chunk>> folder = read_text_document(dir.path() / "folder.md", 10, 1);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(),
              "Failed to read " + (dir.path() / "folder.md").string() + ": Is a directory");
}

}  // namespace
}  // namespace quorvel::ingest
