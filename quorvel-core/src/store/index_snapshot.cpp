// Whether a store still equals its file, the searches that rely on it, and
// the per-path snapshots of an index shared by its searchers.
#include "quorvel/vector_store.h"

#include "store/sqlite_helpers.h"

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <sys/stat.h>

namespace quorvel {

using namespace store_internal;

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
