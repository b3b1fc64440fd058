// The index file and its in-memory copy: opening and loading, inserting,
// clearing, counting.
#include "testing/pool_held.h"
#include "testing/scratch_dir.h"
#include "quorvel/vector_store.h"
#include "store/vector_list.h"
#include "store/store_testing.h"
#include "store/scan_kernels.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include "store/store_test_support.h"

namespace quorvel {
namespace {

using namespace store;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---------------------------------------------------------------------------
// Opening and loading

TEST(VectorStoreOpen, CreatesFoldersTablesAndSettings) {
    TempDir tmp;
    // Two folder levels are missing here; open_vector_store creates every parent folder before
    // SQLite opens the file, so the file itself appearing proves both steps ran.
    const fs::path path = tmp / "a/b/index.db";
    VectorStore store = open_ok(path.string());
    EXPECT_TRUE(store.chunks().empty());
    EXPECT_TRUE(store.vectors().empty());
    EXPECT_TRUE(fs::is_regular_file(path));

    RawDb raw(path);
    // The write-ahead log mode is recorded in the file itself, so a second connection reports it;
    // the settings checked further down belong to one connection and are read through the store's
    // own.
    EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");
    // SQLite keeps each CREATE TABLE text as it was executed, from the keyword to the closing
    // parenthesis, so this expectation repeats the schema string's indentation: any whitespace
    // change there changes this result.
    EXPECT_EQ(raw.text("SELECT sql FROM sqlite_master WHERE name = 'chunks'"),
              "CREATE TABLE chunks (\n"
              "                 id          INTEGER PRIMARY KEY,\n"
              "                 source_type TEXT NOT NULL,\n"
              "                 file_path   TEXT NOT NULL,\n"
              "                 page        INTEGER,\n"
              "                 chunk_index INTEGER NOT NULL,\n"
              "                 content     TEXT NOT NULL,\n"
              "                 ingested_at TEXT NOT NULL\n"
              "             )");
    EXPECT_EQ(raw.text("SELECT sql FROM sqlite_master WHERE name = 'embeddings'"),
              "CREATE TABLE embeddings (\n"
              "                 chunk_id INTEGER PRIMARY KEY REFERENCES chunks(id) ON DELETE CASCADE,\n"
              "                 vector   BLOB NOT NULL\n"
              "             )");

    sqlite3_stmt* s = nullptr;
    // foreign_keys, busy_timeout and synchronous are per-connection settings, so a RawDb
    // connection would show its own values rather than the store's.
    ASSERT_EQ(sqlite3_prepare_v2(VectorStoreTesting::connection(store), "PRAGMA foreign_keys", -1, &s, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(s, 0), 1);
    sqlite3_finalize(s);
    ASSERT_EQ(sqlite3_prepare_v2(VectorStoreTesting::connection(store), "PRAGMA busy_timeout", -1, &s, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    // The busy timeout is in milliseconds and matches the value set at open.
    EXPECT_EQ(sqlite3_column_int(s, 0), 5000);
    sqlite3_finalize(s);
    // NORMAL (1): with the write-ahead log, commits do not wait for the disk.
    ASSERT_EQ(sqlite3_prepare_v2(VectorStoreTesting::connection(store), "PRAGMA synchronous", -1, &s, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(s, 0), 1);
    sqlite3_finalize(s);
}

TEST(VectorStoreOpen, ReopenLoadsWhatWasInserted) {
    TempDir tmp;
    const std::string path = (tmp / "index.db").string();
    Chunk paged = make_chunk(1, "pdf");
    // A negative page checks that the value comes back as a signed 32-bit number, not merely as
    // present.
    paged.page = -7;
    {
        VectorStore store = open_ok(path);
        insert_ok(store, make_chunk(0), {1.0f, -2.5f, 0.125f});
        insert_ok(store, paged, {3.0f});
        // An empty vector is bound as a zero-length blob, since NULL would break the NOT NULL
        // column; the length check below confirms it.
        insert_ok(store, make_chunk(2), {});
        EXPECT_THAT(ids(store), ElementsAre(0, 1, 2));
    }
    // The store was closed first, so this connection reads only committed data from the file.
    RawDb raw(tmp / "index.db");
    // Little-endian 32-bit floats, nothing else.
    EXPECT_EQ(raw.text("SELECT vector FROM embeddings WHERE chunk_id = 1"),
              std::string("\x00\x00\x40\x40", 4));
    EXPECT_EQ(raw.integer("SELECT length(vector) FROM embeddings WHERE chunk_id = 2"), 0);

    VectorStore store = open_ok(path);
    ASSERT_THAT(ids(store), ElementsAre(0, 1, 2));
    const Chunk& c = store.chunks()[1];
    EXPECT_EQ(c.source_type, "pdf");
    EXPECT_EQ(c.file_path, "docs/file1.txt");
    EXPECT_EQ(c.page, std::optional<std::int32_t>(-7));
    EXPECT_EQ(c.chunk_index, 1);
    EXPECT_EQ(c.content, "内容 1");
    EXPECT_EQ(c.ingested_at, "1700000000");
    // The first chunk was inserted without a page; the NULL column comes back as nullopt.
    EXPECT_EQ(store.chunks()[0].page, std::nullopt);
    EXPECT_EQ(store.vectors().get(0), (std::vector<float>{1.0f, -2.5f, 0.125f}));
    EXPECT_EQ(store.vectors().get(1), (std::vector<float>{3.0f}));
    EXPECT_TRUE(store.vectors().get(2).empty());
}

TEST(VectorStoreOpen, LoadsOnlyChunksWithVectorsInIdOrder) {
    TempDir tmp;
    const fs::path path = tmp / "index.db";
    { open_ok(path.string()); }
    {
        RawDb raw(path);
        const char* row = "INSERT INTO chunks VALUES ({}, 'text', 'f', NULL, 0, 'c{}', '1')";
        // The rows go in out of id order so that the load query's ORDER BY, not insertion order,
        // decides the result.
        for (int id : {9, 5, 2, 7}) raw.exec(fmt::format(fmt::runtime(row), id, id));
        raw.exec("INSERT INTO embeddings VALUES (9, x'0000803f00')");    // 5 bytes: one float
        raw.exec("INSERT INTO embeddings VALUES (5, x'')");              // empty
        raw.exec("INSERT INTO embeddings VALUES (2, x'0000c03f000000c0')");  // 1.5, -2
        // 7 has no embedding: an orphan row, not loaded.
    }
    // The JOIN leaves out id 7, which has no embedding; the rest arrive sorted as 2, 5, 9.
    VectorStore store = open_ok(path.string());
    EXPECT_THAT(ids(store), ElementsAre(2, 5, 9));
    EXPECT_EQ(store.chunks()[2].content, "c9");
    // Vectors are read by position in the lists, not by id: position 0 holds id 2.
    EXPECT_EQ(store.vectors().get(0), (std::vector<float>{1.5f, -2.0f}));
    EXPECT_TRUE(store.vectors().get(1).empty());
    EXPECT_EQ(store.vectors().get(2), (std::vector<float>{1.0f}));
}

TEST(VectorStoreOpen, EveryUnconvertibleRowFailsTheWholeOpen) {
    struct Case {
        const char* name;
        const char* setup;
        bool loose_schema;  // tables made by other means, without types or constraints
    };
    const Case cases[] = {
        {"page too large", "UPDATE chunks SET page = 2147483648 WHERE id = 1", false},
        {"page too small", "UPDATE chunks SET page = -2147483649 WHERE id = 1", false},
        {"page real", "UPDATE chunks SET page = 1.5 WHERE id = 1", false},
        {"page text", "UPDATE chunks SET page = 'seven' WHERE id = 1", false},
        {"chunk_index text", "UPDATE chunks SET chunk_index = 'abc' WHERE id = 1", false},
        {"source_type blob", "UPDATE chunks SET source_type = x'41' WHERE id = 1", false},
        {"content not UTF-8", "UPDATE chunks SET content = CAST(x'e382ff' AS TEXT) WHERE id = 1",
         false},
        {"vector text", "UPDATE embeddings SET vector = 'abcd' WHERE chunk_id = 1", false},
        {"vector integer", "UPDATE embeddings SET vector = 7 WHERE chunk_id = 1", false},
        {"vector null", "UPDATE embeddings SET vector = NULL WHERE chunk_id = 1", true},
        {"id real", "UPDATE chunks SET id = 1.0 WHERE id = 1", true},
        {"id text", "UPDATE chunks SET id = '1' WHERE id = 1", true},
        {"ingested_at null", "UPDATE chunks SET ingested_at = NULL WHERE id = 1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path path = tmp / "index.db";
        {
            RawDb raw(path);
            // open_vector_store uses CREATE TABLE IF NOT EXISTS, so tables made here beforehand
            // are kept as they are.
            if (c.loose_schema) {
                raw.exec("CREATE TABLE chunks (id PRIMARY KEY, source_type, file_path, page,"
                         " chunk_index, content, ingested_at)");
                raw.exec("CREATE TABLE embeddings (chunk_id INTEGER PRIMARY KEY, vector)");
            }
        }
        {
            VectorStore store = open_ok(path.string());
            // Two valid rows are written through the store, and one of them is then spoiled, so
            // the bad row sits among good ones.
            insert_ok(store, make_chunk(0), {1.0f});
            insert_ok(store, make_chunk(1), {2.0f});
        }
        {
            RawDb raw(path);
            raw.exec(c.setup);
        }
        auto store = open_vector_store(path.string());
        ASSERT_FALSE(store.ok());
        // load_rows reports the bad value with this prefix, and no store is returned at all.
        EXPECT_THAT(store.error(), StartsWith("DB row error: "));
    }
}

TEST(VectorStoreOpen, LargeIndexLoadsCompletelyOrNotAtAll) {
    // Enough rows that loading hands them over in several batches.
    TempDir tmp;
    const fs::path path = tmp / "index.db";
    const int rows = 5000;
    { open_ok(path.string()); }
    {
        RawDb raw(path);
        raw.exec("BEGIN");
        for (int i = 0; i < rows; ++i) {
            // hex(zeroblob(n)) yields 2n characters, so content length grows with i % 700; for
            // example i = 701 adds "00", two characters. The size check below relies on this.
            raw.exec(fmt::format("INSERT INTO chunks VALUES ({}, 'text', 'docs/{}.md', {}, {}, "
                                 "'本文 {} ' || hex(zeroblob({})), '1700000000')",
                                 i, i / 10, i % 3 == 0 ? "NULL" : std::to_string(i), i % 10, i, i % 700));
            // The byte swap makes the printed hex list the float's lowest byte first, the byte
            // order the store reads. The expectation below gives both values of each row.
            raw.exec(fmt::format("INSERT INTO embeddings VALUES ({}, x'{:08x}0000803f')", i,
                                 __builtin_bswap32(std::bit_cast<std::uint32_t>(static_cast<float>(i)))));
        }
        raw.exec("COMMIT");
    }
    {
        VectorStore store = open_ok(path.string());
        ASSERT_EQ(store.chunks().size(), static_cast<std::size_t>(rows));
        // Samples rows 0, 499, 998 and so on up to 4990, across all batches.
        for (int i = 0; i < rows; i += 499) {
            const Chunk& c = store.chunks()[i];
            EXPECT_EQ(c.id, i);
            EXPECT_EQ(c.file_path, "docs/" + std::to_string(i / 10) + ".md");
            EXPECT_EQ(c.page, i % 3 == 0 ? std::nullopt : std::optional<std::int32_t>(i));
            EXPECT_EQ(c.content.size(), ("本文 " + std::to_string(i) + " ").size() + 2 * (i % 700));
            EXPECT_EQ(store.vectors().get(i), (std::vector<float>{static_cast<float>(i), 1.0f}));
        }
    }
    {
        RawDb raw(path);
        raw.exec("UPDATE chunks SET page = 2.5 WHERE id = 4200");
        // Two bad rows: id 3100 (text) and id 4200 (page). The reported one is the earlier row.
        raw.exec("UPDATE chunks SET file_path = CAST(x'ff' AS TEXT) WHERE id = 3100");
    }
    auto store = open_vector_store(path.string());
    ASSERT_FALSE(store.ok());
    // The first failing row is reported, whichever stage found it.
    EXPECT_EQ(store.error(), "DB row error: column 2 `file_path`: text is not valid UTF-8");
    {
        RawDb raw(path);
        raw.exec("UPDATE chunks SET file_path = 'ok' WHERE id = 3100");
        // With 3100 repaired, 4200's page is now the first bad row; 4300 comes after it.
        raw.exec("UPDATE chunks SET content = CAST(x'ff' AS TEXT) WHERE id = 4300");
    }
    store = open_vector_store(path.string());
    ASSERT_FALSE(store.ok());
    EXPECT_EQ(store.error(), "DB row error: column 3 `page`: expected INTEGER or NULL, found REAL");
    {
        // Two bad texts in different batches, which convert on different
        // jobs: the earlier row's long text keeps its batch converting while
        // the later batch fails.
        RawDb raw(path);
        raw.exec("UPDATE chunks SET page = 1 WHERE id = 4200");
        raw.exec("UPDATE chunks SET content = 'ok' WHERE id = 4300");
        // Row 300 gets 40 million hex characters of content, which slows its batch, and an
        // ingested_at that is not valid UTF-8. The expected error is row 300's even though row 700
        // fails in another batch.
        raw.exec("UPDATE chunks SET content = hex(zeroblob(20000000)),"
                 " ingested_at = CAST(x'c0af' AS TEXT) WHERE id = 300");
        raw.exec("UPDATE chunks SET content = CAST(x'ff' AS TEXT) WHERE id = 700");
    }
    store = open_vector_store(path.string());
    ASSERT_FALSE(store.ok());
    EXPECT_EQ(store.error(), "DB row error: column 6 `ingested_at`: text is not valid UTF-8");
}

TEST(VectorStoreOpen, TablesOfAnotherShapeFailTheLoadQuery) {
    TempDir tmp;
    const fs::path path = tmp / "other.db";
    {
        RawDb raw(path);
        // A chunks table with other columns survives CREATE TABLE IF NOT EXISTS, and the load
        // query names columns it lacks, so preparing that query fails.
        raw.exec("CREATE TABLE chunks (id INTEGER PRIMARY KEY, body TEXT)");
        raw.exec("INSERT INTO chunks VALUES (1, 'kept')");
    }
    auto store = open_vector_store(path.string());
    ASSERT_FALSE(store.ok());
    EXPECT_THAT(store.error(), StartsWith("DB prepare failed: "));
    RawDb raw(path);
    // The foreign table's data is untouched; the open stops at the prepare.
    EXPECT_EQ(raw.text("SELECT body FROM chunks"), "kept");
}

TEST(VectorStoreOpen, MemoryDatabaseIsPrivateAndEmpty) {
    // Each ":memory:" open gets its own private database, and folder creation is skipped for this
    // name.
    VectorStore a = open_ok(":memory:");
    insert_ok(a, make_chunk(0), {1.0f});
    VectorStore b = open_ok(":memory:");
    EXPECT_TRUE(b.chunks().empty());
    EXPECT_EQ(a.chunks().size(), 1u);
    EXPECT_FALSE(fs::exists(":memory:"));
}

TEST(VectorStoreOpen, PathErrorsNameTheStep) {
    TempDir tmp;
    std::ofstream(tmp / "plain") << "x";
    fs::create_directory(tmp / "folder");
    struct Case {
        std::string path;
        std::string prefix;
    };
    // A path under a regular file fails at folder creation. A folder as the database fails at
    // open. A NUL only in the file name leaves a valid parent and is refused at open; a NUL in a
    // folder part is refused before any folder is made.
    const Case cases[] = {
        {(tmp / "plain/sub/index.db").string(), "Failed to create DB dir: "},
        {(tmp / "plain").string() + "/index.db", "Failed to create DB dir: "},
        {(tmp / "folder").string(), "Failed to open DB '"},  // a folder, not a file
        {(tmp / "bad").string() + std::string("\0name.db", 8), "Failed to open DB '"},
        {(tmp / "bad").string() + std::string("\0dir/name.db", 12), "Failed to create DB dir: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto store = open_vector_store(c.path);
        ASSERT_FALSE(store.ok());
        EXPECT_THAT(store.error(), StartsWith(c.prefix));
    }
    auto store = open_vector_store((tmp / "folder").string());
    ASSERT_FALSE(store.ok());
    // The error quotes the full path, then ": " and SQLite's cause.
    EXPECT_EQ(store.error().rfind("Failed to open DB '" + (tmp / "folder").string() + "': ", 0), 0u)
        << store.error();
    // Neither NUL case made anything: both are refused before the filesystem or SQLite sees the
    // truncated path.
    EXPECT_FALSE(fs::exists(tmp / "bad"));
}

TEST(VectorStoreOpen, ForeignFileIsReportedAndLeftAlone) {
    TempDir tmp;
    const fs::path path = tmp / "notes.db";
    // Opening does not read the file; the first statement does, so the failure surfaces when the
    // schema runs.
    const std::string text(4096, 'q');
    std::ofstream(path, std::ios::binary) << text;
    auto store = open_vector_store(path.string());
    ASSERT_FALSE(store.ok());
    EXPECT_EQ(store.error(), "Failed to init DB schema: file is not a database");
    EXPECT_EQ(read_file(path), text);
}

TEST(VectorStoreOpen, TruncatedDatabaseIsReportedAndLeftAlone) {
    TempDir tmp;
    const fs::path path = tmp / "index.db";
    {
        VectorStore store = open_ok(path.string());
        // 300 chunks of 64 floats spread the data over many pages, so halving the file cuts off
        // pages the schema points to.
        for (int i = 0; i < 300; ++i) insert_ok(store, make_chunk(i), std::vector<float>(64, 0.5f));
    }
    // Closing the only connection folded the log into the main file, so the cut falls on committed
    // data.
    ASSERT_FALSE(fs::exists(tmp / "index.db-wal"));
    fs::resize_file(path, fs::file_size(path) / 2);
    const std::string before = read_file(path);
    auto store = open_vector_store(path.string());
    ASSERT_FALSE(store.ok());
    // SQLite reports a damaged file as malformed; the open fails instead of loading part of it.
    EXPECT_THAT(store.error(), HasSubstr("malformed"));
    EXPECT_EQ(read_file(path), before);
}

TEST(VectorStoreOpen, LockedDatabaseFailsAfterTheBusyTimeout) {
    TempDir tmp;
    const fs::path path = tmp / "index.db";
    RawDb holder(path);  // a rollback-journal database held under an exclusive lock
    holder.exec("CREATE TABLE t (x)");
    // In rollback-journal mode an exclusive transaction blocks readers too, so even the store's
    // first statement has to wait.
    holder.exec("BEGIN EXCLUSIVE");
    holder.exec("INSERT INTO t VALUES (1)");
    const std::string before = read_file(path);
    const auto start = std::chrono::steady_clock::now();
    auto store = open_vector_store(path.string());
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(store.ok());
    EXPECT_EQ(store.error(), "Failed to init DB schema: database is locked");
    // Slightly under the 5000 ms timeout, to allow for clock granularity.
    EXPECT_GE(waited, std::chrono::milliseconds(4500));
    holder.exec("ROLLBACK");
    // The waiting open wrote nothing to the file.
    EXPECT_EQ(read_file(path), before);
}

// ---------------------------------------------------------------------------
// Inserting and clearing

TEST(VectorStoreInsert, FailedEmbeddingLeavesAnOrphanTheNextInsertReplaces) {
    TempDir tmp;
    const fs::path path = tmp / "index.db";
    VectorStore store = open_ok(path.string());
    insert_ok(store, make_chunk(0), {1.0f});
    RawDb raw(path);
    // The trigger aborts only the embedding insert, after the chunk row has succeeded inside the
    // same transaction.
    raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON embeddings"
             " BEGIN SELECT RAISE(ABORT, 'disk says no'); END");

    Status s = insert_chunk(store, make_chunk(1), {2.0f});
    ASSERT_FALSE(s.ok());
    // insert_chunk still commits the transaction, so chunk row 1 stays in the file without a
    // vector, while both in-memory lists keep one entry.
    EXPECT_EQ(s.error(), "Failed to insert embedding: disk says no");
    EXPECT_EQ(store.chunks().size(), 1u);
    EXPECT_EQ(store.vectors().size(), 1u);
    EXPECT_EQ(raw.integer("SELECT count(*) FROM chunks WHERE id = 1"), 1);
    EXPECT_EQ(raw.integer("SELECT count(*) FROM embeddings"), 1);

    raw.exec("DROP TRIGGER refuse");
    // Memory still counts one chunk, so id 1 is wanted; it has no vector, so INSERT OR REPLACE
    // overwrites the orphan row with chunk 2's content.
    insert_ok(store, make_chunk(2), {3.0f});
    EXPECT_THAT(ids(store), ElementsAre(0, 1));
    EXPECT_EQ(raw.text("SELECT content FROM chunks WHERE id = 1"), "内容 2");
    EXPECT_EQ(raw.integer("SELECT count(*) FROM chunks"), 2);

    VectorStore again = open_ok(path.string());
    EXPECT_THAT(ids(again), ElementsAre(0, 1));
    EXPECT_EQ(again.vectors().get(1), std::vector<float>{3.0f});
}

TEST(VectorStoreInsert, IdsWithGapsNeverReplaceStoredChunks) {
    TempDir tmp;
    const fs::path path = tmp / "index.db";
    { open_ok(path.string()); }
    {
        RawDb raw(path);
        // Chunk 3 gets no embedding below, so it is an orphan row.
        for (int id : {0, 2, 5, 3}) {
            raw.exec(fmt::format("INSERT INTO chunks VALUES ({}, 'text', 'old', NULL, 0, 'old {}', '1')",
                                 id, id));
        }
        for (int id : {0, 2, 5}) raw.exec(fmt::format("INSERT INTO embeddings VALUES ({}, x'0000803f')", id));
    }
    VectorStore store = open_ok(path.string());
    ASSERT_THAT(ids(store), ElementsAre(0, 2, 5));
    // Worked trace. Three chunks in memory: id 3 is wanted and has no vector, so it is used. Four:
    // id 4 is free. Five: id 5 has a vector, and the largest id in either table is 5, so 6. Six:
    // id 6 now has a vector, so 7.
    for (int i = 0; i < 4; ++i) insert_ok(store, make_chunk(i), {2.0f});
    // 3 was an orphan (no vector) and is reused; 5 is taken, so 6 and 7 follow.
    EXPECT_THAT(ids(store), ElementsAre(0, 2, 5, 3, 4, 6, 7));

    VectorStore again = open_ok(path.string());
    // Reopening sorts by id, while the open store kept insertion order.
    ASSERT_THAT(ids(again), ElementsAre(0, 2, 3, 4, 5, 6, 7));
    EXPECT_EQ(again.chunks()[0].content, "old 0");
    EXPECT_EQ(again.chunks()[1].content, "old 2");
    EXPECT_EQ(again.chunks()[4].content, "old 5");
    // Position 4 is id 5: its old vector, not the newer value 2.0.
    EXPECT_EQ(again.vectors().get(4), std::vector<float>{1.0f});
}

TEST(VectorStoreInsert, TwoStoresOnOneFile) {
    TempDir tmp;
    const std::string path = (tmp / "index.db").string();
    VectorStore a = open_ok(path);
    // b loads before any insert, so its lists stay empty until it writes itself.
    VectorStore b = open_ok(path);
    insert_ok(a, make_chunk(0), {1.0f});
    insert_ok(a, make_chunk(1), {1.0f});

    VectorStore fresh = open_ok(path);  // sees what was committed before its load
    EXPECT_THAT(ids(fresh), ElementsAre(0, 1));
    EXPECT_TRUE(b.chunks().empty());  // loaded before: does not see it

    insert_ok(b, make_chunk(2), {2.0f});  // b counts 0 chunks, but id 0 is taken
    insert_ok(a, make_chunk(3), {3.0f});  // a counts 2, but b took id 2
    EXPECT_THAT(ids(b), ElementsAre(2));
    EXPECT_THAT(ids(a), ElementsAre(0, 1, 3));
    // An open store never reloads; only a new open sees others' commits.
    EXPECT_EQ(fresh.chunks().size(), 2u);

    VectorStore all = open_ok(path);
    ASSERT_THAT(ids(all), ElementsAre(0, 1, 2, 3));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(all.chunks()[i].content, "内容 " + std::to_string(i));
}

TEST(VectorStoreInsert, WaitsForAnotherWriterWithinTheBusyTimeout) {
    TempDir tmp;
    const fs::path path = tmp / "index.db";
    VectorStore store = open_ok(path.string());
    RawDb other(path);
    // The other connection holds the write lock, so insert_chunk's BEGIN IMMEDIATE waits under the
    // busy timeout; 300 ms is well within it.
    other.exec("BEGIN IMMEDIATE");
    std::thread release([&other] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        other.exec("COMMIT");
    });
    Status s = insert_chunk(store, make_chunk(0), {1.0f});
    release.join();
    EXPECT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(store.chunks().size(), 1u);
}

TEST(VectorStoreInsert, CheckpointOfItsOwnEmptiesTheLogAndKeepsTheStoreCurrent) {
    TempDir tmp;
    const std::string path = (tmp / "index.db").string();
    VectorStore store = open_ok(path);
    // The commit hook is installed after the schema runs, so it has seen no commit yet.
    EXPECT_EQ(index_log_pages(store), 0);
    for (int i = 0; i < 30; ++i) insert_ok(store, make_chunk(i), {1.0f, static_cast<float>(i)});
    const int grown = index_log_pages(store);
    // Each insert is one commit that writes at least one page, so 30 commits grow the log to at
    // least 30 pages.
    EXPECT_GE(grown, 30);

    // A separate connection runs a passive checkpoint, and the store's next commit starts the log
    // from its beginning.
    ASSERT_TRUE(checkpoint_index(path).ok());
    // No row changed: searches still go to the store's own memory.
    EXPECT_EQ(store_empty_if_current(store, path), std::optional<bool>(false));
    // The next commit writes the log from its start again.
    insert_ok(store, make_chunk(30), {1.0f, 30.0f});
    EXPECT_LT(index_log_pages(store), 10);
    EXPECT_EQ(ids(open_ok(path)).size(), 31u);

    // Left alone, SQLite's own checkpoint still keeps the log near its 1000 pages.
    int longest = 0;
    for (int i = 31; i < 700; ++i) {
        insert_ok(store, make_chunk(i), {1.0f, static_cast<float>(i)});
        longest = std::max(longest, index_log_pages(store));
    }
    // The hook's own passive checkpoint at 1000 pages lets the log restart, so its length peaks
    // just past the threshold.
    EXPECT_GE(longest, 1000);
    EXPECT_LT(longest, 1010);
    EXPECT_EQ(ids(open_ok(path)).size(), 700u);

    // An in-memory path has no log to fold in and returns at once.
    EXPECT_TRUE(checkpoint_index(":memory:").ok());
    std::ofstream(tmp / "blocker") << "x";
    // The checkpoint opens without the create flag, and a path under a regular file cannot be
    // opened.
    Status s = checkpoint_index((tmp / "blocker" / "index.db").string());
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error(), StartsWith("Failed to checkpoint DB: "));
}

TEST(VectorStoreInsert, RefusesTextThatIsNotUtf8) {
    // Text that is not UTF-8 would make every later open fail, so it is refused.
    const std::string refused[] = {
        "ok \xff", "\x80", "\xc0\x80", "\xe0\x80\x80", "\xed\xa0\x80", "\xf0\x8f\xbf\xbf",
        "\xf4\x90\x80\x80", "\xe3\x81", "abc\xe3\x81\x82\xe3",
    };
    const std::string accepted[] = {
        "", "plain ascii text", "日本語のテキスト", "\xf0\x9f\x98\x80", "\xef\xbf\xbf",
        "\xf4\x8f\xbf\xbf", "\xed\x9f\xbf", std::string("a\0b", 3),
    };
    TempDir tmp;
    const std::string path = (tmp / "index.db").string();
    VectorStore store = open_ok(path);
    for (const std::string& text : refused) {
        Chunk bad = make_chunk(0);
        bad.content = text;
        // The UTF-8 check runs before any write and before the lists change, so a refused chunk
        // leaves file and memory as they were.
        Status s = insert_chunk(store, bad, {1.0f});
        ASSERT_FALSE(s.ok()) << ::testing::PrintToString(text);
        EXPECT_THAT(s.error(), StartsWith("Failed to insert chunk: "));
    }
    EXPECT_TRUE(store.chunks().empty());
    EXPECT_TRUE(store.vectors().empty());
    for (const std::string& text : accepted) {
        Chunk good = make_chunk(0);
        // file_path is passed with its byte length, so the embedded NUL and everything after it
        // are stored.
        good.file_path = text;
        insert_ok(store, good, {1.0f});
    }
    VectorStore again = open_ok(path);
    ASSERT_EQ(again.chunks().size(), std::size(accepted));
    for (std::size_t i = 0; i < std::size(accepted); ++i) {
        EXPECT_EQ(again.chunks()[i].file_path, accepted[i]);
    }
}

// Every table and index definition of the file, in name order.
std::string schema_of(const fs::path& path) {
    // Compared against a fresh file, this shows whether a clear left tables or indexes behind.
    RawDb raw(path);
    return raw.text("SELECT group_concat(name || ': ' || ifnull(sql, ''), char(10)) FROM"
                    " (SELECT name, sql FROM sqlite_schema ORDER BY name)");
}

TEST(VectorStoreClear, EmptiesFileAndMemoryAndRestartsIds) {
    TempDir tmp;
    const fs::path path = tmp / "index.db";
    const fs::path fresh = tmp / "fresh.db";
    (void)open_ok(fresh.string());
    VectorStore store = open_ok(path.string());
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        for (int i = 0; i < 300; ++i) insert_ok(store, make_chunk(i), std::vector<float>(64, float(i)));
        // The clear swaps in empty tables and hands the old rows to the sweeper, so both lists are
        // empty as soon as it returns.
        ASSERT_TRUE(clear_index(store).ok());
        EXPECT_TRUE(store.chunks().empty());
        EXPECT_TRUE(store.vectors().empty());
        {
            RawDb raw(path);
            EXPECT_EQ(raw.integer("SELECT count(*) FROM chunks"), 0);
            EXPECT_EQ(raw.integer("SELECT count(*) FROM embeddings"), 0);
        }
        // Chunks stored while the old rows are still being removed stay,
        // from id 0 on.
        insert_ok(store, make_chunk(7), {1.0f});
        insert_ok(store, make_chunk(8), {2.0f});
        EXPECT_THAT(ids(store), ElementsAre(0, 1));
        // Waits until the sweeper has removed the old rows, so the schema comparison sees the
        // final state.
        VectorStoreTesting::wait_for_clearing(store);
        // What is left is what a new index plus those chunks would be.
        EXPECT_EQ(schema_of(path), schema_of(fresh));
        VectorStore again = open_ok(path.string());
        EXPECT_THAT(ids(again), ElementsAre(0, 1));
        EXPECT_EQ(again.chunks()[1].content, make_chunk(8).content);
        RawDb raw(path);
        EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok");
        // Clears again so that the next round starts from an empty index.
        ASSERT_TRUE(clear_index(store).ok());
    }
}

// A process killed at any moment of a clear, its removal of the old rows
// included, leaves the old index or the empty one, never part of either;
// the next start removes what the clear left.
TEST(VectorStoreClear, KilledAtAnyMomentLeavesTheOldIndexOrTheEmptyOne) {
    TempDir tmp;
    const fs::path path = tmp / "index.db";
    const fs::path ready = tmp / "ready";
    constexpr int kChunks = 2500;
    // Writes 2500 chunks straight to the file, each with a 1536-byte zero vector, which loads as
    // 384 floats.
    const auto fill = [&] {
        RawDb raw(path);
        raw.exec(fmt::format(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {0})"
            " INSERT INTO chunks SELECT i, 'text', 'docs/file' || i || '.txt', NULL, i, '内容 ' || i,"
            " '1700000000' FROM n;"
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {0})"
            " INSERT INTO embeddings SELECT i, zeroblob(1536) FROM n;",
            kChunks));
    };
    (void)open_ok(path.string());
    fill();

    int old_kept = 0;
    int emptied = 0;
    for (int attempt = 0; attempt < 28; ++attempt) {
        // Around the commit of the new tables, then all along the removal of
        // the old rows (about 150 ms).
        const auto delay = std::chrono::microseconds(attempt < 20 ? attempt * 200 : (attempt - 19) * 20000);
        SCOPED_TRACE(::testing::Message() << "killed " << delay.count() << " us into the clear");
        fs::remove(ready);
        const std::string db_env = "QUORVEL_CLEAR_CHILD_DB=" + path.string();
        const std::string ready_env = "QUORVEL_CLEAR_CHILD_READY=" + ready.string();
        const char* const env[] = {db_env.c_str(), ready_env.c_str(), nullptr};
        const pid_t child = ::fork();
        if (child == 0) {
            // A new process image: none of the parent's threads (the worker
            // pool) is missed there. Its test report is of no interest.
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execle("/proc/self/exe", "vector_store_test", "--gtest_filter=VectorStoreClearChild.ClearsAndWaits",
                     static_cast<char*>(nullptr), env);
            ::_exit(127);
        }
        ASSERT_GT(child, 0);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Waits for the child's ready file, written after its open, so each delay counts from just
        // before the clear; gives up after 30 s.
        while (!fs::exists(ready) && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        std::this_thread::sleep_for(delay);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);

        {
            RawDb raw(path);
            EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok");
            // An interrupted clear must leave neither damaged pages nor embeddings without their
            // chunk.
            EXPECT_EQ(raw.integer("SELECT count(*) FROM pragma_foreign_key_check"), 0);
        }
        VectorStore store = open_ok(path.string());
        const std::size_t n = store.chunks().size();
        // Any count other than 0 or the full set would be a half-done clear.
        ASSERT_TRUE(n == 0 || n == kChunks) << n << " chunks";
        if (n == kChunks) {
            ++old_kept;
            for (int i : {0, 1234, kChunks - 1}) {
                EXPECT_EQ(store.chunks()[i].id, i);
                EXPECT_EQ(store.chunks()[i].content, "内容 " + std::to_string(i));
                EXPECT_EQ(store.vectors().length(i), 384u);
            }
            continue;
        }
        ++emptied;
        // After the clear has committed, its old rows may remain in cleared_* tables;
        // resume_index_clearing starts the sweeper on them with empty lists.
        resume_index_clearing(store);
        VectorStoreTesting::wait_for_clearing(store);
        RawDb raw(path);
        EXPECT_EQ(raw.integer("SELECT count(*) FROM sqlite_schema WHERE name GLOB 'cleared_*'"), 0);
        insert_ok(store, make_chunk(5), {1.0f});
        EXPECT_THAT(ids(store), ElementsAre(0));
        // Clears and refills so that every attempt starts from the same full index.
        ASSERT_TRUE(clear_index(store).ok());
        VectorStoreTesting::wait_for_clearing(store);
        fill();
    }
    // Both outcomes were met, so the kills fell on both sides of the commit.
    EXPECT_GT(old_kept, 0);
    EXPECT_GT(emptied, 0);
}

// The child of the test above: opens the index, says so, clears it and
// waits for the old rows to be gone. Runs only when started by that test.
TEST(VectorStoreClearChild, ClearsAndWaits) {
    const char* db = std::getenv("QUORVEL_CLEAR_CHILD_DB");
    const char* ready = std::getenv("QUORVEL_CLEAR_CHILD_READY");
    // Skipped when run on its own, since the parent passes both paths through the environment.
    if (!db || !ready) GTEST_SKIP() << "started by KilledAtAnyMomentLeavesTheOldIndexOrTheEmptyOne";
    VectorStore store = open_ok(db);
    // Written after the open, so the parent's delay counts from the moment the clear is about to
    // start.
    std::ofstream(ready).put('1');
    ASSERT_TRUE(clear_index(store).ok());
    VectorStoreTesting::wait_for_clearing(store);
}

TEST(VectorStoreClear, ReadOnlyDatabaseKeepsEverything) {
    TempDir tmp;
    const fs::path path = tmp / "index.db";
    {
        VectorStore store = open_ok(path.string());
        insert_ok(store, make_chunk(0), {1.0f});
        insert_ok(store, make_chunk(1), {2.0f});
    }
    // A file: URI opened with mode=ro: folder creation is skipped, and loading needs only reads.
    VectorStore store = open_ok("file:" + path.string() + "?mode=ro");
    ASSERT_EQ(store.chunks().size(), 2u);
    EXPECT_FALSE(fs::exists("file:"));  // a URI is no folder path to create

    Status s = clear_index(store);
    // The clear fails before the in-memory lists are swapped, so both keep their two entries.
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error(), StartsWith("Failed to clear DB: "));
    EXPECT_THAT(s.error(), HasSubstr("readonly"));
    EXPECT_EQ(store.chunks().size(), 2u);
    EXPECT_EQ(store.vectors().size(), 2u);

