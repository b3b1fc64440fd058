#include "ingest/pdf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "testing/pdf_builder.h"
#include "testing/scratch_dir.h"

namespace quorvel::ingest {
namespace {

using testing::PdfPage;
using testing::PdfTree;
using testing::ScratchDir;
using testing::build_pdf;
using testing::pdf_image_only;
using testing::pdf_japanese_text;
using testing::pdf_text_lines;
using testing::pdf_type3_line;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kScanned =
    "PDF appears to be scanned (insufficient text extracted). OCR support needed.";
const std::string kLoadFailed = "Failed to extract text from PDF: Failed to load PDF: ";

Result<std::string> extract(const ScratchDir& dir, const std::string& bytes) {
    return extract_pdf_text(dir.write("doc.pdf", bytes));
}

TEST(PdfText, PagesComeInDocumentOrderThroughANestedPageTree) {
    ScratchDir dir;
    std::vector<PdfPage> pages;
    for (int i = 1; i <= 5; ++i) {
        pages.push_back({{pdf_text_lines({"This is page number " + std::to_string(i) + " of five."})}});
    }
    for (int depth : {0, 2, 4}) {
        Result<std::string> text = extract(dir, build_pdf(pages, depth));
        ASSERT_TRUE(text) << text.error();
        EXPECT_EQ(*text,
                  "This is page number 1 of five.\nThis is page number 2 of five.\n"
                  "This is page number 3 of five.\nThis is page number 4 of five.\n"
                  "This is page number 5 of five.")
            << "depth " << depth;
    }
}

TEST(PdfText, APageWithoutTextLeavesAnEmptyLine) {
    ScratchDir dir;
    std::vector<PdfPage> pages = {
        {{pdf_text_lines({"First page with enough text to pass the check."})}},
        {{pdf_image_only()}},
        {{pdf_text_lines({"Third page."})}},
    };
    Result<std::string> text = extract(dir, build_pdf(pages));
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "First page with enough text to pass the check.\n\nThird page.");
}

TEST(PdfText, ContentsArrayIsReadInOrder) {
    ScratchDir dir;
    PdfPage page{{pdf_text_lines({"Stream one comes first in the array."}),
                  pdf_text_lines({"Stream two comes second."})},
                 true};
    Result<std::string> text = extract(dir, build_pdf({page}));
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "Stream one comes first in the array.\nStream two comes second.");
}

TEST(PdfText, ABrokenPageDoesNotFailTheDocument) {
    ScratchDir dir;
    PdfPage bad_filter{{pdf_text_lines({"undecodable"})}};
    bad_filter.stream_entries = " /Filter /FlateDecode";
    PdfPage not_a_stream{{pdf_text_lines({"Fourth page after a dictionary entry."})}, true};
    not_a_stream.contents_not_a_stream = true;
    PdfPage unknown_filter{{pdf_text_lines({"x"})}};
    unknown_filter.stream_entries = " /Filter /NoSuchFilter";
    std::vector<PdfPage> pages = {
        {{pdf_text_lines({"First page, long enough to be accepted as text."})}},
        bad_filter,
        {{pdf_text_lines({"Third page."})}},
        not_a_stream,
        unknown_filter,
    };
    Result<std::string> text = extract(dir, build_pdf(pages));
    ASSERT_TRUE(text) << text.error();
    // The undecodable page still gives its line break; what the reader can
    // gather from the last two pages may be nothing.
    EXPECT_THAT(*text, StartsWith("First page, long enough to be accepted as text.\n"));
    EXPECT_THAT(*text, ::testing::AnyOf(HasSubstr(".\n\nThird page."), HasSubstr("undecodable\nThird page.")));
}

