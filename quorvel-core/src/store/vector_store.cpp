#include "quorvel/vector_store.h"

#include "base/file_io.h"

#include "quorvel/text_util.h"
#include "store/vector_list.h"
#include "base/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string_view>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <shared_mutex>

#include <sys/stat.h>

#include <sqlite3.h>

namespace quorvel {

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

constexpr char kClear[] = "PRAGMA foreign_keys=ON; DELETE FROM chunks;";

static_assert(std::numeric_limits<float>::is_iec559 && sizeof(float) == 4);

// Grows a vector's capacity geometrically so that one push_back cannot throw.
template <typename T>
void make_room_for_one(std::vector<T>& v) {
    if (v.size() == v.capacity()) v.reserve(std::max<std::size_t>(16, v.capacity() * 2));
}

// ---------------------------------------------------------------------------
// SQLite helpers.

struct Statement {
    sqlite3_stmt* stmt = nullptr;
    Statement() = default;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { sqlite3_finalize(stmt); }
};

std::string db_error(sqlite3* db) { return sqlite3_errmsg(db); }

int prepare(sqlite3* db, const char* sql, Statement& out) {
    return sqlite3_prepare_v2(db, sql, -1, &out.stmt, nullptr);
}

// Resets a kept statement and drops its bindings (which point into the
// caller's texts) when the use ends.
struct StatementUse {
    sqlite3_stmt* stmt;
    ~StatementUse() {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    }
};

bool exec(sqlite3* db, const char* sql, std::string* error) {
    char* message = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return true;
    if (error) *error = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return false;
}

const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "INTEGER";
        case SQLITE_FLOAT: return "REAL";
        case SQLITE_TEXT: return "TEXT";
        case SQLITE_BLOB: return "BLOB";
        default: return "NULL";
    }
}

// Column conversions of the load; an Error holds the cause text only.
const char* const kColumnNames[] = {"id",          "source_type", "file_path",   "page",
                                    "chunk_index", "content",     "ingested_at", "vector"};

Error wrong_type(int col, const char* expected, int found) {
    return fail("column {} `{}`: expected {}, found {}", col, kColumnNames[col], expected,
                type_name(found));
}

Result<std::int64_t> column_integer(sqlite3_stmt* s, int col) {
    int type = sqlite3_column_type(s, col);
    if (type != SQLITE_INTEGER) return wrong_type(col, "INTEGER", type);
    return static_cast<std::int64_t>(sqlite3_column_int64(s, col));
}

Result<std::optional<std::int32_t>> column_page(sqlite3_stmt* s, int col) {
    int type = sqlite3_column_type(s, col);
    if (type == SQLITE_NULL) return std::optional<std::int32_t>();
    if (type != SQLITE_INTEGER) return wrong_type(col, "INTEGER or NULL", type);
    sqlite3_int64 v = sqlite3_column_int64(s, col);
    if (v < std::numeric_limits<std::int32_t>::min() ||
        v > std::numeric_limits<std::int32_t>::max()) {
        return fail("column {} `{}`: {} is out of the range of a 32-bit page number", col,
                    kColumnNames[col], static_cast<long long>(v));
    }
    return std::optional<std::int32_t>(static_cast<std::int32_t>(v));
}

std::vector<unsigned char> encode_vector(const std::vector<float>& v) {
    std::vector<unsigned char> bytes(v.size() * 4);
    if (!v.empty()) std::memcpy(bytes.data(), v.data(), bytes.size());
    if constexpr (std::endian::native == std::endian::big) {
        for (std::size_t i = 0; i < bytes.size(); i += 4) std::reverse(bytes.begin() + i, bytes.begin() + i + 4);
    }
    return bytes;
}

// The connection's data_version: it changes whenever another connection (of
// this process or another) has committed to the file since the last reading.
std::int64_t data_version(sqlite3* db) {
    Statement pragma;
    if (prepare(db, "PRAGMA data_version", pragma) != SQLITE_OK) return -1;
    if (sqlite3_step(pragma.stmt) != SQLITE_ROW) return -1;
    return sqlite3_column_int64(pragma.stmt, 0);
}

