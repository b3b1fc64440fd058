#include "quorvel/vector_store.h"

#include "base/file_io.h"

#include "quorvel/text_util.h"
#include "store/index_loader.h"
#include "store/sqlite_helpers.h"
#include "store/store_impl.h"
#include "store/table_sweeper.h"
#include "store/vector_list.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>

#include <sys/stat.h>

#include <sqlite3.h>

namespace quorvel {

using namespace store;

namespace {

// Executed by every open: write-ahead log, foreign keys, and the two tables.
// SQLite keeps this layout in the table definitions it stores.
constexpr char kSchema[] =
    "PRAGMA journal_mode=WAL;\n"
    "             PRAGMA foreign_keys=ON;\n"
    "             CREATE TABLE IF NOT EXISTS chunks (\n"
    "                 id          INTEGER PRIMARY KEY,\n"
    "                 source_type TEXT NOT NULL,\n"
    "                 file_path   TEXT NOT NULL,\n"
    "                 page        INTEGER,\n"
    "                 chunk_index INTEGER NOT NULL,\n"
    "                 content     TEXT NOT NULL,\n"
    "                 ingested_at TEXT NOT NULL\n"
    "             );\n"
    "             CREATE TABLE IF NOT EXISTS embeddings (\n"
    "                 chunk_id INTEGER PRIMARY KEY REFERENCES chunks(id) ON DELETE CASCADE,\n"
    "                 vector   BLOB NOT NULL\n"
    "             );";
static_assert(sizeof(kSchema) - 1 == 632);

constexpr char kLoadQuery[] =
    "SELECT c.id, c.source_type, c.file_path, c.page,\n"
    "                        c.chunk_index, c.content, c.ingested_at, e.vector\n"
    "                 FROM chunks c JOIN embeddings e ON c.id = e.chunk_id\n"
    "                 ORDER BY c.id";

constexpr char kInsertChunk[] =
    "INSERT OR REPLACE INTO chunks\n"
    "             (id, source_type, file_path, page, chunk_index, content, ingested_at)\n"
    "             VALUES (?1,?2,?3,?4,?5,?6,?7)";

constexpr char kInsertEmbedding[] =
    "INSERT OR REPLACE INTO embeddings (chunk_id, vector) VALUES (?1, ?2)";

constexpr char kIdHasVector[] = "SELECT EXISTS(SELECT 1 FROM embeddings WHERE chunk_id = ?1)";

constexpr char kLargestId[] =
    "SELECT max(ifnull((SELECT max(id) FROM chunks), -1),"
    " ifnull((SELECT max(chunk_id) FROM embeddings), -1))";

constexpr char kSynchronous[] = "PRAGMA synchronous=NORMAL";

constexpr char kBegin[] = "BEGIN IMMEDIATE";
constexpr char kCommit[] = "COMMIT";

// The two tables' definitions, as the schema creates them.
const char* create_tables() { return std::strstr(kSchema, "CREATE TABLE"); }

static_assert(std::numeric_limits<float>::is_iec559 && sizeof(float) == 4);

std::vector<unsigned char> encode_vector(const std::vector<float>& v) {
    std::vector<unsigned char> bytes(v.size() * 4);
    if (!v.empty()) std::memcpy(bytes.data(), v.data(), bytes.size());
    if constexpr (std::endian::native == std::endian::big) {
        for (std::size_t i = 0; i < bytes.size(); i += 4) std::reverse(bytes.begin() + i, bytes.begin() + i + 4);
    }
    return bytes;
}

}  // namespace

// ---------------------------------------------------------------------------
// VectorStore

// Prepared once per store: one chunk's insert runs five statements, and
// preparing them anew each time cost more than running them.
struct VectorStore::Impl::InsertStatements {
    Statement begin, commit, id_has_vector, insert_chunk, insert_embedding;
};

void VectorStore::Impl::ConnCloser::operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }

VectorStore::Impl::Impl(sqlite3* db) : db_(db) {}
VectorStore::Impl::~Impl() = default;

