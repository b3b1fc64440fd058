/*
 * Tests for spreadsheet ingestion: the CSV record reader through csv_text, the extension dispatch
 * and chunking of read_spreadsheet, and read_excel_workbook on workbooks written with
 * libxlsxwriter or assembled part by part with libzip. Each test writes its input into a
 * ScratchDir, calls one reader and compares the whole text or the exact error message. text_of
 * flattens chunk results, write_zip builds archives no workbook writer would produce, and
 * huge_part streams a very large ZIP entry without holding it. The tests share no state.
 */
#include "ingest/spreadsheet.h"

#include <xlsxwriter.h>
#include <zip.h>

#include <algorithm>
#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ingest/xlsx.h"
#include "testing/scratch_dir.h"

namespace quorvel::ingest {
namespace {

using testing::ScratchDir;
using ::testing::StartsWith;

// Records a failure through EXPECT_TRUE and returns "<error>" rather than dereferencing a failed
// Result, so the caller's EXPECT_EQ still runs and shows a readable value. Callers pass a chunk
// size above the text length with no overlap, so the concatenation is compared with the whole
// trimmed text.
std::string text_of(const Result<std::vector<Chunk>>& chunks) {
    EXPECT_TRUE(chunks) << chunks.error();
    if (!chunks) return "<error>";
    std::string all;
    for (const Chunk& c : *chunks) all += c.content;
    return all;
}

// A ZIP archive holding the given entries, written with libzip: for
// workbooks that a workbook writer would not produce.
std::filesystem::path write_zip(const std::filesystem::path& path,
                                const std::vector<std::pair<std::string, std::string>>& entries) {
    // Receives libzip's error code if the open fails; only the returned handle is checked.
    int code = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    EXPECT_NE(z, nullptr);
    for (const auto& [name, data] : entries) {
        // With freep 0, libzip neither copies nor frees the buffer, so `entries` must outlive
        // zip_close, where the data is actually read; it does, as the caller's argument.
        zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
        // Marks each entry name as UTF-8 so non-ASCII part names keep their meaning.
        EXPECT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0);
    }
    // The archive is written here; a nonzero result means the file on disk is incomplete.
    EXPECT_EQ(zip_close(z), 0);
    return path;
}

// ---------------------------------------------------------------- CSV

TEST(CsvText, RowsAfterTheHeaderJoinedWithBars) {
    // `data` is the raw CSV and `text` the exact output. For example, in "a,b\rc,d\r" the header
    // takes "a,b\r", the record "c,d" ends at the second "\r", and the next call finds the end and
    // returns false, giving "c | d\n".
    struct Case {
        std::string data, text;
    } cases[] = {
        {"", ""},
        {"name,qty\n", ""},
        {"name,qty", ""},
        {"a,b\nc,d\n\ne,f\n", "c | d\ne | f\n"},
        {"a,b\r\nc,d\r\n\r\ne,f", "c | d\ne | f\n"},
        {"a,b\rc,d\r", "c | d\n"},
        {"h1,h2\n\"x, \"\"y\"\"\",z\n", "x, \"y\" | z\n"},
        {"h1,h2\n\"two\nlines\",z\n", "two\nlines | z\n"},
        {"h1,h2\n \"a\" , b \n", " \"a\"  |  b \n"},       // fields are not trimmed; late quotes are text
        {"h1,h2\n\"ab\"cd,e\n", "abcd | e\n"},
        {"h1,h2\n,\n", " | \n"},
        {"h1,h2,h3\na,,\n", "a |  | \n"},
        {"h\n\"unterminated\nstill", "unterminated\nstill\n"},
    };
    // In "\"ab\"cd,e" the closing quote moves the reader to its after-quote state, the 'c' that
    // follows is not a quote and falls through to unquoted text, so the field becomes "abcd". An
    // unterminated quote keeps reading to the end of the data, line breaks included.
    for (const Case& c : cases) {
        Result<std::string> text = csv_text(c.data);
        ASSERT_TRUE(text) << c.data << ": " << text.error();
        EXPECT_EQ(*text, c.text) << c.data;
    }
}

TEST(CsvText, RecordWithAnotherFieldCountFailsWithItsPosition) {
    struct Case {
        std::string data, message;
    } cases[] = {
        {"name,qty\napple,3\npear\n",
         "record 2 (line: 3, byte: 17): found record with 1 fields, but the previous record has 2 fields"},
        {"a,b\n\n\n  \n",
         "record 1 (line: 2, byte: 4): found record with 1 fields, but the previous record has 2 fields"},
        {"name,qty\r\napple,3\r\npear\r\n",  // "\r\n" belongs to the record it ends
         "record 2 (line: 3, byte: 19): found record with 1 fields, but the previous record has 2 fields"},
        {"a,b\rc,d\re\r",  // a lone "\r" ends a line too
         "record 2 (line: 3, byte: 8): found record with 1 fields, but the previous record has 2 fields"},
        {"a\n\"x\ny\"\nb,c\n",  // line breaks inside a quoted field are lines of the file
         "record 2 (line: 4, byte: 8): found record with 2 fields, but the previous record has 1 fields"},
        {"a\r\n\"x\r\ny\"\r\nb,c\r\n",
         "record 2 (line: 4, byte: 11): found record with 2 fields, but the previous record has 1 fields"},
    };
    for (const Case& c : cases) {
        Result<std::string> text = csv_text(c.data);
        ASSERT_FALSE(text) << c.data;
        EXPECT_EQ(text.error(), "Failed to read CSV record: CSV error: " + c.message);
    }
}

// read_spreadsheet decodes the bytes before parsing, so UTF-8, UTF-8 with a byte-order mark and
// Shift_JIS inputs all give the same text. The trailing newline of the CSV text is removed by the
// trim before chunking.
TEST(ReadSpreadsheet, CsvFilesAreDecodedLikeTextFiles) {
    ScratchDir dir;
    const std::string utf8 = "品名,数量\nりんご,3\n\"みかん\n箱\",5\n";
    // The same text in Shift_JIS.
    const std::string sjis =
        "\x95\x69\x96\xBC,\x90\x94\x97\xCA\n\x82\xE8\x82\xF1\x82\xB2,3\n\"\x82\xDD\x82\xA9\x82\xF1\n\x94\xA0\",5\n";
    const std::string expected = "りんご | 3\nみかん\n箱 | 5";
    EXPECT_EQ(text_of(read_spreadsheet(dir.write("utf8.csv", utf8), 1000, 0)), expected);
    EXPECT_EQ(text_of(read_spreadsheet(dir.write("sjis.csv", sjis), 1000, 0)), expected);
    // The uppercase ".CSV" extension is accepted, and the byte-order mark does not appear in the
    // text.
    EXPECT_EQ(text_of(read_spreadsheet(dir.write("bom.CSV", "\xEF\xBB\xBF" + utf8), 1000, 0)), expected);

    // Record errors carry no "Failed to read CSV file" prefix, because read_csv_file returns
    // csv_text's error unchanged.
    Result<std::vector<Chunk>> bad = read_spreadsheet(dir.write("bad.csv", "name,qty\napple,3\npear\n"), 1000, 0);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(),
              "Failed to read CSV record: CSV error: record 2 (line: 3, byte: 17): found record with 1 fields, "
              "but the previous record has 2 fields");