// Rolls back a transaction still open on the connection when it goes out of scope.
struct TransactionGuard {
    sqlite3* db;
    ~TransactionGuard() {
        if (sqlite3_get_autocommit(db) == 0) exec(db, "ROLLBACK", nullptr);
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// VectorStore

void VectorStore::ConnCloser::operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }

// Whether the store's memory still equals its file. `lists` is held
// exclusively by insert_chunk and clear_index for their whole run, and shared
// by the searches of other threads; the fields below change only under it.
// Readers use the connection (for data_version) one at a time under `conn`.
struct VectorStore::Currency {
    mutable std::shared_mutex lists;
    mutable std::mutex conn;
    // A file path, not ":memory:" or a URI, with the identity of its file.
    bool watchable = false;
    dev_t device = 0;
    ino_t inode = 0;
    // data_version of the store's own connection when memory last equalled
    // the file; it changes with every commit of another connection. -1: unknown.
    std::int64_t baseline = -1;
    // Memory in ascending id order, as a load gives it.
    bool in_id_order = true;
    // False once rows were committed that memory could not take.
    bool matches_file = true;
};

// Prepared once per store: one chunk's insert runs five statements, and
// preparing them anew each time cost more than running them.
struct VectorStore::InsertStatements {
    Statement begin, commit, id_has_vector, insert_chunk, insert_embedding;
};

void VectorStore::InsertStatementsDeleter::operator()(InsertStatements* s) const noexcept { delete s; }

VectorStore::VectorStore()
    : vectors_(std::make_unique<VectorList>()), currency_(std::make_unique<Currency>()) {}
VectorStore::VectorStore(VectorStore&&) noexcept = default;
VectorStore& VectorStore::operator=(VectorStore&&) noexcept = default;
VectorStore::~VectorStore() = default;

namespace {

// Loading runs in two stages. The calling thread steps the query, checks the
// column types and copies each row's values into a batch; a job on the worker
// pool checks the texts, builds the chunks and stores the vectors, so that the
// allocations of a large index overlap SQLite's reading. Batches are handed
// over in row order and a failure keeps the first failing row's message.

// One row's values; texts and the blob lie in the batch's bytes.
struct RawRow {
    std::int64_t id = 0;
    std::optional<std::int32_t> page;
    std::int64_t chunk_index = 0;
    std::size_t offset[5] = {};  // source_type, file_path, content, ingested_at, vector
    std::size_t length[5] = {};
};

struct RowBatch {
    std::vector<char> bytes;
    std::vector<RawRow> rows;
};

constexpr std::size_t kBatchRows = 512;
constexpr std::size_t kBatchBytes = std::size_t{4} << 20;
constexpr std::size_t kBatchesInFlight = 4;
constexpr int kTextColumns[4] = {1, 2, 5, 6};

// Checks the types of the current row's columns and appends its values.
Status copy_row(sqlite3_stmt* s, RowBatch& batch) {
    RawRow row;
    auto id = column_integer(s, 0);
    if (!id) return std::move(id).take_error();
    auto page = column_page(s, 3);
    if (!page) return std::move(page).take_error();
    auto chunk_index = column_integer(s, 4);
    if (!chunk_index) return std::move(chunk_index).take_error();
    row.id = *id;
    row.page = *page;
    row.chunk_index = *chunk_index;
    for (int i = 0; i < 5; ++i) {
        const int col = i < 4 ? kTextColumns[i] : 7;
        const int type = sqlite3_column_type(s, col);
        const void* p;
        if (i < 4) {
            if (type != SQLITE_TEXT) return wrong_type(col, "TEXT", type);
            p = sqlite3_column_text(s, col);
        } else {
            if (type != SQLITE_BLOB) return wrong_type(col, "BLOB", type);
            p = sqlite3_column_blob(s, col);
        }
        const std::size_t n = static_cast<std::size_t>(sqlite3_column_bytes(s, col));
        row.offset[i] = batch.bytes.size();
        row.length[i] = n;
        if (n != 0) {
            const char* c = static_cast<const char*>(p);
            batch.bytes.insert(batch.bytes.end(), c, c + n);
        }
    }
    batch.rows.push_back(row);
    return ok_status();
}

// Checks the texts of a batch's rows and appends their chunks and vectors.
Status convert_batch(const RowBatch& batch, std::vector<Chunk>& chunks, VectorList& vectors,
                     std::vector<float>& floats) {
    for (const RawRow& row : batch.rows) {
        std::string_view text[4];
        for (int i = 0; i < 4; ++i) {
            text[i] = std::string_view(batch.bytes.data() + row.offset[i], row.length[i]);
            if (!is_valid_utf8(text[i])) {
                return fail("column {} `{}`: text is not valid UTF-8", kTextColumns[i],
                            kColumnNames[kTextColumns[i]]);
            }
        }
        // Little-endian 4-byte floats; 1 to 3 bytes left over are ignored.
        floats.resize(row.length[4] / 4);
        if (!floats.empty()) {
            std::memcpy(floats.data(), batch.bytes.data() + row.offset[4], floats.size() * 4);
        }
        if constexpr (std::endian::native == std::endian::big) {
            for (float& f : floats) {
                f = std::bit_cast<float>(__builtin_bswap32(std::bit_cast<std::uint32_t>(f)));
            }
        }
        Chunk chunk;
        chunk.id = row.id;
        chunk.source_type = text[0];
        chunk.file_path = text[1];
        chunk.page = row.page;
        chunk.chunk_index = row.chunk_index;
        chunk.content = text[2];
        chunk.ingested_at = text[3];
        make_room_for_one(chunks);
        vectors.push_back(floats);
        chunks.push_back(std::move(chunk));
    }
    return ok_status();
}

// The converting side. Batches are converted one at a time, in the order
// they were submitted, by a job on the core's worker pool that takes them as
// they come until the last one. Until a pool thread starts that job (none may
// be free, say while an ingest's embedding batches hold them all), the
// reading thread converts a batch itself whenever kBatchesInFlight wait, and
// the wait for the job at the end runs it on the reading thread if it has
// still not started. Taking a batch from the queue and converting it happen
// under one lock, which is what keeps the order.
class BatchConverter {
public:
    BatchConverter(std::vector<Chunk>& chunks, VectorList& vectors)
        : chunks_(chunks), vectors_(vectors) {}
    BatchConverter(const BatchConverter&) = delete;
    BatchConverter& operator=(const BatchConverter&) = delete;
    ~BatchConverter() {
        // Left early (an exception): the job need not convert what is left.
        failed_.store(true, std::memory_order_relaxed);
        close();
        jobs_.wait();
    }

