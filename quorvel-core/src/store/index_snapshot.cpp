// Whether a store still equals its file, the searches that rely on it, and
// the per-path snapshots of an index shared by its searchers.
#include "quorvel/vector_store.h"

#include "store/sqlite_helpers.h"
#include "store/store_impl.h"
#include "store/store_testing.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <sys/stat.h>

namespace quorvel {

using namespace store;

namespace {

bool is_current(const VectorStore::Impl& store, const std::string& db_path) REQUIRES_SHARED(store.lists) {
    const FileMatch& m = store.match;
    if (!m.watchable || m.baseline < 0 || !m.in_id_order || !m.matches_file) return false;
    struct stat st {};
    if (::stat(db_path.c_str(), &st) != 0 || st.st_dev != m.device || st.st_ino != m.inode) return false;
    MutexLock<Mutex> using_conn(store.conn);
    return data_version(store.connection()) == m.baseline;
}

}  // namespace

std::optional<bool> store_empty_if_current(const VectorStore& store, const std::string& db_path) {
    const VectorStore::Impl& s = store.impl();
    ReaderLock reading(s.lists);
    if (!is_current(s, db_path)) return std::nullopt;
    return s.chunks.empty();
}

std::optional<std::vector<SearchHit>> search_if_current(const VectorStore& store, const std::string& db_path,
                                                        std::span<const float> query, std::uint64_t top_k,
                                                        float score_threshold) {
    const VectorStore::Impl& s = store.impl();
    ReaderLock reading(s.lists);
    if (!is_current(s, db_path)) return std::nullopt;
    return search_lists(s.chunks, s.vectors, query, top_k, score_threshold);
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
        QUORVEL_RETURN_IF_ERROR(opened);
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
        const VectorStore::Impl& kept = slot->store->impl();
        ReaderLock reading(kept.lists);
        if (is_current(kept, db_path)) return slot->store;
    }
    // Changed: the old copy goes first (callers still searching it keep it).
    slot->store.reset();
    Result<VectorStore> opened = open_vector_store(db_path);
    QUORVEL_RETURN_IF_ERROR(opened);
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