    // Positions are those of the decoded text: the byte-order mark is not
    // counted and Shift_JIS characters count with their UTF-8 length.
    const std::string mismatch =
        "Failed to read CSV record: CSV error: record 2 (line: 3, byte: 26): found record with 1 fields, "
        "but the previous record has 2 fields";
    // In UTF-8, "品名,数量\n" is 3+3+1+3+3+1 = 14 bytes and "りんご,3\n" is 9+1+1+1 = 12, so "pear"
    // starts at byte 26. The Shift_JIS bytes before it are only 19, and the BOM version has 3
    // more, yet all three report 26.
    const std::string sjis_mismatch = "\x95\x69\x96\xBC,\x90\x94\x97\xCA\n\x82\xE8\x82\xF1\x82\xB2,3\npear\n";
    for (const auto& [name, data] : {std::pair<std::string, std::string>{"m-utf8.csv", "品名,数量\nりんご,3\npear\n"},
                                     {"m-bom.csv", "\xEF\xBB\xBF品名,数量\nりんご,3\npear\n"},
                                     {"m-sjis.csv", sjis_mismatch}}) {
        Result<std::vector<Chunk>> failed = read_spreadsheet(dir.write(name, data), 1000, 0);
        ASSERT_FALSE(failed) << name;
        EXPECT_EQ(failed.error(), mismatch) << name;
    }

    // A header with no records gives empty text, which is success with zero chunks.
    Result<std::vector<Chunk>> header_only = read_spreadsheet(dir.write("head.csv", "a,b\n"), 1000, 0);
    ASSERT_TRUE(header_only);
    EXPECT_TRUE(header_only->empty());

