// The two-stage load of open_vector_store: the column conversions of the load
// query, the batches of raw rows, and the pool jobs that convert them.
#include "store/index_loader.h"

#include "base/worker_pool.h"
#include "quorvel/text_util.h"
#include "store/sqlite_helpers.h"
#include "store/vector_list.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

namespace quorvel {

namespace store {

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
// column types and copies each row's values into a batch; jobs on the worker
// pool check the texts and build the chunks of several batches at once, and
// whichever finishes the oldest outstanding batch appends the batches that
// are ready, in row order, to the lists. So the allocations and checks of a
// large index overlap SQLite's reading, and a failure keeps the first failing
// row's message.

// One row's values; texts and the blob lie in the batch's bytes.
struct RawRow {
    std::int64_t id = 0;
    std::optional<std::int32_t> page;
    std::int64_t chunk_index = 0;
    std::size_t offset[5] = {};  // source_type, file_path, content, ingested_at, vector
    std::size_t length[5] = {};
};

// Bytes that keep each appended run at an offset aligned for floats, grown
// without being zero-filled.
class ByteBuffer {
public:
    // Room for n bytes at an offset that is a multiple of kAlign.
    std::size_t append(const void* p, std::size_t n) {
        const std::size_t offset = (size_ + kAlign - 1) / kAlign * kAlign;
        if (offset + n > capacity_) grow(offset + n);
        if (n != 0) std::memcpy(data_.get() + offset, p, n);
        size_ = offset + n;
        return offset;
    }
    const unsigned char* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    void clear() { size_ = 0; }

private:
    static constexpr std::size_t kAlign = alignof(float);
    void grow(std::size_t needed) {
        const std::size_t capacity = std::max(needed, capacity_ * 2);
        std::unique_ptr<unsigned char[]> bigger(new unsigned char[capacity]);
        if (size_ != 0) std::memcpy(bigger.get(), data_.get(), size_);
        data_ = std::move(bigger);
        capacity_ = capacity;
    }
    std::unique_ptr<unsigned char[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

struct RowBatch {
    std::size_t seq = 0;  // position among the batches, from 0
    ByteBuffer bytes;
    std::vector<RawRow> rows;
    std::vector<Chunk> chunks;  // converted, one per row
    std::vector<std::span<const float>> vectors;  // into bytes, while they are appended
    Status error;               // the first failing row's, when one failed
};

constexpr std::size_t kBatchRows = 256;
constexpr std::size_t kBatchBytes = std::size_t{2} << 20;
// Conversion jobs at most; more than the reading thread can feed only add
// contention for memory.
constexpr std::size_t kMaxJobs = 4;
constexpr int kTextColumns[4] = {1, 2, 5, 6};

// Checks the types of the current row's columns and appends its values.
// Each column is fetched once and read through the value calls, which skip
// the statement's checks that every column call repeats. SQLite calls such a
// value unprotected: safe only while no other thread uses the connection,
// which holds for the load (the connection is the store's alone).
Status copy_row(sqlite3_stmt* s, RowBatch& batch) {
    RawRow row;
    auto id = column_integer(s, 0);
    QUORVEL_RETURN_IF_ERROR(id);
    auto page = column_page(s, 3);
    QUORVEL_RETURN_IF_ERROR(page);
    auto chunk_index = column_integer(s, 4);
    QUORVEL_RETURN_IF_ERROR(chunk_index);
    row.id = *id;
    row.page = *page;
    row.chunk_index = *chunk_index;
    for (int i = 0; i < 5; ++i) {
        const int col = i < 4 ? kTextColumns[i] : 7;
        sqlite3_value* value = sqlite3_column_value(s, col);
        const int type = sqlite3_value_type(value);
        const void* p;
        if (i < 4) {
            if (type != SQLITE_TEXT) return wrong_type(col, "TEXT", type);
            p = sqlite3_value_text(value);
        } else {
            if (type != SQLITE_BLOB) return wrong_type(col, "BLOB", type);
            p = sqlite3_value_blob(value);
        }
        const std::size_t n = static_cast<std::size_t>(sqlite3_value_bytes(value));
        // A text or blob the value could not be given as (out of memory).
        if (p == nullptr && n != 0) throw std::bad_alloc();
        row.offset[i] = batch.bytes.append(p, n);
        row.length[i] = n;
    }
    batch.rows.push_back(row);
    return ok_status();
}

// Checks the texts of a batch's rows and builds their chunks; stops at the
// first failing row.
Status convert_batch(RowBatch& batch) {
    batch.chunks.reserve(batch.rows.size());
    for (const RawRow& row : batch.rows) {
        std::string_view text[4];
        for (int i = 0; i < 4; ++i) {
            text[i] = std::string_view(reinterpret_cast<const char*>(batch.bytes.data()) + row.offset[i],
                                       row.length[i]);
            if (!is_valid_utf8(text[i])) {
                return fail("column {} `{}`: text is not valid UTF-8", kTextColumns[i],
                            kColumnNames[kTextColumns[i]]);
            }
        }
        Chunk& chunk = batch.chunks.emplace_back();
        chunk.id = row.id;
        chunk.source_type = text[0];
        chunk.file_path = text[1];
        chunk.page = row.page;
        chunk.chunk_index = row.chunk_index;
        chunk.content = text[2];
        chunk.ingested_at = text[3];
    }
    return ok_status();
}

// Appends a converted batch's chunks and vectors to the lists. Room for the
// chunks is made first, so that once the vectors are in, the chunks follow
// without failing.
void append_batch(RowBatch& batch, std::vector<Chunk>& chunks, VectorList& vectors) {
    const std::size_t n = batch.rows.size();
    if (chunks.capacity() - chunks.size() < n) {
        chunks.reserve(std::max(chunks.size() + n, chunks.capacity() * 2));
    }
    if constexpr (std::endian::native == std::endian::big) {
        std::vector<float> swapped;
        for (std::size_t r = 0; r < n; ++r) {
            const RawRow& row = batch.rows[r];
            // Little-endian 4-byte floats; 1 to 3 bytes left over are ignored.
            swapped.resize(row.length[4] / 4);
            if (!swapped.empty()) std::memcpy(swapped.data(), batch.bytes.data() + row.offset[4], swapped.size() * 4);
            for (float& f : swapped) {
                f = std::bit_cast<float>(__builtin_bswap32(std::bit_cast<std::uint32_t>(f)));
            }
            vectors.push_back(swapped);
            chunks.push_back(std::move(batch.chunks[r]));
        }
        return;
    }
    // Little-endian 4-byte floats, read in place (each blob's offset is
    // aligned for floats); 1 to 3 bytes left over are ignored.
    batch.vectors.clear();
    for (const RawRow& row : batch.rows) {
        batch.vectors.emplace_back(reinterpret_cast<const float*>(batch.bytes.data() + row.offset[4]),
                                   row.length[4] / 4);
    }
    vectors.push_back_all(batch.vectors);
    for (Chunk& chunk : batch.chunks) chunks.push_back(std::move(chunk));
}

// The converting side. Up to kMaxJobs jobs on the core's worker pool take
// batches as they come until the last one, each converting a batch of its
// own; a converted batch waits until every batch before it was appended, and
// the thread that finds it next in line appends it (one appender at a time,
// always in submission order). Whenever too many batches are outstanding
// (the jobs are behind, or no pool thread is free to start one, say while an
// ingest's embedding batches hold them all) the reading thread converts a
// batch itself, and the wait for the jobs at the end runs those not started
// on the reading thread.
class BatchConverter {
public:
    BatchConverter(std::vector<Chunk>& chunks, VectorList& vectors)
        : chunks_(chunks), vectors_(vectors) {}
    BatchConverter(const BatchConverter&) = delete;
    BatchConverter& operator=(const BatchConverter&) = delete;
    ~BatchConverter() {
        // Left early (an exception): the jobs need not convert what is left.
        abandoned_.store(true, std::memory_order_relaxed);
        close();
        jobs_.wait();
    }

    // True once a row failed to convert; later rows need not be read.
    bool failed() const { return failed_.load(std::memory_order_relaxed); }

    // Takes the batch and gives back an empty one to fill next.
    std::unique_ptr<RowBatch> submit(std::unique_ptr<RowBatch> batch) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!jobs_submitted_) {
            jobs_submitted_ = true;
            lock.unlock();
            const std::size_t jobs = std::clamp<std::size_t>(shared_worker_pool().size(), 1, kMaxJobs);
            max_outstanding_ = 2 * jobs + 2;
            for (std::size_t i = 0; i < jobs; ++i) jobs_.submit([this] { drain(); });
            lock.lock();
        }
        enqueue(std::move(batch));
        queued_.notify_one();
        // Too many batches outstanding: the jobs are behind (or none started),
        // so this thread converts one itself rather than wait.
        while (outstanding_ >= max_outstanding_) {
            if (!convert_next(lock)) {
                space_.wait(lock, [this] { return outstanding_ < max_outstanding_ || !pending_.empty(); });
            }
        }
        if (!spare_.empty()) {
            std::unique_ptr<RowBatch> next = std::move(spare_.back());
            spare_.pop_back();
            return next;
        }
        lock.unlock();
        auto next = std::make_unique<RowBatch>();
        next->rows.reserve(kBatchRows);
        return next;
    }

