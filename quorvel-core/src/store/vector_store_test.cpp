#include "testing/pool_held.h"
#include "testing/scratch_dir.h"
#include "quorvel/vector_store.h"
#include "store/vector_list.h"
#include "store/vector_store_testing.h"
#include "store/scan_kernels.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using TempDir = quorvel::testing::ScratchDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A second, plain connection on the same file, for setting up and inspecting rows.
class RawDb {
public:
    explicit RawDb(const fs::path& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(db_);
        sqlite3_busy_timeout(db_, 5000);
    }
    ~RawDb() { sqlite3_close(db_); }
    void exec(const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << (err ? err : "?");
        }
        sqlite3_free(err);
    }
    std::int64_t integer(const std::string& sql) {
        sqlite3_stmt* s = nullptr;
        std::int64_t v = -1;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW) {
            v = sqlite3_column_int64(s, 0);
        } else {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
        }
        sqlite3_finalize(s);
        return v;
    }
    std::string text(const std::string& sql) {
        sqlite3_stmt* s = nullptr;
        std::string v;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW) {
            const void* p = sqlite3_column_blob(s, 0);
            v.assign(static_cast<const char*>(p), sqlite3_column_bytes(s, 0));
        } else {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
        }
        sqlite3_finalize(s);
        return v;
    }

private:
    sqlite3* db_ = nullptr;
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

Chunk make_chunk(int n, std::string source_type = "text") {
    Chunk c;
    c.id = 999;  // ignored by insert_chunk
    c.source_type = std::move(source_type);
    c.file_path = "docs/file" + std::to_string(n) + ".txt";
    c.chunk_index = n;
    c.content = "内容 " + std::to_string(n);
    c.ingested_at = "1700000000";
    return c;
}

VectorStore open_ok(const std::string& path) {
    auto store = open_vector_store(path);
    EXPECT_TRUE(store.ok()) << store.error();
    if (!store.ok()) throw std::runtime_error(store.error());
    return std::move(store).value();
}

void insert_ok(VectorStore& store, Chunk chunk, std::vector<float> v) {
    Status s = insert_chunk(store, std::move(chunk), std::move(v));
    ASSERT_TRUE(s.ok()) << s.error();
}

std::vector<std::int64_t> ids(const VectorStore& store) {
    std::vector<std::int64_t> out;
    for (const Chunk& c : store.chunks()) out.push_back(c.id);
    return out;
}

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// ---------------------------------------------------------------------------
// Opening and loading