    // The cause after the path is the system's error text from reading the file.
    Result<std::vector<Chunk>> missing = read_spreadsheet(dir.path() / "gone.csv", 1000, 0);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "Failed to read CSV file " + (dir.path() / "gone.csv").string() + ": No such file or directory");
}

// Forty rows of roughly ten characters, in windows of 50 with an overlap of 10, must yield more
// than five chunks. This checks numbering across many chunks, not one.
TEST(ReadSpreadsheet, ChunksCarryTheirPositionAsIdAndIndex) {
    ScratchDir dir;
    std::string csv = "id,word\n";
    for (int i = 0; i < 40; ++i) csv += std::to_string(i) + ",word" + std::to_string(i) + "\n";
    auto path = dir.write("long.csv", csv);
    Result<std::vector<Chunk>> chunks = read_spreadsheet(path, 50, 10);
    ASSERT_TRUE(chunks) << chunks.error();
    ASSERT_GT(chunks->size(), 5u);
    // The header "id,word" is dropped: "0 | word0\n" is 10 characters and "1 | wo" adds 6, giving
    // the 16 compared.
    EXPECT_EQ(chunks->front().content.substr(0, 16), "0 | word0\n1 | wo");
    for (std::size_t i = 0; i < chunks->size(); ++i) {
        const Chunk& c = (*chunks)[i];
        // read_spreadsheet overwrites each chunk's id with its chunk_index, so both equal the
        // position in the vector.
        EXPECT_EQ(c.id, static_cast<std::int64_t>(i));
        EXPECT_EQ(c.chunk_index, static_cast<std::int64_t>(i));
        EXPECT_EQ(c.source_type, "spreadsheet");
        EXPECT_EQ(c.file_path, path.string());
        EXPECT_FALSE(c.page.has_value());
        EXPECT_FALSE(c.ingested_at.empty());
    }
}

// Every file holds valid CSV text, so only the extension decides. The ".ODS" case shows that the
// comparison ignores case, and "table" with no extension reports an empty format name.
TEST(ReadSpreadsheet, RefusesOtherFormats) {
    ScratchDir dir;
    struct Case {
        std::string name, message;
    } cases[] = {
        {"table.ods", "ODS format not yet supported"},
        {"table.ODS", "ODS format not yet supported"},
        {"table.txt", "Unknown spreadsheet format: txt"},
        {"table", "Unknown spreadsheet format: "},
    };
    for (const Case& c : cases) {
        Result<std::vector<Chunk>> chunks = read_spreadsheet(dir.write(c.name, "a,b\nc,d\n"), 100, 0);
        ASSERT_FALSE(chunks) << c.name;
        EXPECT_EQ(chunks.error(), c.message);
    }
}

// ---------------------------------------------------------------- XLSX