    // Converts and appends what is left (everything pending, then the batch)
    // and returns the first failure.
    Status finish(std::unique_ptr<RowBatch> last) {
        if (!last->rows.empty()) {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!jobs_submitted_) {
                // A small index: one batch, no job needed.
                lock.unlock();
                convert(*last);
                append(*last);
                return std::move(error_);
            }
            enqueue(std::move(last));
        }
        close();
        jobs_.wait();
        return std::move(error_);
    }

private:
    // Called with mutex_ held.
    void enqueue(std::unique_ptr<RowBatch> batch) {
        batch->seq = next_seq_++;
        ++outstanding_;
        pending_.push_back(std::move(batch));
    }

    void close() {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        queued_.notify_all();
    }

    // Converts the oldest pending batch, then appends every batch that is
    // next in line, unless another thread is appending (it will take them).
    // Called with mutex_ held through `lock`; false when nothing was pending.
    bool convert_next(std::unique_lock<std::mutex>& lock) {
        if (pending_.empty()) return false;
        std::unique_ptr<RowBatch> batch = std::move(pending_.front());
        pending_.pop_front();
        const bool needed = batch->seq < first_failed_seq_;
        lock.unlock();
        if (needed) convert(*batch);
        lock.lock();
        if (!batch->error.ok()) {
            first_failed_seq_ = std::min(first_failed_seq_, batch->seq);
            failed_.store(true, std::memory_order_relaxed);
        }
        const std::size_t slot = batch->seq - next_append_;
        if (ready_.size() <= slot) ready_.resize(slot + 1);
        ready_[slot] = std::move(batch);
        if (appending_) return true;
        appending_ = true;
        while (!ready_.empty() && ready_.front()) {
            std::unique_ptr<RowBatch> next = std::move(ready_.front());
            ready_.pop_front();
            ++next_append_;
            lock.unlock();
            append(*next);
            next->bytes.clear();
            next->rows.clear();
            next->chunks.clear();
            next->error = ok_status();
            lock.lock();
            spare_.push_back(std::move(next));
            --outstanding_;
            space_.notify_one();
        }
        appending_ = false;
        return true;
    }