TEST(VectorStoreOpen, CreatesFoldersTablesAndSettings) {
    TempDir tmp;
    const fs::path path = tmp / "a/b/index.db";
    VectorStore store = open_ok(path.string());
    EXPECT_TRUE(store.chunks().empty());
    EXPECT_TRUE(store.vectors().empty());
    EXPECT_TRUE(fs::is_regular_file(path));

    RawDb raw(path);
    EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");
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
    ASSERT_EQ(sqlite3_prepare_v2(VectorStoreTesting::connection(store), "PRAGMA foreign_keys", -1, &s, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(s, 0), 1);
    sqlite3_finalize(s);
    ASSERT_EQ(sqlite3_prepare_v2(VectorStoreTesting::connection(store), "PRAGMA busy_timeout", -1, &s, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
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
    paged.page = -7;
    {
        VectorStore store = open_ok(path);
        insert_ok(store, make_chunk(0), {1.0f, -2.5f, 0.125f});
        insert_ok(store, paged, {3.0f});
        insert_ok(store, make_chunk(2), {});
        EXPECT_THAT(ids(store), ElementsAre(0, 1, 2));
    }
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
        for (int id : {9, 5, 2, 7}) raw.exec(fmt::format(fmt::runtime(row), id, id));
        raw.exec("INSERT INTO embeddings VALUES (9, x'0000803f00')");    // 5 bytes: one float
        raw.exec("INSERT INTO embeddings VALUES (5, x'')");              // empty
        raw.exec("INSERT INTO embeddings VALUES (2, x'0000c03f000000c0')");  // 1.5, -2
        // 7 has no embedding: an orphan row, not loaded.
    }
    VectorStore store = open_ok(path.string());
    EXPECT_THAT(ids(store), ElementsAre(2, 5, 9));
    EXPECT_EQ(store.chunks()[2].content, "c9");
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
            if (c.loose_schema) {
                raw.exec("CREATE TABLE chunks (id PRIMARY KEY, source_type, file_path, page,"
                         " chunk_index, content, ingested_at)");
                raw.exec("CREATE TABLE embeddings (chunk_id INTEGER PRIMARY KEY, vector)");
            }
        }
        {
            VectorStore store = open_ok(path.string());
            insert_ok(store, make_chunk(0), {1.0f});
            insert_ok(store, make_chunk(1), {2.0f});
        }
        {
            RawDb raw(path);
            raw.exec(c.setup);
        }
        auto store = open_vector_store(path.string());
        ASSERT_FALSE(store.ok());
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
            raw.exec(fmt::format("INSERT INTO chunks VALUES ({}, 'text', 'docs/{}.md', {}, {}, "
                                 "'本文 {} ' || hex(zeroblob({})), '1700000000')",
                                 i, i / 10, i % 3 == 0 ? "NULL" : std::to_string(i), i % 10, i, i % 700));
            raw.exec(fmt::format("INSERT INTO embeddings VALUES ({}, x'{:08x}0000803f')", i,
                                 __builtin_bswap32(std::bit_cast<std::uint32_t>(static_cast<float>(i)))));
        }
        raw.exec("COMMIT");
    }
    {
        VectorStore store = open_ok(path.string());
        ASSERT_EQ(store.chunks().size(), static_cast<std::size_t>(rows));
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
        raw.exec("UPDATE chunks SET file_path = CAST(x'ff' AS TEXT) WHERE id = 3100");
    }
    auto store = open_vector_store(path.string());
    ASSERT_FALSE(store.ok());
    // The first failing row is reported, whichever stage found it.
    EXPECT_EQ(store.error(), "DB row error: column 2 `file_path`: text is not valid UTF-8");
    {
        RawDb raw(path);
        raw.exec("UPDATE chunks SET file_path = 'ok' WHERE id = 3100");
        raw.exec("UPDATE chunks SET content = CAST(x'ff' AS TEXT) WHERE id = 4300");
    }
    store = open_vector_store(path.string());
    ASSERT_FALSE(store.ok());
    EXPECT_EQ(store.error(), "DB row error: column 3 `page`: expected INTEGER or NULL, found REAL");
}

TEST(VectorStoreOpen, TablesOfAnotherShapeFailTheLoadQuery) {
    TempDir tmp;
    const fs::path path = tmp / "other.db";
    {
        RawDb raw(path);
        raw.exec("CREATE TABLE chunks (id INTEGER PRIMARY KEY, body TEXT)");
        raw.exec("INSERT INTO chunks VALUES (1, 'kept')");
    }
    auto store = open_vector_store(path.string());
    ASSERT_FALSE(store.ok());
    EXPECT_THAT(store.error(), StartsWith("DB prepare failed: "));
    RawDb raw(path);
    EXPECT_EQ(raw.text("SELECT body FROM chunks"), "kept");
}

TEST(VectorStoreOpen, MemoryDatabaseIsPrivateAndEmpty) {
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
    EXPECT_EQ(store.error().rfind("Failed to open DB '" + (tmp / "folder").string() + "': ", 0), 0u)
        << store.error();
    EXPECT_FALSE(fs::exists(tmp / "bad"));
}

TEST(VectorStoreOpen, ForeignFileIsReportedAndLeftAlone) {
    TempDir tmp;
    const fs::path path = tmp / "notes.db";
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
        for (int i = 0; i < 300; ++i) insert_ok(store, make_chunk(i), std::vector<float>(64, 0.5f));
    }
    ASSERT_FALSE(fs::exists(tmp / "index.db-wal"));
    fs::resize_file(path, fs::file_size(path) / 2);
    const std::string before = read_file(path);
    auto store = open_vector_store(path.string());
    ASSERT_FALSE(store.ok());
    EXPECT_THAT(store.error(), HasSubstr("malformed"));
    EXPECT_EQ(read_file(path), before);
}