VectorStore::VectorStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VectorStore::VectorStore(VectorStore&&) noexcept = default;
// The old store's sweeper (the last of its members) ends before its connection closes.
VectorStore& VectorStore::operator=(VectorStore&&) noexcept = default;
VectorStore::~VectorStore() = default;

// The owner reads the lists without their lock: it is their only writer
// (vector_store.h, Threads), which the analysis cannot know.
const std::vector<Chunk>& VectorStore::chunks() const NO_THREAD_SAFETY_ANALYSIS { return impl_->chunks; }
const VectorList& VectorStore::vectors() const NO_THREAD_SAFETY_ANALYSIS { return impl_->vectors; }

namespace {

// SQLite's own checkpoint threshold, in log pages.
constexpr int kAutoCheckpointPages = 1000;

// The connection's commit hook: notes the log's length, then does what
// SQLite's default hook does (which a hook of our own replaces).
int note_log_pages(void* log_pages, sqlite3* db, const char* name, int pages) {
    static_cast<std::atomic<int>*>(log_pages)->store(pages, std::memory_order_relaxed);
    if (pages >= kAutoCheckpointPages) sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
}

struct ConnectionCloser {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

// A read-write connection to db_path (a path, a "file:" URI or ":memory:")
// with extended result codes; the error holds the cause only.
Result<Connection> open_connection(const std::string& db_path, int flags) {
    if (db_path.find('\0') != std::string::npos) return fail("{}", "the path contains a NUL character");
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(db_path.c_str(), &raw,
                                   flags | SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                                       SQLITE_OPEN_EXRESCODE,
                                   nullptr);
    Connection db(raw);
    if (rc != SQLITE_OK) return fail("{}", raw ? db_error(raw) : sqlite3_errstr(rc));
    return db;
}

}  // namespace

Result<VectorStore> open_vector_store(const std::string& db_path) {
    // A "file:" URI names its file inside the URI; its text is no folder path.
    const bool is_uri = db_path.rfind("file:", 0) == 0;
    if (db_path != ":memory:" && !is_uri) {
        // Trailing separators are ignored: "a/b/" has the parent "a".
        const std::filesystem::path parent = parent_folder(db_path).value_or(std::string());
        if (!parent.empty()) {
            if (parent.native().find('\0') != std::string::npos) {
                return fail("Failed to create DB dir: {}", "the path contains a NUL character");
            }
            std::error_code ec;
            std::filesystem::create_directories(parent, ec);
            if (ec) return fail("Failed to create DB dir: {}", ec.message());
        }
    }

    auto connection = open_connection(db_path, SQLITE_OPEN_CREATE);
    if (!connection) return fail("Failed to open DB '{}': {}", db_path, connection.error());
    VectorStore store(std::make_unique<VectorStore::Impl>(connection->release()));
    // No other thread knows the store yet: the locks are taken for the
    // analysis' sake and never wait.
    VectorStore::Impl& s = store.impl();
    MutexLock<SharedMutex> writing(s.lists);
    MutexLock<Mutex> using_conn(s.conn);
    sqlite3* db = s.connection();
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, 5000);

    std::string error;
    if (!exec(db, kSchema, &error)) return fail("Failed to init DB schema: {}", error);
    // With the write-ahead log, NORMAL syncs at checkpoints instead of at
    // every commit: a commit is no longer one disk flush per chunk. A crash
    // of the program loses nothing committed and the file stays consistent;
    // only a power cut may take back the last commits before a checkpoint.
    if (!exec(db, kSynchronous, &error)) return fail("Failed to init DB schema: {}", error);
    sqlite3_wal_hook(db, note_log_pages, &s.log_pages);

    // Taken before the load: a commit between this reading and the load only
    // makes the store look changed when it is not, never the reverse.
    if (db_path != ":memory:" && !is_uri) {
        struct stat st {};
        if (::stat(db_path.c_str(), &st) == 0) {
            FileMatch& m = s.match;
            m.watchable = true;
            m.device = st.st_dev;
            m.inode = st.st_ino;
            m.baseline = data_version(db);
        }
    }