    // True once a converted row failed; later rows need not be read.
    bool failed() const { return failed_.load(std::memory_order_relaxed); }

    // Takes the batch and gives back an empty one to fill next.
    std::unique_ptr<RowBatch> submit(std::unique_ptr<RowBatch> batch) {
        std::unique_lock<std::mutex> lock(queue_mutex_);
        if (!job_submitted_) {
            job_submitted_ = true;
            lock.unlock();
            jobs_.submit([this] { drain(); });
            lock.lock();
        }
        pending_.push_back(std::move(batch));
        queued_.notify_one();
        while (pending_.size() >= kBatchesInFlight) {
            if (job_started_) {
                space_.wait(lock, [this] { return pending_.size() < kBatchesInFlight; });
            } else {
                lock.unlock();
                convert_next();
                lock.lock();
            }
        }
        if (!spare_.empty()) {
            std::unique_ptr<RowBatch> next = std::move(spare_.back());
            spare_.pop_back();
            return next;
        }
        lock.unlock();
        return std::make_unique<RowBatch>();
    }

    // Converts what is left (everything pending, then the batch) and returns
    // the first failure.
    Status finish(std::unique_ptr<RowBatch> last) {
        if (!last->rows.empty()) {
            std::unique_lock<std::mutex> lock(queue_mutex_);
            if (!job_submitted_) {
                lock.unlock();
                convert(*last);  // a small index: no job needed
                return error_;
            }
            pending_.push_back(std::move(last));
        }
        close();
        jobs_.wait();
        return error_;
    }

private:
    void close() {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        closed_ = true;
        queued_.notify_one();
    }

