/*
 * Tests of read_sqlite_database and format_sqlite_row on real database files, each written with
 * the SQLite C API into the test's own scratch folder. Most tests build a database with
 * make_database, read it back, and compare the whole text, or one table's block of it, with the
 * heading, column line and row lines the reader writes. The cases cover table order, every value
 * kind, generated and virtual-table columns, quoting of odd table names, a lock held by another
 * connection, files that are missing or not databases, and the text budget. format_sqlite_row is
 * checked directly on a statement prepared against an in-memory database.
 */
#include "ingest/sqlite_db.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/scratch_dir.h"

namespace quorvel::ingest {
namespace {

using testing::ScratchDir;
using ::testing::StartsWith;

// A real database file built with the SQLite C API.
std::filesystem::path make_database(const ScratchDir& dir, const std::string& name,
                                    const std::string& sql) {
    std::filesystem::path path = dir.path() / name;
    sqlite3* db = nullptr;
    // EXPECT rather than ASSERT, because gtest's fatal assertions only work in functions returning
    // void; a failure is recorded and the caller still gets the path.
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    // sqlite3_free accepts a null pointer, so this runs whether or not exec set a message.
    sqlite3_free(err);
    sqlite3_close(db);
    return path;
}

TEST(ReadSqliteDatabase, WritesHeadingColumnsAndRowsOfATable) {
    ScratchDir dir;
    auto path = make_database(dir, "one.db",
                              "CREATE TABLE t (id INTEGER, name TEXT);"
                              "INSERT INTO t VALUES (1, 'apple'), (2, NULL);");
    Result<std::string> text = read_sqlite_database(path);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "## Table: t\nColumns: id | name\n1 | apple\n2 | NULL\n\n");
}

TEST(ReadSqliteDatabase, TablesInNameOrderWithEveryValueKind) {
    ScratchDir dir;
    // AUTOINCREMENT makes the engine create sqlite_sequence, which is listed as an ordinary table
    // with zeta's last key 5. The view and the index are skipped, since only type 'table' is
    // selected. The blob and the text cast from a non-UTF-8 byte both render as NULL.
    auto path = make_database(dir, "kinds.sqlite",
                              "CREATE TABLE zeta (k INTEGER PRIMARY KEY AUTOINCREMENT, v);"
                              "INSERT INTO zeta (v) VALUES (3.5), (x'00ff'), (-42), ('日本語'), (CAST(x'ff' AS TEXT));"
                              "CREATE TABLE alpha (only_col);"
                              "CREATE VIEW beta AS SELECT * FROM zeta;"
                              "CREATE INDEX gamma ON zeta (v);"
                              "CREATE TABLE \"we\"\"ird; name\" (x);"
                              "INSERT INTO \"we\"\"ird; name\" VALUES ('kept');");
    Result<std::string> text = read_sqlite_database(path);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text,
              "## Table: alpha\nColumns: only_col\n\n"
              "## Table: sqlite_sequence\nColumns: name | seq\nzeta | 5\n\n"
              "## Table: we\"ird; name\nColumns: x\nkept\n\n"
              "## Table: zeta\nColumns: k | v\n"
              "1 | 3.5\n2 | NULL\n3 | -42\n4 | 日本語\n5 | NULL\n\n");
}

TEST(ReadSqliteDatabase, DecimalNumbersKeepTheirValue) {
    ScratchDir dir;
    // 1e999 overflows to infinity when parsed, 2.0 prints as 2, -0.0 keeps its sign as -0, and
    // 1e21 is written out in full digits, not in exponent form.
    auto path = make_database(dir, "prices.db",
                              "CREATE TABLE item (name TEXT, price REAL, weight);"
                              "INSERT INTO item VALUES ('pen', 1.25, 0.1), ('ink', 2.0, 1e21),"
                              "('air', 0.0000001, -0.0), ('sun', 1e999, -1e999), ('odd', 0.1 + 0.2, 12.5e-3);");
    Result<std::string> text = read_sqlite_database(path);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text,
              "## Table: item\nColumns: name | price | weight\n"
              "pen | 1.25 | 0.1\n"
              "ink | 2 | 1000000000000000000000\n"
              "air | 0.0000001 | -0\n"
              "sun | inf | -inf\n"
              "odd | 0.30000000000000004 | 0.0125\n\n");
}