    Statement load;
    if (prepare(db, kLoadQuery, load) != SQLITE_OK) {
        return fail("DB prepare failed: {}", db_error(db));
    }
    if (sqlite3_bind_parameter_count(load.stmt) != 0) {
        return fail("DB query failed: {}", "the load query takes no parameters");
    }

    // Memory runs out only for an index too large for this machine (or a
    // database made by other means with absurd blobs): an error, not a crash.
    try {
        QUORVEL_RETURN_IF_ERROR(load_rows(load.stmt, db, s.chunks, s.vectors));
    } catch (const std::bad_alloc&) {
        return fail("DB row error: {}", "out of memory");
    }
    assert(s.chunks.size() == s.vectors.size());
    return store;
}

namespace {

// The id for the next chunk: the number of chunks in memory, unless a stored
// vector already has that id (the file was written by another connection or
// by other means); then one past the largest id of either table.
Result<std::int64_t> choose_chunk_id(sqlite3* db, sqlite3_stmt* id_has_vector, std::int64_t wanted) {
    {
        StatementUse use{id_has_vector};
        sqlite3_bind_int64(id_has_vector, 1, wanted);
        if (sqlite3_step(id_has_vector) != SQLITE_ROW) return Error{db_error(db)};
        if (sqlite3_column_int64(id_has_vector, 0) == 0) return wanted;
    }

    Statement largest;
    if (prepare(db, kLargestId, largest) != SQLITE_OK) return Error{db_error(db)};
    if (sqlite3_step(largest.stmt) != SQLITE_ROW) return Error{db_error(db)};
    sqlite3_int64 max_id = sqlite3_column_int64(largest.stmt, 0);
    if (max_id == std::numeric_limits<sqlite3_int64>::max()) {
        return Error{"no free chunk id is left above the largest stored id"};
    }
    return static_cast<std::int64_t>(max_id + 1);
}

// Prepares kept statements, each SQL text into its Statement.
Status prepare_kept(sqlite3* db, std::initializer_list<std::pair<const char*, Statement*>> all) {
    for (const auto& [sql, statement] : all) {
        if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement->stmt, nullptr) != SQLITE_OK) {
            return Error{db_error(db)};
        }
    }
    return ok_status();
}

// Runs a kept statement that returns no rows.
bool step_done(sqlite3_stmt* stmt) {
    StatementUse use{stmt};
    return sqlite3_step(stmt) == SQLITE_DONE;
}

}  // namespace