    // Converts the oldest pending batch, if any.
    void convert_next() {
        std::lock_guard<std::mutex> turn(convert_mutex_);
        std::unique_ptr<RowBatch> batch;
        {
            std::lock_guard<std::mutex> lock(queue_mutex_);
            if (pending_.empty()) return;
            batch = std::move(pending_.front());
            pending_.pop_front();
        }
        convert(*batch);
        std::lock_guard<std::mutex> lock(queue_mutex_);
        spare_.push_back(std::move(batch));
        space_.notify_one();
    }

    // The pool's job: converts batches as they come until the reader is done.
    void drain() {
        std::unique_lock<std::mutex> lock(queue_mutex_);
        job_started_ = true;
        while (true) {
            queued_.wait(lock, [this] { return !pending_.empty() || closed_; });
            if (pending_.empty()) return;
            lock.unlock();
            convert_next();
            lock.lock();
        }
    }

    // Called with convert_mutex_ held, or by the reading thread before there
    // is a job.
    void convert(RowBatch& batch) {
        if (!failed()) {
            Status st;
            try {
                st = convert_batch(batch, chunks_, vectors_, floats_);
            } catch (const std::bad_alloc&) {
                st = fail("{}", "out of memory");
            }
            if (!st) {
                error_ = std::move(st);
                failed_.store(true, std::memory_order_relaxed);
            }
        }
        batch.bytes.clear();
        batch.rows.clear();
    }

    std::vector<Chunk>& chunks_;
    VectorList& vectors_;
    std::atomic<bool> failed_{false};
    // One converter at a time; guards chunks_, vectors_, floats_ and error_.
    std::mutex convert_mutex_;
    std::vector<float> floats_;
    Status error_;
    // Guards the queue of batches, the spare ones and the flags below.
    std::mutex queue_mutex_;
    std::condition_variable queued_;
    std::condition_variable space_;
    std::deque<std::unique_ptr<RowBatch>> pending_;
    std::vector<std::unique_ptr<RowBatch>> spare_;
    bool job_submitted_ = false;
    bool job_started_ = false;
    bool closed_ = false;  // no batch comes after those pending
    // Last, so that it waits for the job before the rest goes.
    JobGroup jobs_;
};

// Reads and converts every row of the load query; the first failure ends it.
Status load_rows(sqlite3_stmt* query, sqlite3* db, std::vector<Chunk>& chunks,
                 VectorList& vectors) {
    BatchConverter converter(chunks, vectors);
    auto batch = std::make_unique<RowBatch>();
    Status read;
    while (!converter.failed()) {
        const int rc = sqlite3_step(query);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) {
            read = Error{db_error(db)};
            break;
        }
        read = copy_row(query, *batch);
        if (!read) break;
        if (batch->rows.size() >= kBatchRows || batch->bytes.size() >= kBatchBytes) {
            batch = converter.submit(std::move(batch));
        }
    }
    // Rows before a failed read are converted first: an earlier bad row wins.
    Status converted = converter.finish(std::move(batch));
    if (!converted) return fail("DB row error: {}", converted.error());
    if (!read) return fail("DB row error: {}", read.error());
    return ok_status();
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

    if (db_path.find('\0') != std::string::npos) {
        return fail("Failed to open DB '{}': {}", db_path, "the path contains a NUL character");
    }
    VectorStore store;
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                      SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    int rc = sqlite3_open_v2(db_path.c_str(), &db, flags, nullptr);
    store.conn_.reset(db);
    if (rc != SQLITE_OK) {
        return fail("Failed to open DB '{}': {}", db_path, db ? db_error(db) : sqlite3_errstr(rc));
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, 5000);