TEST(PdfText, ContentEntriesThatAreNoStreamsAreSkippedAlone) {
    ScratchDir dir;
    const std::string junk[] = {
        "999 0 R",       // an object the file does not hold
        "1 0 R",         // the catalog, a dictionary
        "42",            // a number written in the array
        "[8 0 R]",       // an array in the array
        "(text)",        // a string
    };
    for (const std::string& entry : junk) {
        PdfPage page{{pdf_text_lines({"Stream one comes first in the array."}),
                      pdf_text_lines({"Stream two comes after the broken entry."})}};
        page.contents_junk = entry;
        std::vector<PdfPage> pages = {page, {{pdf_text_lines({"The next page."})}}};
        Result<std::string> text = extract(dir, build_pdf(pages));
        ASSERT_TRUE(text) << entry << ": " << text.error();
        EXPECT_EQ(*text,
                  "Stream one comes first in the array.\nStream two comes after the broken entry.\n"
                  "The next page.")
            << entry;
    }

    // A dictionary ahead of the streams, as older files have it.
    PdfPage first_entry{{pdf_text_lines({"Only the dictionary ahead of this stream is left out."})}, true};
    first_entry.contents_not_a_stream = true;
    Result<std::string> text = extract(dir, build_pdf({first_entry}));
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "Only the dictionary ahead of this stream is left out.");

    // Contents or annotations of no kind they can be: the page keeps what
    // else it has, and the pages after it are read.
    PdfPage number_contents;
    number_contents.page_entries = " /Contents 42";
    PdfPage string_annots{{pdf_text_lines({"Third page, its annotations are a string."})}};
    string_annots.page_entries = " /Annots (none)";
    text = extract(dir, build_pdf({{{pdf_text_lines({"First page."})}}, number_contents, string_annots,
                                   {{pdf_text_lines({"Fourth page."})}}}));
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "First page.\n\nThird page, its annotations are a string.\nFourth page.");
}

TEST(PdfText, EveryPageTheTreeReachesCountsWhateverTheRootsCount) {
    ScratchDir dir;
    std::vector<PdfPage> pages;
    std::string all;
    for (int i = 1; i <= 5; ++i) {
        const std::string line = "Page " + std::to_string(i) + " of the report.";
        pages.push_back({{pdf_text_lines({line})}});
        all += (i > 1 ? "\n" : "") + line;
    }
    // Too small, not positive, no number, more than the file has objects, or
    // larger than the tree but plausible (the missing pages are empty).
    for (const std::string count : {"2", "0", "-3", "/Many", "1000000", "7"}) {
        for (int depth : {0, 3}) {
            for (bool loop : {false, true}) {
                Result<std::string> text = extract(dir, build_pdf(pages, PdfTree{depth, count, loop}));
                ASSERT_TRUE(text) << count << ": " << text.error();
                EXPECT_EQ(*text, all) << "count " << count << ", depth " << depth << ", loop " << loop;
            }
        }
    }
}

// Poppler's raw text puts a space only where a gap is 0.15 of the font size,
// and for a Type 3 font it can only guess that size: twice the real one here.
TEST(PdfText, WordsInAType3FontKeepTheirSpacesInContentOrder) {
    ScratchDir dir;
    // Drawn bottom line first: the text follows the content, not the page.
    const std::string content = pdf_type3_line({"Drawn", "first,", "lower", "down."}, 700, 250) +
                                pdf_type3_line({"Our", "carbon", "emissions", "fell."}, 760, 250) +
                                pdf_type3_line({"Wa", "ter", "stays", "one", "word."}, 730, 40) +
                                pdf_text_lines({"Helvetica after it."});
    Result<std::string> text = extract(dir, build_pdf({{{content}}}));
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text,
              "Drawn first, lower down.\nOur carbon emissions fell.\nWaterstaysoneword.\n"
              "Helvetica after it.");
}

std::string read_fixture(const std::string& name) {
    std::ifstream in(std::string(QUORVEL_SOURCE_DIR) + "/quorvel-core/src/ingest/pdf_fixtures/" + name,
                     std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// A page a browser printed in IPAPGothic bold: the IPA fonts have no bold, so
// every glyph is drawn with Type 3 fonts. The same page in DejaVu Sans gets an
// ordinary font for its Latin words; both read the same.
TEST(PdfText, ABrowserPrintedPageInIpaFontsReadsLikeTheSamePageInDejaVu) {
    ScratchDir dir;
    const std::string expected =
        "Our carbon emissions fell by 8 percent.\n排出量は8%減りました。\n東京 office: water use fell.";
    for (const std::string name : {"type3-ipa.pdf", "type3-dejavu.pdf"}) {
        const std::string bytes = read_fixture(name);
        ASSERT_FALSE(bytes.empty()) << name;
        Result<std::string> text = extract(dir, bytes);
        ASSERT_TRUE(text) << name << ": " << text.error();
        EXPECT_EQ(*text, expected) << name;
    }
}

TEST(PdfText, FiftyBytesAreNeededAfterTrimming) {
    ScratchDir dir;
    const std::string fifty(50, 'x');
    const std::string forty_nine(49, 'y');
    // Leading blanks on the first page and a blank last page do not count.
    std::vector<PdfPage> pages = {{{pdf_text_lines({"      " + fifty})}}, {{pdf_text_lines({"   "})}}};
    Result<std::string> ok = extract(dir, build_pdf(pages));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(*ok, fifty);

    Result<std::string> short_text = extract(dir, build_pdf({{{pdf_text_lines({"  " + forty_nine + "  "})}}}));
    ASSERT_FALSE(short_text);
    EXPECT_EQ(short_text.error(), kScanned);
}

TEST(PdfText, DocumentsWithoutTextAreRefusedAsScanned) {
    ScratchDir dir;
    for (const std::string& bytes : {build_pdf({{{pdf_image_only()}}, {{pdf_image_only()}}}),
                                     build_pdf({}), build_pdf({PdfPage{}})}) {
        Result<std::string> text = extract(dir, bytes);
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error(), kScanned);
    }
}

TEST(PdfText, JapaneseTextThroughAPredefinedCMap) {
    ScratchDir dir;
    const std::u16string line = u"日本語の文書から本文を取り出します。";
    Result<std::string> text = extract(dir, build_pdf({{{pdf_japanese_text(line)}}}));
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "日本語の文書から本文を取り出します。");
}