TEST(ReadExcelWorkbook, WritesTheUsedRangeOfEverySheet) {
    ScratchDir dir;
    const auto path = dir.path() / "book.xlsx";
    lxw_workbook* wb = workbook_new(path.c_str());
    lxw_format* date = workbook_add_format(wb);
    format_set_num_format(date, "yyyy-mm-dd");
    lxw_format* bold = workbook_add_format(wb);
    format_set_bold(bold);

    lxw_worksheet* first = workbook_add_worksheet(wb, "Data");
    // A cell with formatting only does not start the used range; the text begins at C3, and the
    // leading empty rows and columns are not written.
    worksheet_write_blank(first, 0, 0, bold);  // formatting only: not part of the used range
    worksheet_write_string(first, 2, 2, "name", nullptr);
    worksheet_write_number(first, 2, 3, 1, nullptr);
    worksheet_write_boolean(first, 3, 2, 1, nullptr);
    lxw_datetime jan15 = {2024, 1, 15, 0, 0, 0};
    // The date cell is written as its stored serial number; its number format is not applied.
    worksheet_write_datetime(first, 3, 3, &jan15, date);

    lxw_worksheet* second = workbook_add_worksheet(wb, "Hidden numbers");
    // Hidden sheets are read like visible ones.
    worksheet_hide(second);
    worksheet_write_number(second, 0, 0, 2.5, nullptr);
    // Negative zero is written as "-0", and the empty B1 between the two numbers still takes a
    // place between the bars.
    worksheet_write_number(second, 0, 2, -0.0, nullptr);  // B1 empty between
    // Row 2 empty inside the range.
    worksheet_write_formula_str(second, 2, 1, "=\"a\"&\"b\"", nullptr, "ab");
    // 1e21 and 1e-7 are written in full digits, without exponent notation.
    worksheet_write_number(second, 3, 0, 1e21, nullptr);
    worksheet_write_number(second, 3, 1, 1e-7, nullptr);
    worksheet_write_boolean(second, 3, 2, 0, nullptr);

    lxw_worksheet* third = workbook_add_worksheet(wb, "日本語");
    lxw_format* red = workbook_add_format(wb);
    format_set_font_color(red, LXW_COLOR_RED);
    lxw_rich_string_tuple part1 = {nullptr, const_cast<char*>("東京")};
    lxw_rich_string_tuple part2 = {red, const_cast<char*>("タワー")};
    lxw_rich_string_tuple* rich[] = {&part1, &part2, nullptr};
    // The runs of a rich string are joined, and their formatting is dropped.
    worksheet_write_rich_string(third, 0, 0, rich, nullptr);

    // A sheet with no cells writes only its heading; as the last sheet, its trailing "\n\n" goes
    // with the trim.
    workbook_add_worksheet(wb, "Empty");
    ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);

    Result<std::string> text = read_excel_workbook(path);
    ASSERT_TRUE(text) << text.error();
    // The empty row 2 of the second sheet is written as three empty cells, " |  | ", because the
    // used range spans columns A to C.
    EXPECT_EQ(*text,
              "## Sheet: Data\nname | 1\ntrue | 45306\n\n"
              "## Sheet: Hidden numbers\n2.5 |  | -0\n |  | \n | ab | \n1000000000000000000000 | 0.0000001 | false\n\n"
              "## Sheet: 日本語\n東京タワー\n\n"
              "## Sheet: Empty");

    // The extension is compared in lower case; chunks carry the trimmed text.
    std::filesystem::copy_file(path, dir.path() / "COPY.XLSX");
    // The copy has an uppercase extension, which is still taken as "xlsx".
    Result<std::vector<Chunk>> chunks = read_spreadsheet(dir.path() / "COPY.XLSX", 10000, 0);
    ASSERT_TRUE(chunks) << chunks.error();
    // One chunk is expected, since the whole text is shorter than the chunk size of 10000.
    ASSERT_EQ(chunks->size(), 1u);
    EXPECT_EQ((*chunks)[0].content, *text);
}

