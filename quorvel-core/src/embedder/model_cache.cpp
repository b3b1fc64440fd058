#include "embedder/model_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

#include "base/file_io.h"
#include "embedder/embedder_testing.h"
#include "quorvel/clock.h"

namespace quorvel::embedder {

namespace fs = std::filesystem;

namespace {

std::int64_t nanoseconds(const timespec& t) { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

}  // namespace

std::optional<FileIdentity> identify_file(const fs::path& path) {
    Result<int> fd = open_for_reading(path);
    if (!fd) return std::nullopt;
    struct stat st {};
    const bool regular = ::fstat(*fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(*fd);
    if (!regular) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

// A file changed within this span of its reading might change again within
// the resolution of the file system's time stamps without its identity
// changing, so a model read from it is not kept (as git treats "racy" files).
constexpr std::int64_t kSettleNs = std::int64_t{2} * 1000000000;

bool settled(const FileIdentity& id, std::int64_t now_ns) { return id.mtime_ns <= now_ns - kSettleNs; }

std::int64_t wall_clock_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(wall_clock_now().time_since_epoch()).count();
}

// Never destroyed: a model may still run on a worker thread at exit.
ModelCache& model_cache() {
    static ModelCache* cache = new ModelCache();
    return *cache;
}

}  // namespace quorvel::embedder

namespace quorvel {

void clear_model_cache() { embedder::model_cache().clear(); }

}  // namespace quorvel