TEST(PdfText, UnreadableFilesGiveTheNestedLoadError) {
    ScratchDir dir;
    const std::string good = build_pdf({{{pdf_text_lines({std::string(80, 'z')})}}});
    std::mt19937 random(7);
    std::string noise(4096, '\0');
    for (char& c : noise) c = static_cast<char>(random());

    const std::string inputs[] = {
        "This is a plain text file that only carries a .pdf name.\n",
        noise,
        good.substr(0, good.size() / 3),  // truncated in the middle of an object
        "",
    };
    for (const std::string& bytes : inputs) {
        Result<std::string> text = extract(dir, bytes);
        ASSERT_FALSE(text);
        EXPECT_THAT(text.error(), StartsWith(kLoadFailed));
    }

    Result<std::string> missing = extract_pdf_text(dir.path() / "missing.pdf");
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error(), StartsWith(kLoadFailed));
    EXPECT_THAT(missing.error(), HasSubstr("No such file or directory"));

    Result<std::string> folder = extract_pdf_text(dir.path());
    ASSERT_FALSE(folder);
    EXPECT_THAT(folder.error(), StartsWith(kLoadFailed));
}

// A few kilobytes of PDF may inflate to gigabytes of content, show millions
// of characters on one page, or draw millions of operators: each is refused
// with its reason, within seconds, instead of being read for minutes.
TEST(PdfText, DocumentsBeyondTheirBoundsAreRefused) {
    ScratchDir dir;
    auto repeated = [](const std::string& line, std::size_t size) {
        std::string piece;
        while (piece.size() + line.size() <= size) piece += line;
        return piece;
    };
    auto flated_page = [](const std::string& content, bool twice) {
        PdfPage page;
        page.contents.push_back(twice ? testing::pdf_flate(content) : content);
        page.stream_entries = twice ? " /Filter [/FlateDecode /FlateDecode]" : " /Filter /FlateDecode";
        return page;
    };
    const std::string text_operators = repeated("BT /F1 10 Tf 72 700 Td (abcdefghijklmnopqrstuvwxyz) Tj ET\n", 65536);
    // 64 KiB of operators 4,200 times: 275 MB.
    const PdfPage inflated = flated_page(testing::pdf_flate_repeated(text_operators, 4200), true);
    // One string of 4.2 million characters, shown off the page.
    const PdfPage characters = flated_page(
        testing::pdf_flate("BT /F1 10 Tf -9000 -9000 Td (" + std::string(4200000, 'x') + ") Tj ET\n"), false);
    // 17 million "end path" operators: 34 MB, within the budget, but more
    // than the 4 Mi operators (and one per 8 bytes of content) allowed.
    const PdfPage operators = flated_page(testing::pdf_flate_repeated(repeated("n\n", 65536), 520), false);
    const struct {
        PdfPage page;
        std::string reason;
    } cases[] = {
        {inflated, "the inflated content of its pages exceeds the limit of 256 MiB"},
        {characters, "page 1 shows more than the limit of 4194304 characters"},
        {operators, "its pages draw more than the limit of 8454144 operators"},
    };
    for (const auto& c : cases) {
        Result<std::string> text = extract(dir, build_pdf({c.page}));
        ASSERT_FALSE(text) << c.reason;
        EXPECT_EQ(text.error(), "Failed to extract text from PDF: " + c.reason);
    }
    // The same kind of content within the bounds is read.
    Result<std::string> within = extract(dir, build_pdf({flated_page(testing::pdf_flate_repeated(text_operators, 2), true)}));
    ASSERT_TRUE(within) << within.error();
    EXPECT_THAT(*within, StartsWith("abcdefghijklmnopqrstuvwxyz"));
}

}  // namespace
}  // namespace quorvel::ingest