// A workbook as other writers lay it out: absolute relationship targets,
// shared strings with runs and phonetic guides, inline strings, stored
// formula results, error values, ISO dates, rows and cells without
// references, and sheets that cannot be read.
TEST(ReadExcelWorkbook, ReadsHandMadeWorkbooks) {
    ScratchDir dir;
    const std::string rels_ns = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
    const std::string ws = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet";
    // The package uses a namespace prefix, an absolute main-part target, and "./" and "../"
    // segments in targets. "No part" names rId9, which no relationship defines; "Broken" is
    // truncated XML; "Bad error" holds the unknown error value "#BOGUS". Each of these keeps its
    // heading with no rows, while the other sheets are read.
    auto path = write_zip(
        dir.path() / "hand.xlsx",
        {{"_rels/.rels",
          "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
          "<Relationship Id=\"rId1\" Type=\"" + rels_ns + "/officeDocument\" Target=\"/xl/book.xml\"/>"
          "</Relationships>"},
         {"xl/book.xml",
          "<?xml version=\"1.0\"?><x:workbook xmlns:x=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
          "xmlns:r=\"" + rels_ns + "\"><x:sheets>"
          "<x:sheet name=\"Values\" sheetId=\"1\" r:id=\"rId1\"/>"
          "<x:sheet name=\"Broken\" sheetId=\"2\" r:id=\"rId2\"/>"
          "<x:sheet name=\"No part\" sheetId=\"3\" r:id=\"rId9\"/>"
          "<x:sheet name=\"Bad error\" sheetId=\"4\" r:id=\"rId3\"/>"
          "<x:sheet name=\"Last\" sheetId=\"5\" r:id=\"rId4\"/>"
          "</x:sheets></x:workbook>"},
         {"xl/_rels/book.xml.rels",
          "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
          "<Relationship Id=\"rId1\" Type=\"" + ws + "\" Target=\"/xl/worksheets/one.xml\"/>"
          "<Relationship Id=\"rId2\" Type=\"" + ws + "\" Target=\"worksheets/two.xml\"/>"
          "<Relationship Id=\"rId3\" Type=\"" + ws + "\" Target=\"./worksheets/../worksheets/three.xml\"/>"
          "<Relationship Id=\"rId4\" Type=\"" + ws + "\" Target=\"worksheets/four.xml\"/>"
          "<Relationship Id=\"rId5\" Type=\"" + rels_ns + "/sharedStrings\" Target=\"/xl/strings.xml\"/>"
          "</Relationships>"},
         {"xl/strings.xml",
          "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
          "<si><t>plain</t></si>"
          "<si><r><t>東</t></r><r><rPr><b/></rPr><t xml:space=\"preserve\">京 </t></r>"
          "<rPh sb=\"0\" eb=\"1\"><t>トウキョウ</t></rPh></si>"
          "<si><t xml:space=\"preserve\"> </t></si>"
          "</sst>"},
         {"xl/worksheets/one.xml",
          "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>"
          "<row r=\"2\"><c r=\"B2\" t=\"s\"><v>0</v></c><c r=\"C2\" t=\"s\"><v>1</v></c>"
          "<c r=\"D2\" t=\"s\"><v>2</v></c></row>"
          "<row r=\"3\"><c r=\"B3\" t=\"inlineStr\"><is><t>inline &amp; more</t></is></c>"
          "<c r=\"C3\" t=\"str\"><f>CONCAT(\"x\")</f><v>x</v></c><c r=\"D3\" t=\"e\"><v>#N/A</v></c></row>"
          "<row><c r=\"B4\" t=\"d\"><v>2024-01-15T00:00:00</v></c><c t=\"b\"><v>1</v></c><c><v>12.50</v></c></row>"
          "<row><c r=\"B5\"><v>not a number</v></c><c r=\"C5\"><f>1+1</f></c><c r=\"D5\" s=\"3\"/>"
          "<c r=\"E5\" t=\"e\"><v>#DIV/0!</v></c></row>"
          "</sheetData></worksheet>"},
         {"xl/worksheets/two.xml", "<worksheet><sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c>"},
         {"xl/worksheets/three.xml",
          "<worksheet><sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\" t=\"e\"><v>#BOGUS</v></c>"
          "</row></sheetData></worksheet>"},
         {"xl/worksheets/four.xml",
          "<worksheet><sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row><row r=\"2\">"
          "<c t=\"e\"><v>#DIV/0!</v></c><c t=\"e\"><v>#N/A</v></c><c t=\"e\"><v>#NAME?</v></c>"
          "<c t=\"e\"><v>#NULL!</v></c><c t=\"e\"><v>#NUM!</v></c><c t=\"e\"><v>#REF!</v></c>"
          "<c t=\"e\"><f>1+\"a\"</f><v>#VALUE!</v></c></row></sheetData></worksheet>"}});

    Result<std::string> text = read_excel_workbook(path);
    ASSERT_TRUE(text) << text.error();
    // Cells without a reference, as in row 4, take the column after the previous cell. The
    // phonetic guide is dropped, "12.50" becomes "12.5", text in a plain cell is kept, a formula
    // with no stored value is empty, and E5 widens every row of the sheet to four cells. The last
    // sheet has seven columns, so its first row gets six empty cells.
    EXPECT_EQ(*text,
              "## Sheet: Values\n"
              "plain | 東京  |   | \n"
              "inline & more | x | #N/A | \n"
              "2024-01-15T00:00:00 | true | 12.5 | \n"
              "not a number |  |  | #DIV/0!\n\n"
              "## Sheet: Broken\n\n"
              "## Sheet: No part\n\n"
              "## Sheet: Bad error\n\n"
              "## Sheet: Last\nplain |  |  |  |  |  | \n"
              "#DIV/0! | #N/A | #NAME? | #NULL! | #NUM! | #REF! | #VALUE!");
}

