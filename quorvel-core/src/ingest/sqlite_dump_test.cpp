/*
 * Tests the SQL dump reader in two layers. sql_dump_text is checked against a table of single
 * dumps with their exact expected text. parse_sql_dump is checked end to end on files written into
 * a ScratchDir, so file reading, the UTF-8 check, the size limit, trimming and windowing are
 * exercised together. The inputs are a generated dump, real output of the sqlite3 shell, a 100 MiB
 * line, dumps with nothing to keep, and each kind of read error. The shell test creates its
 * database through the sqlite3 library and then runs the sqlite3 command-line program, so both
 * must be present.
 */
#include "ingest/sqlite_dump.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include "ingest/program.h"
#include "testing/scratch_dir.h"

namespace quorvel::ingest {
namespace {

using testing::ScratchDir;

TEST(SqlDumpText, KeepsTableNamesAndValueListsLineByLine) {
    // dump is the whole input, which may hold several lines; text is the exact result, and an
    // empty text means that no line of the dump yields anything.
    struct Case {
        const char* dump;
        const char* text;
    } cases[] = {
        {"CREATE TABLE `users` (id INT);", "## Table: users\n"},
        {"CREATE TABLE \"odd name\" (id INT);", "## Table: odd\n"},  // first word only
        {"CREATE TABLE \"items\"(id INT);", "## Table: items\n"},
        {"CREATE TABLE orders(id INT)", "## Table: orders\n"},
        {"CREATE TABLE IF NOT EXISTS items (id INT)", "## Table: IF\n"},
        {"create table lower_case (x)", "## Table: lower_case\n"},
        {"  \tCREATE TABLE   spaced\t(x)", "## Table: spaced\n"},
        {"CREATE TABLE \u3000wide\u3000(x)", "## Table: wide\n"},  // ideographic space is White_Space
        {"CREATE TABLE ``", ""},
        {"CREATE TABLE", ""},
        {"CREATE  TABLE two_spaces (x)", ""},
        {"CREATE TABLEX (x)", "## Table: X\n"},
        {"INSERT INTO t (a, b) VALUES ('x', NULL);", "'x', [NULL]\n"},
        {"INSERT INTO t VALUES (1,'a'),(2,'b');", "1,'a'),(2,'b'\n"},
        {"INSERT INTO t VALUES ('it\\'s');", "'it's'\n"},
        {"INSERT INTO t VALUES (null, Null);", "null, Null\n"},
        {"insert into t values (1);", "1\n"},
        {"INSERT INTO t VALUES", ""},
        {"INSERT INTO t VALUES )(", ""},
        {"INSERT INTO t SELECT 1;", ""},
        {"INSERT INTO t VALUES ();", "\n"},
        // Upper-case forms longer or shorter than the letters: the text after
        // VALUES is cut from the line itself.
        {"INSERT INTO \xC4\xB1\xC4\xB1 VALUES (1, '\xEF\xAC\x80');", "1, '\xEF\xAC\x80'\n"},
        {"INSERT INTO \xEF\xAC\x80\xC3\x9F VALUES ('x')", "'x'\n"},
        {"\xC4\xB1nsert \xC4\xB1nto t values (7)", "7\n"},  // dotless ı upper-cases to I
        {"-- CREATE TABLE hidden (x)", ""},
        {"/* INSERT INTO t VALUES (1) */", ""},
        {"/*\nCREATE TABLE inside_comment (x)\n*/", "## Table: inside_comment\n"},
        {"\xEF\xBB\xBF" "CREATE TABLE bom (x)", ""},  // U+FEFF is not White_Space
        {"DROP TABLE t;\nSELECT 1;\n\n", ""},
        // Nothing follows a statement across lines.
        {"INSERT INTO t VALUES\n(1, 'a');", ""},
        {"INSERT INTO t VALUES (1, 'a'),\n(2, 'b');", "1, 'a'\n"},
        {"CREATE TABLE a (x);\r\nINSERT INTO a VALUES (1);\r\nINSERT INTO a VALUES (2)",
         "## Table: a\n1\n2\n"},
    };
    // Streaming the dump into the failure message names the failing case, since all cases share
    // one EXPECT inside the loop.
    for (const Case& c : cases) EXPECT_EQ(sql_dump_text(c.dump), c.text) << c.dump;
}

// One comment line, one CREATE TABLE and 30 inserts give about 415 characters of text: 16 for "##
// Table: fruit\n", 12 per row for rows 0 to 9 and 14 per row for rows 10 to 29, minus the final
// line break that trimming removes. With 100-character windows that is well over three chunks.
TEST(ParseSqlDump, ChunksTheTrimmedTextOfTheDump) {
    ScratchDir dir;
    std::string dump = "-- dump\nCREATE TABLE fruit (name TEXT, qty INT);\n";
    for (int i = 0; i < 30; ++i) dump += "INSERT INTO fruit VALUES ('apple" + std::to_string(i) + "', " +
                                         std::to_string(i) + ");\n";
    auto path = dir.write("dump.sql", dump);

    Result<std::vector<Chunk>> chunks = parse_sql_dump(path, 100, 20);
    ASSERT_TRUE(chunks) << chunks.error();
    ASSERT_GT(chunks->size(), 3u);
    // The "-- dump" line gives nothing, so the first window starts at the heading: 16 characters
    // of heading plus "'apple0', 0\n" (12) plus the first 5 characters of the next row make the 33
    // compared here.
    EXPECT_EQ(chunks->front().content.substr(0, 33), "## Table: fruit\n'apple0', 0\n'appl");
    // The last window ends on the last row without its line break, because the text is trimmed
    // before it is cut.
    EXPECT_EQ(chunks->back().content.substr(chunks->back().content.size() - 11), "pple29', 29");
    // Every chunk must carry the SQL dump kind, its position from 0, the file's path, no page
    // number and a non-empty timestamp.
    for (std::size_t i = 0; i < chunks->size(); ++i) {
        const Chunk& c = (*chunks)[i];
        EXPECT_EQ(c.source_type, "sqlite_dump");
        EXPECT_EQ(c.chunk_index, static_cast<std::int64_t>(i));
        EXPECT_EQ(c.file_path, path.string());
        EXPECT_FALSE(c.page.has_value());
        EXPECT_FALSE(c.ingested_at.empty());
    }
}

// A dump as the sqlite3 shell writes it: one statement per line, AUTOINCREMENT
// bookkeeping, quoted names, BLOBs and NULLs.
TEST(ParseSqlDump, ReadsWhatTheSqliteShellDumps) {
    ScratchDir dir;
    // AUTOINCREMENT makes the shell dump a row of sqlite_sequence, which is why the expected text
    // ends in "'fruit',3". The view dumps only a CREATE VIEW line, which gives nothing.
    const auto db_path = dir.path() / "shop.db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE fruit (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, price REAL, note);"
                           "INSERT INTO fruit (name, price, note) VALUES ('apple', 1.5, NULL), ('it''s', 2, x'00ff'),"
                           "('日本', -0.25, 'a,(b)');"
                           "CREATE TABLE \"odd name\" (x); INSERT INTO \"odd name\" VALUES (1);"
                           "CREATE VIEW v AS SELECT * FROM fruit;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // The connection is closed before the shell opens the same file to dump it.
    sqlite3_close(db);
    // The shell's dump is written to a file so that the test goes through parse_sql_dump and not
    // through sql_dump_text alone.
    Result<ProgramRun> dumped = run_program("sqlite3", {db_path.string(), ".dump"});
    ASSERT_TRUE(dumped && dumped->exit_code == 0);
    auto path = dir.write("shop.sql", dumped->output);

    Result<std::vector<Chunk>> chunks = parse_sql_dump(path, 1000, 100);
    ASSERT_TRUE(chunks) << chunks.error();
    // The cut runs from the first "(" to the last ")", so the "(b)" inside a quoted value
    // survives. Only \' is rewritten, so the shell's doubled '' stays doubled. NULL becomes
    // [NULL], and the whole text fits one window of 1000.
    ASSERT_EQ(chunks->size(), 1u);
    // The shell writes CREATE TABLE IF NOT EXISTS for the second table.
    EXPECT_EQ((*chunks)[0].content,
              "## Table: fruit\n"
              "1,'apple',1.5,[NULL]\n"
              "2,'it''s',2.0,X'00ff'\n"
              "3,'日本',-0.25,'a,(b)'\n"
              "## Table: IF\n"
              "1\n"
              "'fruit',3");
}

// A single line of 100 MB: read to its end, cut into windows, no error.
TEST(ParseSqlDump, HugeLineIsReadWhole) {
    ScratchDir dir;
    std::string dump = "CREATE TABLE blobs (v);\nINSERT INTO blobs VALUES ('";
    // 100u << 20 is 104,857,600 bytes of 'x', well inside the 256 MiB file budget.
    dump.append(100u << 20, 'x');
    dump += "');\nINSERT INTO blobs VALUES ('after');\n";
    auto path = dir.write("huge.sql", dump);
    // The test drops its own copy of the dump before parsing, so the process does not hold the 100
    // MiB text twice.
    dump.clear();
    dump.shrink_to_fit();

    Result<std::vector<Chunk>> chunks = parse_sql_dump(path, 1u << 20, 0);
    ASSERT_TRUE(chunks) << chunks.error();
    // The text is 16 heading characters, plus 1 + 104,857,600 + 2 for the quoted value and its
    // line break, plus 7 for 'after'. That is 104,857,626 characters: 100 full 1 MiB windows with
    // no overlap and 26 left over, giving 101 chunks.
    ASSERT_EQ(chunks->size(), 101u);
    EXPECT_EQ(chunks->front().content.substr(0, 17), "## Table: blobs\n'");
    // The second insert lands in the last window right after the end of the huge value, so the
    // huge line was read to its end and reading went on past it.
    EXPECT_EQ(chunks->back().content.substr(chunks->back().content.size() - 10), "x'\n'after'");
}

// An empty file, white space only, and lines that give nothing (a comment, a DROP) all succeed
// with an empty vector rather than an error.
TEST(ParseSqlDump, DumpWithoutTablesOrValuesGivesNoChunks) {
    ScratchDir dir;
    for (const char* dump : {"", "  \n\n", "-- only a comment\nDROP TABLE x;\n"}) {
        Result<std::vector<Chunk>> chunks = parse_sql_dump(dir.write("empty.sql", dump), 100, 10);
        ASSERT_TRUE(chunks) << chunks.error();
        EXPECT_TRUE(chunks->empty()) << dump;
    }
}

TEST(ParseSqlDump, ReportsMissingUnreadableAndNonUtf8Files) {
    ScratchDir dir;
    // A missing file has its own message carrying the path, not the generic read failure.
    Result<std::vector<Chunk>> missing = parse_sql_dump(dir.path() / "gone.sql", 100, 10);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "SQL dump file not found: " + (dir.path() / "gone.sql").string());