TEST(VectorStoreOpen, LockedDatabaseFailsAfterTheBusyTimeout) {
    TempDir tmp;
    const fs::path path = tmp / "index.db";
    RawDb holder(path);  // a rollback-journal database held under an exclusive lock
    holder.exec("CREATE TABLE t (x)");
    holder.exec("BEGIN EXCLUSIVE");
    holder.exec("INSERT INTO t VALUES (1)");
    const std::string before = read_file(path);
    const auto start = std::chrono::steady_clock::now();
    auto store = open_vector_store(path.string());
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(store.ok());
    EXPECT_EQ(store.error(), "Failed to init DB schema: database is locked");
    EXPECT_GE(waited, std::chrono::milliseconds(4500));
    holder.exec("ROLLBACK");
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
    raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON embeddings"
             " BEGIN SELECT RAISE(ABORT, 'disk says no'); END");

    Status s = insert_chunk(store, make_chunk(1), {2.0f});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "Failed to insert embedding: disk says no");
    EXPECT_EQ(store.chunks().size(), 1u);
    EXPECT_EQ(store.vectors().size(), 1u);
    EXPECT_EQ(raw.integer("SELECT count(*) FROM chunks WHERE id = 1"), 1);
    EXPECT_EQ(raw.integer("SELECT count(*) FROM embeddings"), 1);

    raw.exec("DROP TRIGGER refuse");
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
        for (int id : {0, 2, 5, 3}) {
            raw.exec(fmt::format("INSERT INTO chunks VALUES ({}, 'text', 'old', NULL, 0, 'old {}', '1')",
                                 id, id));
        }
        for (int id : {0, 2, 5}) raw.exec(fmt::format("INSERT INTO embeddings VALUES ({}, x'0000803f')", id));
    }
    VectorStore store = open_ok(path.string());
    ASSERT_THAT(ids(store), ElementsAre(0, 2, 5));
    for (int i = 0; i < 4; ++i) insert_ok(store, make_chunk(i), {2.0f});
    // 3 was an orphan (no vector) and is reused; 5 is taken, so 6 and 7 follow.
    EXPECT_THAT(ids(store), ElementsAre(0, 2, 5, 3, 4, 6, 7));

    VectorStore again = open_ok(path.string());
    ASSERT_THAT(ids(again), ElementsAre(0, 2, 3, 4, 5, 6, 7));
    EXPECT_EQ(again.chunks()[0].content, "old 0");
    EXPECT_EQ(again.chunks()[1].content, "old 2");
    EXPECT_EQ(again.chunks()[4].content, "old 5");
    EXPECT_EQ(again.vectors().get(4), std::vector<float>{1.0f});
}

TEST(VectorStoreInsert, TwoStoresOnOneFile) {
    TempDir tmp;
    const std::string path = (tmp / "index.db").string();
    VectorStore a = open_ok(path);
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
        Status s = insert_chunk(store, bad, {1.0f});
        ASSERT_FALSE(s.ok()) << ::testing::PrintToString(text);
        EXPECT_THAT(s.error(), StartsWith("Failed to insert chunk: "));
    }
    EXPECT_TRUE(store.chunks().empty());
    EXPECT_TRUE(store.vectors().empty());
    for (const std::string& text : accepted) {
        Chunk good = make_chunk(0);
        good.file_path = text;
        insert_ok(store, good, {1.0f});
    }
    VectorStore again = open_ok(path);
    ASSERT_EQ(again.chunks().size(), std::size(accepted));
    for (std::size_t i = 0; i < std::size(accepted); ++i) {
        EXPECT_EQ(again.chunks()[i].file_path, accepted[i]);
    }
}