// Generated columns come back from SELECT * in their place, so every value
// stands under its own column name; virtual tables show their declared
// columns only.
TEST(ReadSqliteDatabase, EveryValueStandsUnderItsOwnColumn) {
    ScratchDir dir;
    auto path = make_database(dir, "generated.db",
                              "CREATE TABLE line (qty INT, total INT GENERATED ALWAYS AS (qty * 3) VIRTUAL,"
                              " note TEXT, stored INT AS (qty + 1) STORED);"
                              "INSERT INTO line (qty, note) VALUES (2, 'two');"
                              "CREATE VIRTUAL TABLE doc USING fts5(body);"
                              "INSERT INTO doc VALUES ('hello');");
    Result<std::string> text = read_sqlite_database(path);
    ASSERT_TRUE(text) << text.error();
    // The reader skips table_xinfo rows marked hidden = 1, which keeps whatever hidden columns
    // fts5 declares out of the list, so only body remains.
    EXPECT_THAT(*text, ::testing::HasSubstr("## Table: doc\nColumns: body\nhello\n\n"));
    // With qty = 2, the virtual column total is 2 * 3 = 6 and the stored column is 2 + 1 = 3. Both
    // keep their declared places between qty and note.
    EXPECT_THAT(*text, ::testing::HasSubstr("## Table: line\nColumns: qty | total | note | stored\n2 | 6 | two | 3\n\n"));
}

TEST(ReadSqliteDatabase, TableNamesCannotChangeTheQueries) {
    ScratchDir dir;
    const std::string sneaky = "t\" (x); DROP TABLE keep; --";
    auto path = make_database(dir, "sneaky.db",
                              "CREATE TABLE keep (a); INSERT INTO keep VALUES (1);"
                              "CREATE TABLE \"t\"\" (x); DROP TABLE keep; --\" (y);");
    Result<std::string> text = read_sqlite_database(path);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "## Table: keep\nColumns: a\n1\n\n## Table: " + sneaky + "\nColumns: y\n\n");
    // A second read proves that keep still exists. The file is opened read-write, so a statement
    // built from the raw name could have dropped it for good.
    Result<std::string> again = read_sqlite_database(path);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *text);
}

// Another connection holds the file locked for a moment: the reader waits for
// it instead of failing at once, and sees what was committed.
TEST(ReadSqliteDatabase, WaitsForALockHeldByAnotherConnection) {
    ScratchDir dir;
    auto path = make_database(dir, "busy.db", "CREATE TABLE t (x); INSERT INTO t VALUES (1);");
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &writer), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer, "BEGIN EXCLUSIVE; INSERT INTO t VALUES (2);", nullptr, nullptr, nullptr),
              SQLITE_OK);
    // The commit comes after 300 ms, well inside the reader's 5000 ms busy timeout. The reader's
    // first step therefore waits instead of returning SQLITE_BUSY, and the expected text holds the
    // committed row 2.
    std::thread release([writer] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sqlite3_exec(writer, "COMMIT;", nullptr, nullptr, nullptr);
    });
    Result<std::string> text = read_sqlite_database(path);
    // Joined before closing, since the thread still uses writer for the COMMIT.
    release.join();
    sqlite3_close(writer);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "## Table: t\nColumns: x\n1\n2\n\n");
}

TEST(ReadSqliteDatabase, EmptyDatabaseGivesEmptyText) {
    ScratchDir dir;
    // Setting user_version writes a valid database header without creating a table, so the reader
    // finds no names and returns empty text.
    auto path = make_database(dir, "empty.db", "PRAGMA user_version = 1;");
    Result<std::string> text = read_sqlite_database(path);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "");
}