    // Shift_JIS for "INSERT INTO t VALUES ('日本')": not UTF-8, no other encoding is tried.
    Result<std::vector<Chunk>> sjis =
        parse_sql_dump(dir.write("sjis.sql", "INSERT INTO t VALUES ('\x93\xFA\x96\x7B');\n"), 100, 10);
    ASSERT_FALSE(sjis);
    EXPECT_EQ(sjis.error(), "Failed to read SQL dump file: stream did not contain valid UTF-8");

    // A directory with a dump's extension passes the name check and fails when it is read, with
    // the operating system's message as the cause.
    std::filesystem::create_directory(dir.path() / "folder.sql");
    Result<std::vector<Chunk>> folder = parse_sql_dump(dir.path() / "folder.sql", 100, 10);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "Failed to read SQL dump file: Is a directory");

    // Beyond the budget, refused by its size before anything is read (sparse).
    const auto huge = dir.write("huge.sql", "INSERT INTO t VALUES (1);\n");
    // The file is grown to 256 MiB plus one byte, 268,435,457 bytes. The message reports that size
    // against the 268,435,456-byte limit.
    std::filesystem::resize_file(huge, (std::uint64_t{256} << 20) + 1);
    Result<std::vector<Chunk>> too_large = parse_sql_dump(huge, 100, 10);
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error(),
              "Failed to read SQL dump file: file too large: 268435457 bytes, the limit is 268435456 bytes (256 MiB)");
}

}  // namespace
}  // namespace quorvel::ingest