TEST(VectorStoreClear, EmptiesFileAndMemoryAndRestartsIds) {
    TempDir tmp;
    const fs::path path = tmp / "index.db";
    VectorStore store = open_ok(path.string());
    for (int i = 0; i < 3; ++i) insert_ok(store, make_chunk(i), {1.0f, 2.0f});
    ASSERT_TRUE(clear_index(store).ok());
    EXPECT_TRUE(store.chunks().empty());
    EXPECT_TRUE(store.vectors().empty());
    {
        RawDb raw(path);
        EXPECT_EQ(raw.integer("SELECT count(*) FROM chunks"), 0);
        EXPECT_EQ(raw.integer("SELECT count(*) FROM embeddings"), 0);
    }
    insert_ok(store, make_chunk(7), {1.0f});
    EXPECT_THAT(ids(store), ElementsAre(0));
}

TEST(VectorStoreClear, ReadOnlyDatabaseKeepsEverything) {
    TempDir tmp;
    const fs::path path = tmp / "index.db";
    {
        VectorStore store = open_ok(path.string());
        insert_ok(store, make_chunk(0), {1.0f});
        insert_ok(store, make_chunk(1), {2.0f});
    }
    VectorStore store = open_ok("file:" + path.string() + "?mode=ro");
    ASSERT_EQ(store.chunks().size(), 2u);
    EXPECT_FALSE(fs::exists("file:"));  // a URI is no folder path to create

    Status s = clear_index(store);
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error(), StartsWith("Failed to clear DB: "));
    EXPECT_THAT(s.error(), HasSubstr("readonly"));
    EXPECT_EQ(store.chunks().size(), 2u);
    EXPECT_EQ(store.vectors().size(), 2u);

    s = insert_chunk(store, make_chunk(2), {3.0f});
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error(), StartsWith("Failed to insert chunk: "));
    EXPECT_EQ(store.chunks().size(), 2u);

    RawDb raw(path);
    EXPECT_EQ(raw.integer("SELECT count(*) FROM embeddings"), 2);
}

TEST(VectorStoreCount, LargestCountFirst) {
    VectorStore store = open_ok(":memory:");
    for (const char* type : {"text", "pdf", "audio", "text", "audio", "text", "audio"}) {
        insert_ok(store, make_chunk(0, type), {1.0f});
    }
    SourceTypeCounts counts = count_by_source_type(store);
    EXPECT_EQ(counts.total, 7u);
    ASSERT_EQ(counts.by_source_type.size(), 3u);
    EXPECT_EQ(counts.by_source_type[0].second, 3u);
    EXPECT_EQ(counts.by_source_type[1].second, 3u);
    EXPECT_EQ(counts.by_source_type[2], (std::pair<std::string, std::size_t>{"pdf", 1}));
    EXPECT_EQ(count_by_source_type(open_ok(":memory:")).total, 0u);
}

// ---------------------------------------------------------------------------
// Search

// The score as plainly written: one scalar loop, every product rounded
// before it is added.
float reference_score(const std::vector<float>& v, const std::vector<float>& q) {
    if (v.size() != q.size()) return 0.0f;
    float dot = 0.0f, qq = 0.0f, vv = 0.0f;
    for (std::size_t k = 0; k < q.size(); ++k) {
        volatile float p = q[k] * v[k];
        dot = dot + p;
        volatile float pq = q[k] * q[k];
        qq = qq + pq;
        volatile float pv = v[k] * v[k];
        vv = vv + pv;
    }
    if (qq == 0.0f || vv == 0.0f) return 0.0f;
    return dot / (std::sqrt(qq) * std::sqrt(vv));
}

// The search as plainly written: a stable sort, the cut, the threshold. NaN
// scores are put last, as the store does.
std::vector<std::pair<std::size_t, float>> reference_search(
    const std::vector<std::vector<float>>& vectors, const std::vector<float>& q,
    std::uint64_t top_k, float threshold) {
    std::vector<std::pair<std::size_t, float>> scored;
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        scored.emplace_back(i, reference_score(vectors[i], q));
    }
    std::stable_partition(scored.begin(), scored.end(),
                          [](const auto& p) { return !std::isnan(p.second); });
    auto numbers_end = std::find_if(scored.begin(), scored.end(),
                                    [](const auto& p) { return std::isnan(p.second); });
    std::stable_sort(scored.begin(), numbers_end,
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    if (scored.size() > top_k) scored.resize(top_k);
    std::vector<std::pair<std::size_t, float>> kept;
    for (const auto& p : scored) {
        if (p.second >= threshold) kept.push_back(p);
    }
    return kept;
}

