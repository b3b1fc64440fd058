// The process-wide cache of loaded embedding models: a model is reused while
// every file it was built from keeps its identity (device, inode, size,
// modification and change times), so a changed or replaced file is loaded
// afresh. Any thread may use it; models are immutable and shared.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "quorvel/embedder.h"

namespace quorvel::embedder {

// What identifies the content of one model file without reading it. A file
// rewritten in place keeps its inode but changes its modification and change
// times; a file replaced by a rename gets another inode.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The identity of a regular file that opens for reading; nothing for
// anything else (missing, unreadable, a folder or a pipe), which always takes
// the uncached road and so fails there exactly as it always has.
std::optional<FileIdentity> identify_file(const std::filesystem::path& path);

// Whether a file with this identity has stopped changing long enough for a
// model read from it to be kept.
bool settled(const FileIdentity& id, std::int64_t now_ns);

// The time of day (wall_clock_now) in nanoseconds since 1970, the unit of
// the files' time stamps.
std::int64_t wall_clock_ns();

// The five files of a build, in the order the build reads them.
constexpr int kModelFiles = 5;
using ModelIdentity = std::array<FileIdentity, kModelFiles>;

// Process-wide: the latest model loaded from each pair of paths, with the
// identities its files had just before they were read. A hit needs every
// file to have the same identity now; a build that finds another identity
// loads afresh and replaces the entry. Only a few pairs are kept: a program
// uses one model, tests a handful.
class ModelCache {
public:
    std::shared_ptr<const EmbeddingModel> find(const std::string& onnx_path, const std::string& tokenizer_path,
                                               unsigned threads, const ModelIdentity& identity) {
        MutexLock<Mutex> lock(mutex_);
        for (const Entry& e : entries_) {
            if (e.onnx_path == onnx_path && e.tokenizer_path == tokenizer_path && e.threads == threads &&
                e.identity == identity)
                return e.model;
        }
        return nullptr;
    }

    void keep(const std::string& onnx_path, const std::string& tokenizer_path, unsigned threads,
              const ModelIdentity& identity, std::shared_ptr<const EmbeddingModel> model) {
        MutexLock<Mutex> lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->onnx_path == onnx_path && it->tokenizer_path == tokenizer_path) {
                entries_.erase(it);
                break;
            }
        }
        if (entries_.size() >= kMaxEntries) entries_.erase(entries_.begin());
        entries_.push_back(Entry{onnx_path, tokenizer_path, threads, identity, std::move(model)});
    }

    void clear() {
        // The entries are dropped once the lock is let go: no model is
        // released while it is held.
        std::vector<Entry> dropped;
        {
            MutexLock<Mutex> lock(mutex_);
            dropped.swap(entries_);
        }
    }

private:
    static constexpr std::size_t kMaxEntries = 4;
    struct Entry {
        std::string onnx_path;
        std::string tokenizer_path;
        unsigned threads = 0;
        ModelIdentity identity;
        std::shared_ptr<const EmbeddingModel> model;
    };
    Mutex mutex_;
    std::vector<Entry> entries_ GUARDED_BY(mutex_);  // oldest first
};

ModelCache& model_cache();

}  // namespace quorvel::embedder