    // The pool's jobs: convert batches as they come until the reader is done.
    void drain() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            queued_.wait(lock, [this] { return !pending_.empty() || closed_; });
            if (!convert_next(lock)) return;
        }
    }

    void convert(RowBatch& batch) {
        if (abandoned_.load(std::memory_order_relaxed)) return;
        try {
            batch.error = convert_batch(batch);
        } catch (const std::bad_alloc&) {
            batch.error = fail("{}", "out of memory");
        }
    }

    // Called by one thread at a time, in submission order: the first failed
    // batch's error is kept and nothing after it is appended.
    void append(RowBatch& batch) {
        if (!error_.ok() || abandoned_.load(std::memory_order_relaxed)) return;
        if (!batch.error.ok()) {
            error_ = std::move(batch.error);
            return;
        }
        try {
            append_batch(batch, chunks_, vectors_);
        } catch (const std::bad_alloc&) {
            error_ = fail("{}", "out of memory");
            failed_.store(true, std::memory_order_relaxed);
        }
    }

    std::vector<Chunk>& chunks_;
    VectorList& vectors_;
    std::atomic<bool> failed_{false};
    std::atomic<bool> abandoned_{false};
    // Touched only by the appending thread (appending_ set), or by the
    // reading thread before there are jobs and after they ended.
    Status error_;
    // Guards everything below.
    std::mutex mutex_;
    std::condition_variable queued_;
    std::condition_variable space_;
    std::deque<std::unique_ptr<RowBatch>> pending_;  // read, not converted
    // Converted, waiting for the batches before them: slot i holds batch
    // next_append_ + i, or nothing while that one is still converting.
    std::deque<std::unique_ptr<RowBatch>> ready_;
    std::vector<std::unique_ptr<RowBatch>> spare_;
    std::size_t next_seq_ = 0;
    std::size_t next_append_ = 0;
    std::size_t outstanding_ = 0;  // submitted, not yet appended
    std::size_t max_outstanding_ = 0;
    std::size_t first_failed_seq_ = std::numeric_limits<std::size_t>::max();
    bool jobs_submitted_ = false;
    bool appending_ = false;
    bool closed_ = false;  // no batch comes after those pending
    // Last, so that it waits for the jobs before the rest goes.
    JobGroup jobs_;
};

}  // namespace

// Reads and converts every row of the load query; the first failure ends it.
Status load_rows(sqlite3_stmt* query, sqlite3* db, std::vector<Chunk>& chunks,
                 VectorList& vectors) {
    BatchConverter converter(chunks, vectors);
    auto batch = std::make_unique<RowBatch>();
    batch->rows.reserve(kBatchRows);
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

}  // namespace store

}  // namespace quorvel