void expect_same_search(const VectorStore& store, const std::vector<std::vector<float>>& vectors,
                        const std::vector<float>& q, std::uint64_t top_k, float threshold) {
    SCOPED_TRACE(::testing::Message() << "top_k " << top_k << " threshold " << threshold);
    const auto want = reference_search(vectors, q, top_k, threshold);
    const auto got = search_chunks(store, q, top_k, threshold);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].chunk.id, store.chunks()[want[i].first].id) << "rank " << i;
        EXPECT_TRUE(same_bits(got[i].score, want[i].second))
            << "rank " << i << ": " << got[i].score << " vs " << want[i].second;
    }
}

TEST(VectorStoreSearch, ScoresAndOrderAreExactlyThoseOfThePlainLoop) {
    // Enough vectors that the scan runs on several threads, with ties,
    // zero vectors, other lengths, huge and tiny components and a NaN.
    std::mt19937 rng(1234);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    const std::size_t dim = 384;
    std::vector<std::vector<float>> vectors;
    for (std::size_t i = 0; i < 6200; ++i) {
        std::vector<float> v(dim);
        for (float& x : v) x = normal(rng);
        if (i % 97 == 0) v = vectors.empty() ? v : vectors[i / 2];    // ties
        if (i % 211 == 0) v.assign(dim, 0.0f);                        // zero vector
        if (i % 331 == 0) v.resize(dim - 1);                          // other length
        if (i % 401 == 0) v[3] = 1e30f;                               // overflowing sums
        if (i % 503 == 0) v[5] = 1e-40f;                              // subnormal
        if (i == 777) v[10] = std::numeric_limits<float>::quiet_NaN();
        vectors.push_back(v);
    }
    VectorStore store = open_ok(":memory:");
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        insert_ok(store, make_chunk(static_cast<int>(i)), vectors[i]);
    }
    std::vector<float> q(dim);
    for (float& x : q) x = normal(rng);

    expect_same_search(store, vectors, q, vectors.size(), -std::numeric_limits<float>::infinity());
    expect_same_search(store, vectors, q, 5, 0.0f);
    expect_same_search(store, vectors, q, 100, 0.05f);
    expect_same_search(store, vectors, vectors[194], 10, -1.0f);  // a stored vector, with ties
    expect_same_search(store, vectors, std::vector<float>(dim - 1, 0.5f), 50, 0.0f);
}

TEST(VectorListLayout, EveryLayoutKeepsItsVectorsAndScoresExactly) {
    // Lengths whose groups stay one by one (5 of length 3, long vectors),
    // become interleaved exactly at the 16th member (length 7), or span several
    // pages of growing size (length 24), pushed in a shuffled order.
    std::mt19937 rng(99);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<std::size_t> lengths;
    lengths.insert(lengths.end(), 5, 3);
    lengths.insert(lengths.end(), 16, 7);
    lengths.insert(lengths.end(), 1000, 24);
    lengths.insert(lengths.end(), 3, VectorList::kMaxInterleavedLength + 1);
    lengths.insert(lengths.end(), 2, 0);
    std::shuffle(lengths.begin(), lengths.end(), rng);

    VectorList list;
    std::vector<std::vector<float>> vectors;
    for (std::size_t n : lengths) {
        std::vector<float> v(n);
        for (float& x : v) x = normal(rng);
        list.push_back(v);
        vectors.push_back(std::move(v));
    }
    ASSERT_EQ(list.size(), vectors.size());
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        ASSERT_EQ(list.length(i), vectors[i].size());
        ASSERT_EQ(list.get(i), vectors[i]) << i;
    }
    for (std::size_t n : {std::size_t{3}, std::size_t{7}, std::size_t{24},
                          VectorList::kMaxInterleavedLength + 1, std::size_t{5}}) {
        std::vector<float> q(n);
        for (float& x : q) x = normal(rng);
        const std::vector<float> scores = list.cosine_scores(q);
        ASSERT_EQ(scores.size(), vectors.size());
        for (std::size_t i = 0; i < vectors.size(); ++i) {
            ASSERT_TRUE(same_bits(scores[i], reference_score(vectors[i], q)))
                << "length " << n << ", position " << i;
        }
    }
    list.clear();
    EXPECT_TRUE(list.empty());
    list.push_back(std::vector<float>{1.0f, 2.0f});
    EXPECT_EQ(list.get(0), (std::vector<float>{1.0f, 2.0f}));
}