TEST(ReadSqliteDatabase, ReportsMissingAndForeignFiles) {
    ScratchDir dir;
    const auto gone = dir.path() / "gone.db";
    Result<std::string> missing = read_sqlite_database(gone);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "SQLite database file not found: " + gone.string());
    EXPECT_FALSE(std::filesystem::exists(gone));  // nothing was created

    // The open succeeds without reading the header, so the bad file is first noticed when the
    // table query is prepared; hence the "query tables" message.
    Result<std::string> foreign =
        read_sqlite_database(dir.write("notes.db", std::string(4096, 'x') + "not a database"));
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), "Failed to query tables: file is not a database");

    // A directory passes the regular-file-or-directory check, so its refusal comes from the
    // engine's open. Only the prefix is compared, because the engine's own text follows it.
    std::filesystem::create_directory(dir.path() / "folder.db");
    Result<std::string> folder = read_sqlite_database(dir.path() / "folder.db");
    ASSERT_FALSE(folder);
    EXPECT_THAT(folder.error(), StartsWith("Failed to open SQLite database: "));

    // A named pipe is refused before the engine could wait on it for a writer.
    const auto pipe = dir.path() / "pipe.db";
    // Mode 0400 makes a pipe the engine could not open for writing, the case the stat check guards
    // against.
    ASSERT_EQ(mkfifo(pipe.c_str(), 0400), 0);
    Result<std::string> piped = read_sqlite_database(pipe);
    ASSERT_FALSE(piped);
    EXPECT_EQ(piped.error(), "Failed to open SQLite database: not a regular file");
}

// Text beyond the budget (256 MiB) is refused, however small the file: rows
// that add up to more, and one value that the engine cannot even make within
// it (a generated column of 300 MB, made when the row is read: a blob shows
// as NULL, but the engine refuses to make it).
TEST(ReadSqliteDatabase, TextBeyondTheBudgetIsRefused) {
    ScratchDir dir;
    const std::string refusal = "Failed to collect rows: the database's text exceeds the limit of 256 MiB";
    const std::string generated = "CREATE TABLE t(a INTEGER, b TEXT GENERATED ALWAYS AS ";
    // Case one gives two rows of 140,000,000 bytes each; the second row's size estimate pushes the
    // total past 268,435,456 bytes (256 MiB). Case two asks for a single 300,000,000-byte value,
    // beyond the engine's length limit, so the step itself fails with SQLITE_TOOBIG.
    const char* const cases[] = {
        "(cast(zeroblob(140000000) AS TEXT)) VIRTUAL); INSERT INTO t(a) VALUES (1), (2);",
        "(zeroblob(300000000)) VIRTUAL); INSERT INTO t(a) VALUES (1);",
    };
    int n = 0;
    for (const char* rest : cases) {
        auto path = make_database(dir, "big" + std::to_string(n++) + ".db", generated + rest);
        Result<std::string> text = read_sqlite_database(path);
        ASSERT_FALSE(text) << rest;
        EXPECT_EQ(text.error(), refusal) << rest;
    }
    // Below the budget the same kind of column is read as before.
    auto small = make_database(dir, "small.db", generated + "(printf('%.*c', 5, 'x')) VIRTUAL); INSERT INTO t(a) VALUES (7);");
    EXPECT_EQ(read_sqlite_database(small).value(), "## Table: t\nColumns: a | b\n7 | xxxxx\n\n");
}

TEST(FormatSqliteRow, OneTextPerColumnName) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT 9223372036854775807, 'a | b', 0.0, x'61', NULL, 'extra'", -1,
                                 &stmt, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    // The text "a | b" is copied as it stands, 0.0 prints as 0, and the blob and the NULL both
    // read NULL. The sixth value, 'extra', has no name and is left out.
    EXPECT_EQ(format_sqlite_row(stmt, {"a", "b", "c", "d", "e"}), "9223372036854775807 | a | b | 0 | NULL | NULL");
    // Eight names against six result columns: 'extra' appears, and the two positions past the
    // column count read NULL.
    EXPECT_EQ(format_sqlite_row(stmt, {"a", "b", "c", "d", "e", "f", "g", "h"}),
              "9223372036854775807 | a | b | 0 | NULL | NULL | extra | NULL | NULL");
    // With no names the loop never runs, giving an empty line.
    EXPECT_EQ(format_sqlite_row(stmt, {}), "");
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

}  // namespace
}  // namespace quorvel::ingest