// Characters that XML cannot carry are stored as "_xHHHH_"; the text written
// is the decoded one.
TEST(ReadExcelWorkbook, DecodesEscapedCharactersOfStoredText) {
    ScratchDir dir;
    const auto written = dir.path() / "written.xlsx";
    lxw_workbook* wb = workbook_new(written.c_str());
    lxw_worksheet* ws = workbook_add_worksheet(wb, "S");
    // Both the line break and the control character come back as the original characters after the
    // writer's storage.
    worksheet_write_string(ws, 0, 0, "line\r\nbreak", nullptr);
    worksheet_write_string(ws, 0, 1, "bell\x07", nullptr);
    ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
    Result<std::string> text = read_excel_workbook(written);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "## Sheet: S\nline\r\nbreak | bell\x07");

    const std::string rels_ns = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
    // This archive has no package relationships part, so the workbook is found at xl/workbook.xml,
    // and its targets are resolved against xl/.
    auto path = write_zip(
        dir.path() / "escaped.xlsx",
        {{"xl/workbook.xml",
          "<workbook xmlns:r=\"" + rels_ns + "\"><sheets><sheet name=\"S\" r:id=\"rId1\"/></sheets></workbook>"},
         {"xl/_rels/workbook.xml.rels",
          "<Relationships><Relationship Id=\"rId1\" Type=\"" + rels_ns + "/worksheet\" Target=\"s.xml\"/>"
          "<Relationship Id=\"rId2\" Type=\"" + rels_ns + "/sharedStrings\" Target=\"strings.xml\"/>"
          "</Relationships>"},
         {"xl/strings.xml",
          "<sst><si><t>_x005F_x0041_</t></si>"                              // an escaped underscore
          "<si><r><t>caf_x00e9_</t></r><r><t>_xD83D__xDE00_</t></r></si>"  // runs, a surrogate pair
          "<si><t>_xD800_ _x12_ _x00G1_ _X0041_</t></si>"                   // a lone surrogate; no escapes
          "</sst>"},
         {"xl/s.xml",
          "<worksheet><sheetData>"
          "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"inlineStr\"><is><t>tab_x0009_</t></is></c></row>"
          "<row r=\"2\"><c r=\"A2\" t=\"s\"><v>1</v></c><c r=\"B2\" t=\"str\"><f>X()</f><v>r_x000D_s</v></c></row>"
          "<row r=\"3\"><c r=\"A3\" t=\"s\"><v>2</v></c></row>"
          "</sheetData></worksheet>"}});
    text = read_excel_workbook(path);
    ASSERT_TRUE(text) << text.error();
    // "_x005F_" decodes to an underscore and the text after it is not decoded again. The two
    // surrogate escapes combine into one character, and a lone surrogate becomes U+FFFD. Escapes
    // with too few digits, a non-hex digit or an uppercase X stay literal. Row 3 has only A3, so
    // its B3 place leaves " | ", whose space is trimmed.
    EXPECT_EQ(*text,
              "## Sheet: S\n"
              "_x0041_ | tab\t\n"
              "café😀 | r\rs\n"
              "\uFFFD _x12_ _x00G1_ _X0041_ |");  // the trim takes the last space
}

TEST(ReadExcelWorkbook, UsedRangesBeyondTenMillionPositionsAreNotWritten) {
    ScratchDir dir;
    const auto path = dir.path() / "far.xlsx";
    lxw_workbook* wb = workbook_new(path.c_str());
    lxw_worksheet* far = workbook_add_worksheet(wb, "Far");
    worksheet_write_string(far, 0, 0, "top left", nullptr);
    // The used range of "Far" is the whole sheet, far above the position limit, so only its
    // heading is written.
    worksheet_write_string(far, LXW_ROW_MAX - 1, LXW_COL_MAX - 1, "bottom right", nullptr);
    // 10,000,001 positions (11 columns, 909,091 rows): one too many.
    lxw_worksheet* over = workbook_add_worksheet(wb, "Over");
    worksheet_write_string(over, 0, 0, "a", nullptr);
    // Rows 0 to 909090 are 909,091 rows; times 11 columns this gives 10,000,001 positions.
    worksheet_write_string(over, 909090, 10, "b", nullptr);
    // Exactly 10,000,000 positions (10 columns, 1,000,000 rows) are written.
    lxw_worksheet* edge = workbook_add_worksheet(wb, "Edge");
    worksheet_write_string(edge, 0, 0, "a", nullptr);
    // 1,000,000 rows times 10 columns gives exactly 10,000,000 positions, which are all written.
    worksheet_write_string(edge, 999999, 9, "b", nullptr);
    lxw_worksheet* next = workbook_add_worksheet(wb, "Next");
    // An oversized sheet does not stop the file; the sheet after it is still read.
    worksheet_write_string(next, 0, 0, "still read", nullptr);
    ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);

    Result<std::string> text = read_excel_workbook(path);
    ASSERT_TRUE(text) << text.error();
    // Ten empty cells joined by " | " give nine separators.
    const std::string empty_row = " |  |  |  |  |  |  |  |  | \n";
    std::string edge_text = "a" + empty_row;
    for (int row = 1; row < 999999; ++row) edge_text += empty_row;
    edge_text += " |  |  |  |  |  |  |  |  | b\n";
    // EXPECT_TRUE with == replaces EXPECT_EQ so that a failure prints only the first 200
    // characters rather than tens of megabytes of text.
    EXPECT_TRUE(*text == "## Sheet: Far\n\n## Sheet: Over\n\n## Sheet: Edge\n" + edge_text +
                             "\n## Sheet: Next\nstill read")
        << text->substr(0, 200);
}