Status insert_chunk(VectorStore& store, Chunk chunk, std::vector<float> vector) {
    VectorStore::Impl& s = store.impl();
    MutexLock<SharedMutex> writing(s.lists);
    MutexLock<Mutex> using_conn(s.conn);
    sqlite3* db = s.connection();
    // Texts that would make the index unloadable are refused before any write.
    for (const std::string* text :
         {&chunk.source_type, &chunk.file_path, &chunk.content, &chunk.ingested_at}) {
        if (!is_valid_utf8(*text)) return fail("Failed to insert chunk: {}", "text is not valid UTF-8");
    }
    std::vector<unsigned char> blob;
    try {
        make_room_for_one(s.chunks);
        blob = encode_vector(vector);
        if (!s.insert) {
            auto fresh = std::make_unique<VectorStore::Impl::InsertStatements>();
            VectorStore::Impl::InsertStatements& f = *fresh;
            if (Status prepared = prepare_kept(db, {{kBegin, &f.begin},
                                                    {kCommit, &f.commit},
                                                    {kIdHasVector, &f.id_has_vector},
                                                    {kInsertChunk, &f.insert_chunk},
                                                    {kInsertEmbedding, &f.insert_embedding}});
                !prepared) {
                return fail("Failed to insert chunk: {}", prepared.error());
            }
            s.insert = std::move(fresh);
        }
    } catch (const std::bad_alloc&) {
        return fail("Failed to insert chunk: {}", "out of memory");
    }
    VectorStore::Impl::InsertStatements& st = *s.insert;

    // Choosing the id and writing both rows happen under one write lock, so
    // that no other connection can take the id in between. A failed embedding
    // insert still commits the chunk row, which the next insert replaces.
    if (!step_done(st.begin.stmt)) return fail("Failed to insert chunk: {}", db_error(db));
    TransactionGuard guard{db};

    auto id = choose_chunk_id(db, st.id_has_vector.stmt, static_cast<std::int64_t>(s.chunks.size()));
    if (!id) return fail("Failed to insert chunk: {}", id.error());

    {
        sqlite3_stmt* insert = st.insert_chunk.stmt;
        StatementUse use{insert};
        sqlite3_bind_int64(insert, 1, *id);
        sqlite3_bind_text64(insert, 2, chunk.source_type.data(), chunk.source_type.size(), SQLITE_STATIC,
                            SQLITE_UTF8);
        sqlite3_bind_text64(insert, 3, chunk.file_path.data(), chunk.file_path.size(), SQLITE_STATIC,
                            SQLITE_UTF8);
        if (chunk.page) {
            sqlite3_bind_int64(insert, 4, *chunk.page);
        } else {
            sqlite3_bind_null(insert, 4);
        }
        sqlite3_bind_int64(insert, 5, chunk.chunk_index);
        sqlite3_bind_text64(insert, 6, chunk.content.data(), chunk.content.size(), SQLITE_STATIC, SQLITE_UTF8);
        sqlite3_bind_text64(insert, 7, chunk.ingested_at.data(), chunk.ingested_at.size(), SQLITE_STATIC,
                            SQLITE_UTF8);
        if (sqlite3_step(insert) != SQLITE_DONE) return fail("Failed to insert chunk: {}", db_error(db));
    }

    bool embedded = false;
    std::string embed_error;
    {
        sqlite3_stmt* embed = st.insert_embedding.stmt;
        StatementUse use{embed};
        sqlite3_bind_int64(embed, 1, *id);
        // A null pointer would bind NULL; an empty vector is an empty blob.
        if (blob.empty()) {
            sqlite3_bind_zeroblob(embed, 2, 0);
        } else {
            sqlite3_bind_blob64(embed, 2, blob.data(), blob.size(), SQLITE_STATIC);
        }
        embedded = sqlite3_step(embed) == SQLITE_DONE;
        if (!embedded) embed_error = db_error(db);
    }
    if (!embedded) {
        if (sqlite3_get_autocommit(db) == 0) step_done(st.commit.stmt);
        return fail("Failed to insert embedding: {}", embed_error);
    }
    if (!step_done(st.commit.stmt)) return fail("Failed to insert chunk: {}", db_error(db));

    chunk.id = *id;
    try {
        s.vectors.push_back(vector);
    } catch (const std::bad_alloc&) {
        // Both lists stay as they were; the rows are stored and load at the next open.
        s.match.matches_file = false;
        return fail("Failed to insert chunk: {}", "out of memory");
    }
    if (!s.chunks.empty() && s.chunks.back().id >= chunk.id) s.match.in_id_order = false;
    s.chunks.push_back(std::move(chunk));  // room was made above
    assert(s.chunks.size() == s.vectors.size());
    return ok_status();
}

Status clear_index(VectorStore& store) {
    VectorStore::Impl& s = store.impl();
    MutexLock<SharedMutex> writing(s.lists);
    FileMatch& m = s.match;
    {
        MutexLock<Mutex> using_conn(s.conn);
        sqlite3* db = s.connection();
        // Read before the change, for the same reason as at the load.
        const std::int64_t version = m.watchable ? data_version(db) : -1;
        Status swapped = swap_in_empty_tables(db, create_tables());
        if (!swapped) return fail("Failed to clear DB: {}", swapped.error());
        // The file is as empty as memory: whatever others wrote before is gone.
        m.baseline = version;
        m.in_id_order = true;
        m.matches_file = true;
    }
    // The old lists are freed on the sweeper's thread: for a large index
    // that takes longer than the clear itself.
    std::vector<Chunk> old_chunks;
    old_chunks.swap(s.chunks);
    VectorList old_vectors = std::move(s.vectors);
    s.vectors = VectorList();
    TableSweeper::start_on(s, std::move(old_chunks), std::move(old_vectors));
    return ok_status();
}