// Every scan kernel the host runs, not only the one it picks: groups of one
// block, of a block and a few, of an odd number of blocks (the last call of
// the two-block kernels scores a short pair) and of many, at lengths from one
// component up; and a list large enough that the scan is spread over threads.
TEST(VectorListKernels, EveryKernelTheHostRunsScoresExactlyAsTheScalarLoop) {
    struct Shape {
        std::size_t count;
        std::size_t dim;
    };
    const std::vector<Shape> shapes = {{16, 1}, {17, 2}, {31, 3}, {32, 8}, {33, 9}, {47, 15},
                                       {48, 16}, {49, 17}, {80, 33}, {87, 384}, {6000, 384}};
    std::mt19937 rng(7);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<std::vector<float>> vectors;
    VectorList list;
    for (const Shape& shape : shapes) {
        for (std::size_t m = 0; m < shape.count; ++m) {
            std::vector<float> v(shape.dim);
            for (float& x : v) x = normal(rng);
            if (m == 5) v.assign(shape.dim, 0.0f);  // a zero vector in a lane
            if (m == 9) v[0] = 1e30f;              // overflowing sums
            list.push_back(v);
            vectors.push_back(std::move(v));
        }
    }
    const std::vector<ScanKernel> kernels = runnable_scan_kernels();
    ASSERT_FALSE(kernels.empty());
    EXPECT_EQ(kernels.back(), ScanKernel::portable);
    for (ScanKernel kernel : kernels) {
        const char* const names[] = {"avx512", "avx2", "portable"};
        SCOPED_TRACE(names[static_cast<int>(kernel)]);
        ASSERT_TRUE(select_scan_kernel(kernel));
        for (const Shape& shape : shapes) {
            std::vector<float> q(shape.dim);
            for (float& x : q) x = normal(rng);
            const std::vector<float> scores = list.cosine_scores(q);
            ASSERT_EQ(scores.size(), vectors.size());
            for (std::size_t i = 0; i < vectors.size(); ++i) {
                ASSERT_TRUE(same_bits(scores[i], reference_score(vectors[i], q)))
                    << "length " << shape.dim << ", position " << i;
            }
        }
    }
    ASSERT_TRUE(select_scan_kernel(kernels.front()));
}

// Every thread of the worker pool held by other work (an ingest's embedding
// batches, say): loading an index and a search spread over threads still
// finish, on the calling thread, with the same results.
TEST(VectorStoreThreads, LoadAndSearchFinishWhileEveryPoolThreadIsBusy) {
    TempDir tmp;
    const fs::path path = tmp / "index.db";
    const int rows = 5000;  // several batches of the loader
    { open_ok(path.string()); }
    {
        RawDb raw(path);
        raw.exec(fmt::format(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
            "INSERT INTO chunks SELECT i, 'text', 'docs/' || i || '.md', NULL, i, '本文 ' || i, "
            "'1700000000' FROM n; "
            "INSERT INTO embeddings SELECT id, x'0000803f00000040' FROM chunks;",
            rows - 1));
    }
    std::mt19937 rng(3);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<std::vector<float>> vectors(6000, std::vector<float>(384));
    VectorList list;
    for (auto& v : vectors) {
        for (float& x : v) x = normal(rng);
        list.push_back(v);
    }
    std::vector<float> q(384);
    for (float& x : q) x = normal(rng);

    testing::PoolHeld held;
    VectorStore store = open_ok(path.string());
    ASSERT_EQ(store.chunks().size(), static_cast<std::size_t>(rows));
    for (int i = 0; i < rows; i += 997) {
        EXPECT_EQ(store.chunks()[i].id, i);
        EXPECT_EQ(store.chunks()[i].content, "本文 " + std::to_string(i));
        EXPECT_EQ(store.vectors().get(i), (std::vector<float>{1.0f, 2.0f}));
    }
    const std::vector<float> scores = list.cosine_scores(q);
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        ASSERT_TRUE(same_bits(scores[i], reference_score(vectors[i], q))) << i;
    }
}