TEST(ReadExcelWorkbook, ReportsMissingAndUnreadableFiles) {
    ScratchDir dir;
    Result<std::string> missing = read_excel_workbook(dir.path() / "gone.xlsx");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Excel file not found: " + (dir.path() / "gone.xlsx").string());

    for (const char* name : {"old.xls", "garbage.xlsx"}) {
        // Content that is not a ZIP archive fails the same way under the xls and the xlsx
        // extension.
        Result<std::string> not_zip = read_excel_workbook(dir.write(name, "\xD0\xCF\x11\xE0 not a zip"));
        ASSERT_FALSE(not_zip) << name;
        EXPECT_EQ(not_zip.error(), "Failed to open Excel file: Not a zip archive") << name;
    }

    // An archive with no workbook part is an error, not an empty workbook.
    auto no_workbook = write_zip(dir.path() / "empty.xlsx", {{"hello.txt", "hi"}});
    Result<std::string> empty = read_excel_workbook(no_workbook);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "Failed to open Excel file: xl/workbook.xml is missing from the archive");

    // Unreadable shared strings fail the whole file, with the part name in the message, whereas an
    // unreadable sheet only loses its own rows.
    auto bad_strings = write_zip(dir.path() / "strings.xlsx",
                                 {{"xl/workbook.xml", "<workbook><sheets/></workbook>"},
                                  {"xl/sharedStrings.xml", "<sst><si><t>open"}});
    Result<std::string> strings = read_excel_workbook(bad_strings);
    ASSERT_FALSE(strings);
    EXPECT_THAT(strings.error(), StartsWith("Failed to open Excel file: xl/sharedStrings.xml: "));

    // The format checks follow the existence check, so these files are written first.
    Result<std::string> ods = read_excel_workbook(dir.write("sheet.ods", "x"));
    ASSERT_FALSE(ods);
    EXPECT_EQ(ods.error(), "ODS format not yet supported");
    // read_excel_workbook refuses "csv" even though read_spreadsheet accepts it.
    Result<std::string> other = read_excel_workbook(dir.write("sheet.csv", "x"));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "Unknown spreadsheet format: csv");
}

// A package whose main part is another kind of document (a .docx renamed
// .xlsx) is no workbook, not a workbook without sheets.
TEST(ReadExcelWorkbook, DocumentRenamedXlsxIsNoWorkbook) {
    ScratchDir dir;
    auto path = write_zip(
        dir.path() / "letter.xlsx",
        {{"_rels/.rels",
          "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
          "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
          "officeDocument\" Target=\"word/document.xml\"/></Relationships>"},
         {"word/document.xml",
          "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body><w:p>"
          "<w:r><w:t>Dear reader</w:t></w:r></w:p></w:body></w:document>"}});
    // The package's main part is found through the package relationships, and because it is no
    // workbook the whole call fails rather than giving zero sheets.
    Result<std::vector<Chunk>> chunks = read_spreadsheet(path, 500, 50);
    ASSERT_FALSE(chunks);
    EXPECT_EQ(chunks.error(), "Failed to open Excel file: word/document.xml is no workbook");
}

// Streams as many letters as `state` counts into a ZIP entry without
// holding them.
zip_int64_t huge_part(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    // `state` points at the count of letters still to write, and it is shared across calls.
    auto* left = static_cast<std::uint64_t*>(state);
    switch (cmd) {
        case ZIP_SOURCE_OPEN:
        case ZIP_SOURCE_CLOSE:
        case ZIP_SOURCE_FREE:
            return 0;
        case ZIP_SOURCE_STAT: {
            // The stat is initialized with no field marked valid, so libzip learns no size or
            // other metadata in advance.
            auto* st = static_cast<zip_stat_t*>(data);
            zip_stat_init(st);
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_READ: {
            // Once the count reaches zero, READ returns 0, which ends the entry's data.
            const std::uint64_t n = std::min<std::uint64_t>(len, *left);
            std::memset(data, 'a', n);
            *left -= n;
            return static_cast<zip_int64_t>(n);
        }
        case ZIP_SOURCE_SUPPORTS:
            // The bitmap lists the commands handled above; any other command falls to the default
            // case.
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                  ZIP_SOURCE_STAT, ZIP_SOURCE_FREE, -1);
        default:
            return -1;
    }
}

