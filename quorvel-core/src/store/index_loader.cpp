// The two-stage load of open_vector_store: the column conversions of the load
// query, the batches of raw rows, and the pool job that converts them.
#include "store/index_loader.h"

#include "base/worker_pool.h"
#include "quorvel/text_util.h"
#include "store/sqlite_helpers.h"
#include "store/vector_list.h"

#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace quorvel {

namespace store_internal {

namespace {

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

}  // namespace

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

}  // namespace store_internal

}  // namespace quorvel