    // The insert fails on the read-only file; memory is not touched.
    s = insert_chunk(store, make_chunk(2), {3.0f});
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error(), StartsWith("Failed to insert chunk: "));
    EXPECT_EQ(store.chunks().size(), 2u);

    RawDb raw(path);
    EXPECT_EQ(raw.integer("SELECT count(*) FROM embeddings"), 2);
}

TEST(VectorStoreCount, LargestCountFirst) {
    VectorStore store = open_ok(":memory:");
    // Three text, three audio and one pdf. The stable sort keeps the map's name order among equal
    // counts, so the test checks only the counts for the two leaders.
    for (const char* type : {"text", "pdf", "audio", "text", "audio", "text", "audio"}) {
        insert_ok(store, make_chunk(0, type), {1.0f});
    }
    SourceTypeCounts counts = count_by_source_type(store);
    EXPECT_EQ(counts.total, 7u);
    ASSERT_EQ(counts.by_source_type.size(), 3u);
    EXPECT_EQ(counts.by_source_type[0].second, 3u);
    EXPECT_EQ(counts.by_source_type[1].second, 3u);
    EXPECT_EQ(counts.by_source_type[2], (std::pair<std::string, std::size_t>{"pdf", 1}));
    // An empty store gives a total of 0.
    EXPECT_EQ(count_by_source_type(open_ok(":memory:")).total, 0u);
}

}  // namespace
}  // namespace quorvel