// Workbooks of a few kilobytes whose text would take gigabytes fail as a
// whole, with no sheet written, instead of exhausting memory.
TEST(ReadExcelWorkbook, WorkbooksWhoseTextIsHugeAreRefused) {
    ScratchDir dir;
    const std::string book =
        "<workbook xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>"
        "<sheet name=\"Small\" sheetId=\"1\" r:id=\"rId1\"/><sheet name=\"Big\" sheetId=\"2\" r:id=\"rId2\"/>"
        "</sheets></workbook>";
    const std::string rels =
        "<Relationships><Relationship Id=\"rId1\" Type=\"x/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
        "<Relationship Id=\"rId2\" Type=\"x/worksheet\" Target=\"worksheets/sheet2.xml\"/></Relationships>";
    const std::string small = "<worksheet><sheetData><row><c t=\"inlineStr\"><is><t>fine</t></is></c></row>"
                              "</sheetData></worksheet>";

    // One shared string of 1 MiB shown by 20,000 cells: about 20 GB of text.
    std::string shown = "<worksheet><sheetData>";
    // Each of the 20,000 rows shows shared string 0 of 1 MiB, about 20 GB in all. The 256 MiB
    // limit is reached within the first few hundred rows of "Big", so the text of "Small" is not
    // returned either.
    for (int row = 1; row <= 20000; ++row) shown += "<row><c t=\"s\"><v>0</v></c></row>";
    shown += "</sheetData></worksheet>";
    auto repeated = write_zip(dir.path() / "repeated.xlsx",
                              {{"xl/workbook.xml", book},
                               {"xl/_rels/workbook.xml.rels", rels},
                               {"xl/sharedStrings.xml", "<sst><si><t>" + std::string(1 << 20, 'x') + "</t></si></sst>"},
                               {"xl/worksheets/sheet1.xml", small},
                               {"xl/worksheets/sheet2.xml", shown}});
    // The repeated letter compresses well, which keeps the archive under 64 KiB.
    EXPECT_LT(std::filesystem::file_size(repeated), 64u << 10);
    Result<std::vector<Chunk>> many = read_spreadsheet(repeated, 500, 50);
    ASSERT_FALSE(many);
    EXPECT_EQ(many.error(), "Failed to open Excel file: the workbook's text exceeds the limit of 256 MiB at sheet Big");

    // A sheet part that inflates to 300 MB (the size a single huge cell
    // gives); the limit stops it before it is parsed.
    std::uint64_t left = 300u << 20;
    const auto inflating = dir.path() / "inflating.xlsx";
    int code = 0;
    zip_t* z = zip_open(inflating.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    ASSERT_NE(z, nullptr);
    // libzip reads the buffers when the archive is closed.
    const std::vector<std::pair<std::string, std::string>> parts{
        {"xl/workbook.xml", book}, {"xl/_rels/workbook.xml.rels", rels}, {"xl/worksheets/sheet1.xml", small}};
    for (const auto& [name, data] : parts) {
        // The three small parts come from `book`, `rels` and `small`, which stay alive until
        // zip_close below.
        ASSERT_GE(zip_file_add(z, name.c_str(), zip_source_buffer(z, data.data(), data.size(), 0), 0), 0);
    }
    // The large entry is streamed from huge_part and compressed when the archive is closed, so the
    // test never holds 300 MiB.
    zip_source_t* src = zip_source_function(z, huge_part, &left);
    ASSERT_GE(zip_file_add(z, "xl/worksheets/sheet2.xml", src, 0), 0);
    ASSERT_EQ(zip_close(z), 0);
    Result<std::vector<Chunk>> inflated = read_spreadsheet(inflating, 500, 50);
    ASSERT_FALSE(inflated);
    EXPECT_EQ(inflated.error(),
              "Failed to open Excel file: xl/worksheets/sheet2.xml inflates to more than the limit of 256 MiB");
}

TEST(ReadSpreadsheet, CsvFilesBeyondTheLimitAreRefused) {
    ScratchDir dir;
    const auto path = dir.path() / "huge.csv";
    dir.write("huge.csv", "a,b\n");
    // 2 << 30 is 2147483648 bytes. The file is resized without writing data, and only its size is
    // reported against the 268435456-byte limit.
    std::filesystem::resize_file(path, std::uint64_t{2} << 30);  // sparse
    Result<std::vector<Chunk>> chunks = read_spreadsheet(path, 500, 50);
    ASSERT_FALSE(chunks);
    EXPECT_EQ(chunks.error(), "Failed to read CSV file " + path.string() +
                                  ": file too large: 2147483648 bytes, the limit is 268435456 bytes (256 MiB)");
}

}  // namespace
}  // namespace quorvel::ingest