    std::string error;
    if (!exec(db, kSchema, &error)) return fail("Failed to init DB schema: {}", error);
    // With the write-ahead log, NORMAL syncs at checkpoints instead of at
    // every commit: a commit is no longer one disk flush per chunk. A crash
    // of the program loses nothing committed and the file stays consistent;
    // only a power cut may take back the last commits before a checkpoint.
    if (!exec(db, kSynchronous, &error)) return fail("Failed to init DB schema: {}", error);

    // Taken before the load: a commit between this reading and the load only
    // makes the store look changed when it is not, never the reverse.
    if (db_path != ":memory:" && !is_uri) {
        struct stat st {};
        if (::stat(db_path.c_str(), &st) == 0) {
            VectorStore::Currency& c = *store.currency_;
            c.watchable = true;
            c.device = st.st_dev;
            c.inode = st.st_ino;
            c.baseline = data_version(db);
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
        Status loaded = load_rows(load.stmt, db, store.chunks_, *store.vectors_);
        if (!loaded) return std::move(loaded).take_error();
    } catch (const std::bad_alloc&) {
        return fail("DB row error: {}", "out of memory");
    }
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
    std::unique_lock writing(store.currency_->lists);
    sqlite3* db = store.conn_.get();
    // Texts that would make the index unloadable are refused before any write.
    for (const std::string* text :
         {&chunk.source_type, &chunk.file_path, &chunk.content, &chunk.ingested_at}) {
        if (!is_valid_utf8(*text)) return fail("Failed to insert chunk: {}", "text is not valid UTF-8");
    }
    std::vector<unsigned char> blob;
    try {
        make_room_for_one(store.chunks_);
        blob = encode_vector(vector);
        if (!store.insert_) {
            std::unique_ptr<VectorStore::InsertStatements, VectorStore::InsertStatementsDeleter> fresh(
                new VectorStore::InsertStatements());
            VectorStore::InsertStatements& f = *fresh;
            if (Status prepared = prepare_kept(db, {{kBegin, &f.begin},
                                                    {kCommit, &f.commit},
                                                    {kIdHasVector, &f.id_has_vector},
                                                    {kInsertChunk, &f.insert_chunk},
                                                    {kInsertEmbedding, &f.insert_embedding}});
                !prepared) {
                return fail("Failed to insert chunk: {}", prepared.error());
            }
            store.insert_ = std::move(fresh);
        }
    } catch (const std::bad_alloc&) {
        return fail("Failed to insert chunk: {}", "out of memory");
    }
    VectorStore::InsertStatements& st = *store.insert_;

    // Choosing the id and writing both rows happen under one write lock, so
    // that no other connection can take the id in between. A failed embedding
    // insert still commits the chunk row, which the next insert replaces.
    if (!step_done(st.begin.stmt)) return fail("Failed to insert chunk: {}", db_error(db));
    TransactionGuard guard{db};

    auto id = choose_chunk_id(db, st.id_has_vector.stmt, static_cast<std::int64_t>(store.chunks_.size()));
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
        store.vectors_->push_back(vector);
    } catch (const std::bad_alloc&) {
        // Both lists stay as they were; the rows are stored and load at the next open.
        store.currency_->matches_file = false;
        return fail("Failed to insert chunk: {}", "out of memory");
    }
    if (!store.chunks_.empty() && store.chunks_.back().id >= chunk.id) store.currency_->in_id_order = false;
    store.chunks_.push_back(std::move(chunk));  // room was made above
    return ok_status();
}

Status clear_index(VectorStore& store) {
    VectorStore::Currency& c = *store.currency_;
    std::unique_lock writing(c.lists);
    // Read before the delete, for the same reason as at the load.
    const std::int64_t version = c.watchable ? data_version(store.conn_.get()) : -1;
    std::string error;
    if (!exec(store.conn_.get(), kClear, &error)) return fail("Failed to clear DB: {}", error);
    store.vectors_->clear();
    store.chunks_.clear();
    // The file is as empty as memory: whatever others wrote before is gone.
    c.baseline = version;
    c.in_id_order = true;
    c.matches_file = true;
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
    const std::vector<Chunk>& chunks = store.chunks();
    const std::size_t n = std::min(chunks.size(), store.vectors().size());
    if (top_k == 0 || n == 0) return {};
    const std::vector<float> scores = store.vectors().cosine_scores(query);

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

// ---------------------------------------------------------------------------
// Currency and snapshots

namespace {

// Called with the store's lists lock held (shared or exclusive).
bool is_current(const VectorStore::Currency& c, sqlite3* db, const std::string& db_path) {
    if (!c.watchable || c.baseline < 0 || !c.in_id_order || !c.matches_file) return false;
    struct stat st {};
    if (::stat(db_path.c_str(), &st) != 0 || st.st_dev != c.device || st.st_ino != c.inode) return false;
    std::lock_guard using_conn(c.conn);
    return data_version(db) == c.baseline;
}

}  // namespace

std::optional<bool> store_empty_if_current(const VectorStore& store, const std::string& db_path) {
    std::shared_lock reading(store.currency_->lists);
    if (!is_current(*store.currency_, store.conn_.get(), db_path)) return std::nullopt;
    return store.chunks_.empty();
}

std::optional<std::vector<SearchHit>> search_if_current(const VectorStore& store, const std::string& db_path,
                                                        std::span<const float> query, std::uint64_t top_k,
                                                        float score_threshold) {
    std::shared_lock reading(store.currency_->lists);
    if (!is_current(*store.currency_, store.conn_.get(), db_path)) return std::nullopt;
    return search_chunks(store, query, top_k, score_threshold);
}

namespace {

// The latest snapshot of one path; `load` is held while it is checked or
// loaded, so that callers of one path share one load.
struct SnapshotSlot {
    std::mutex load;
    std::shared_ptr<const VectorStore> store;
};

struct Snapshots {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<SnapshotSlot>> by_path;
};

// Never destroyed: a snapshot may still be searched on a worker thread at exit.
Snapshots& snapshots() {
    static Snapshots* s = new Snapshots();
    return *s;
}

}  // namespace

Result<std::shared_ptr<const VectorStore>> open_index_snapshot(const std::string& db_path) {
    const bool private_db = db_path == ":memory:" || db_path.rfind("file:", 0) == 0;
    if (private_db) {
        Result<VectorStore> opened = open_vector_store(db_path);
        if (!opened) return std::move(opened).take_error();
        return std::shared_ptr<const VectorStore>(std::make_shared<VectorStore>(std::move(opened).value()));
    }
    std::shared_ptr<SnapshotSlot> slot;
    {
        std::lock_guard lock(snapshots().mutex);
        std::shared_ptr<SnapshotSlot>& found = snapshots().by_path[db_path];
        if (!found) found = std::make_shared<SnapshotSlot>();
        slot = found;
    }
    std::lock_guard loading(slot->load);
    if (slot->store) {
        std::shared_lock reading(slot->store->currency_->lists);
        if (is_current(*slot->store->currency_, slot->store->conn_.get(), db_path)) return slot->store;
    }
    // Changed: the old copy goes first (callers still searching it keep it).
    slot->store.reset();
    Result<VectorStore> opened = open_vector_store(db_path);
    if (!opened) return std::move(opened).take_error();
    slot->store = std::make_shared<VectorStore>(std::move(opened).value());
    return slot->store;
}

void clear_index_snapshots() {
    std::map<std::string, std::shared_ptr<SnapshotSlot>> dropped;
    {
        std::lock_guard lock(snapshots().mutex);
        dropped.swap(snapshots().by_path);
    }
}

}  // namespace quorvel