class SmallSearch : public ::testing::Test {
protected:
    void SetUp() override {
        // Scores against the query {1, 0}: 0.6, 1, 0.6, 0 (other length), 0 (zero), -1.
        for (const std::vector<float>& v : std::vector<std::vector<float>>{
                 {3, 4}, {2, 0}, {0.6f, 0.8f}, {1, 0, 0}, {0, 0}, {-5, 0}}) {
            insert_ok(store, make_chunk(static_cast<int>(store.chunks().size())), v);
        }
    }
    std::vector<std::int64_t> hit_ids(std::vector<float> q, std::uint64_t top_k, float threshold) {
        std::vector<std::int64_t> out;
        for (const SearchHit& h : search_chunks(store, q, top_k, threshold)) out.push_back(h.chunk.id);
        return out;
    }
    VectorStore store = open_ok(":memory:");
};

TEST_F(SmallSearch, CutsByTopKBeforeTheThreshold) {
    EXPECT_THAT(hit_ids({1, 0}, 10, 0.0f), ElementsAre(1, 0, 2, 3, 4));
    EXPECT_THAT(hit_ids({1, 0}, 10, -1.0f), ElementsAre(1, 0, 2, 3, 4, 5));
    EXPECT_THAT(hit_ids({1, 0}, 2, 0.0f), ElementsAre(1, 0));
    EXPECT_THAT(hit_ids({1, 0}, 3, 0.7f), ElementsAre(1));
    EXPECT_THAT(hit_ids({1, 0}, 0, -1.0f), ElementsAre());
    EXPECT_THAT(hit_ids({1, 0}, std::numeric_limits<std::uint64_t>::max(), 0.5f),
                ElementsAre(1, 0, 2));
    EXPECT_THAT(hit_ids({1, 0}, 10, 1.5f), ElementsAre());
}

TEST_F(SmallSearch, ThresholdEqualToTheScoreIsKept) {
    auto hits = search_chunks(store, std::vector<float>{1, 0}, 10, 0.6f);
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(hits[1].score, 0.6f);
    EXPECT_EQ(hits[1].chunk.id, 0);  // equal scores in store order
    EXPECT_EQ(hits[2].chunk.id, 2);
    EXPECT_EQ(hits[1].chunk.content, "内容 0");
}

TEST_F(SmallSearch, ZeroOrOtherLengthQueryScoresZero) {
    for (const auto& q : {std::vector<float>{0, 0}, std::vector<float>{1, 2, 3, 4}, std::vector<float>{}}) {
        auto hits = search_chunks(store, q, 10, -1.0f);
        ASSERT_EQ(hits.size(), 6u);
        for (std::size_t i = 0; i < hits.size(); ++i) {
            EXPECT_EQ(hits[i].score, 0.0f);
            EXPECT_EQ(hits[i].chunk.id, static_cast<std::int64_t>(i));
        }
    }
    // The three-component vector is scored against a query of its own length.
    EXPECT_THAT(hit_ids({1, 0, 0}, 1, 0.5f), ElementsAre(3));
}

TEST_F(SmallSearch, NanScoresAreNeverReturned) {
    insert_ok(store, make_chunk(6), {std::numeric_limits<float>::quiet_NaN(), 1});
    insert_ok(store, make_chunk(7), {std::numeric_limits<float>::infinity(), 1});
    EXPECT_THAT(hit_ids({1, 0}, 1, -1.0f), ElementsAre(1));
    EXPECT_THAT(hit_ids({1, 0}, 100, -std::numeric_limits<float>::infinity()),
                ElementsAre(1, 0, 2, 3, 4, 5));
    // A NaN query: every score of its length is NaN but the zero vector's.
    EXPECT_THAT(hit_ids({std::numeric_limits<float>::quiet_NaN(), 0}, 100, -1.0f),
                ElementsAre(3, 4));
}

}  // namespace
}  // namespace quorvel