void resume_index_clearing(VectorStore& store) { TableSweeper::start_on(store.impl(), {}, VectorList()); }

int index_log_pages(const VectorStore& store) { return store.impl().log_pages.load(std::memory_order_relaxed); }

Status checkpoint_index(const std::string& db_path) {
    if (db_path == ":memory:") return ok_status();
    auto db = open_connection(db_path, 0);
    if (!db) return fail("Failed to checkpoint DB: {}", db.error());
    sqlite3* raw = db->get();
    // A read first: a new connection finds the log only then.
    std::string error;
    if (!exec(raw, "PRAGMA schema_version", &error)) return fail("Failed to checkpoint DB: {}", error);
    if (sqlite3_wal_checkpoint_v2(raw, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) != SQLITE_OK) {
        return fail("Failed to checkpoint DB: {}", db_error(raw));
    }
    return ok_status();
}

SourceTypeCounts count_by_source_type(const VectorStore& store) {
    std::map<std::string, std::size_t> counts;
    for (const Chunk& c : store.chunks()) ++counts[c.source_type];
    SourceTypeCounts result;
    result.total = store.chunks().size();
    result.by_source_type.assign(counts.begin(), counts.end());
    std::stable_sort(result.by_source_type.begin(), result.by_source_type.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    return result;
}

std::vector<SearchHit> search_chunks(const VectorStore& store, std::span<const float> query,
                                     std::uint64_t top_k, float score_threshold) {
    return search_lists(store.chunks(), store.vectors(), query, top_k, score_threshold);
}

std::vector<SearchHit> store::search_lists(const std::vector<Chunk>& chunks, const VectorList& vectors,
                                                    std::span<const float> query, std::uint64_t top_k,
                                                    float score_threshold) {
    assert(chunks.size() == vectors.size());
    const std::size_t n = chunks.size();
    if (top_k == 0 || n == 0) return {};
    const std::vector<float> scores = vectors.cosine_scores(query);

    // Highest score first, equal scores by position: the order of a stable
    // sort by score. NaN sorts after every number.
    auto better = [&scores](std::size_t a, std::size_t b) {
        const float sa = scores[a];
        const float sb = scores[b];
        const bool nan_a = std::isnan(sa);
        const bool nan_b = std::isnan(sb);
        if (nan_a != nan_b) return nan_b;
        if (!nan_a && sa != sb) return sa > sb;
        return a < b;
    };

    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(top_k, n));
    std::vector<std::size_t> best;
    if (k * 8 >= n) {
        best.resize(n);
        for (std::size_t i = 0; i < n; ++i) best[i] = i;
        std::partial_sort(best.begin(), best.begin() + static_cast<std::ptrdiff_t>(k), best.end(),
                          better);
        best.resize(k);
    } else {
        // Keep the k best in a heap whose front is the worst of them.
        best.reserve(k);
        for (std::size_t i = 0; i < n; ++i) {
            if (best.size() < k) {
                best.push_back(i);
                std::push_heap(best.begin(), best.end(), better);
            } else if (better(i, best.front())) {
                std::pop_heap(best.begin(), best.end(), better);
                best.back() = i;
                std::push_heap(best.begin(), best.end(), better);
            }
        }
        std::sort_heap(best.begin(), best.end(), better);
    }

    std::vector<SearchHit> hits;
    for (std::size_t i : best) {
        if (scores[i] >= score_threshold) hits.push_back(SearchHit{chunks[i], scores[i]});
    }
    return hits;
}

}  // namespace quorvel
