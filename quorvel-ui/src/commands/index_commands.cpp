// The index commands: ingest (files to chunks, embedded and stored), the
// counts, the reset, and query (one answer with the index as context).
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "commands/command_bodies.h"
#include "quorvel/ingest.h"
#include "quorvel/prompts.h"
#include "quorvel/text_util.h"

namespace quorvel::ui {

namespace {

namespace fs = std::filesystem;

// How long the insertion loop holds the mutex at a time: well within a frame.
constexpr std::chrono::milliseconds kInsertionRun{4};
// The write-ahead log's length (pages) past which the loop checkpoints
// between two runs: half SQLite's own threshold, so that no run reaches that
// one first, whose checkpoint would flush the disk inside a commit.
constexpr int kCheckpointPages = 500;

// Folder walk of the ingest command: depth first, entries in the order the
// operating system lists them, links followed. A link that leads back into a
// directory on the current path is skipped, so a cycle is never walked twice
// in a row; a folder reached by two different links is walked twice.

struct DirId {
    dev_t dev;
    ino_t ino;
    bool operator==(const DirId&) const = default;
};

// A folder that cannot be listed is skipped with a warning, as a file that
// cannot be read is.
void warn_skipped(const fs::path& path, const std::string& reason) {
    std::fprintf(stderr, "[WARN] skipped %s: %s\n", path_text(path).c_str(), reason.c_str());
}

void walk_files(const fs::path& dir, std::vector<DirId>& ancestors, const std::function<void(const fs::path&)>& on_file) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        warn_skipped(dir, fmt::format("Failed to read {}: {}", path_text(dir), ec.message()));
        return;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path entry = it->path();
        struct stat st {};
        if (::stat(entry.c_str(), &st) != 0) continue;  // broken link, no access
        if (S_ISDIR(st.st_mode)) {
            DirId id{st.st_dev, st.st_ino};
            bool cycle = false;
            for (const DirId& a : ancestors) cycle = cycle || a == id;
            if (cycle) continue;
            ancestors.push_back(id);
            walk_files(entry, ancestors, on_file);
            ancestors.pop_back();
        } else if (S_ISREG(st.st_mode)) {
            // Only regular files: a pipe or a device would block the reader.
            on_file(entry);
        }
    }
}

// Full Unicode lower-casing, the same in every locale (as file_extension
// lower-cases): a Turkish locale must not turn "I" into a dotless "ı".
std::string unicode_lower(const std::string& text) {
    std::string out;
    icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

}  // namespace

Result<ordered_json> ingest_command(AppState& st, const std::string& path,
                                    const std::optional<std::vector<std::string>>& extensions) {
    // The path must exist (links followed). A NUL byte would cut the path
    // short for the system calls, so such a path names nothing.
    const fs::path root(path);
    struct stat root_stat {};
    if (path.find('\0') != std::string::npos || ::stat(root.c_str(), &root_stat) != 0)
        return fail("Path not found: {}", path);

    // Settings, copied under the mutex.
    std::uint64_t chunk_size = 0;
    std::uint64_t chunk_overlap = 0;
    EmbedderConfig embedder_config;
    std::string db_path;
    {
        MutexLock<FifoMutex> lock(st.mutex);
        chunk_size = st.config.rag.chunk_size;
        chunk_overlap = st.config.rag.chunk_overlap;
        embedder_config = clone_embedder_config(st.config.embedder);
        db_path = st.config.rag.db_path;
    }

    // This call's own embedder, built without the mutex.
    Result<Embedder> embedder = create_embedder(std::move(embedder_config));
    QUORVEL_RETURN_IF_ERROR(embedder);

    // Files to chunks: a folder is walked and filtered by extension, a
    // file that fails in a folder is skipped with a warning; a single file's
    // failure is the command's.
    std::vector<Chunk> chunks;
    if (S_ISDIR(root_stat.st_mode)) {
        std::optional<std::vector<std::string>> wanted;
        if (extensions) {
            wanted.emplace();
            for (const std::string& e : *extensions) wanted->push_back(unicode_lower(e));
        }
        std::vector<DirId> ancestors{DirId{root_stat.st_dev, root_stat.st_ino}};
        walk_files(root, ancestors, [&](const fs::path& file) {
            std::string ext = file_extension(file);
            if (wanted) {
                bool keep = false;
                for (const std::string& w : *wanted) keep = keep || w == ext;
                if (!keep) return;
            }
            Result<std::vector<Chunk>> got = ingest_file(file, ext, chunk_size, chunk_overlap);
            if (!got.ok()) {
                warn_skipped(file, got.error());
                return;
            }
            for (Chunk& c : got.value()) chunks.push_back(std::move(c));
        });
    } else {
        Result<std::vector<Chunk>> got = ingest_file(root, file_extension(root), chunk_size, chunk_overlap);
        QUORVEL_RETURN_IF_ERROR(got);
        chunks = std::move(got.value());
    }

    // What this call read, counted before the chunks move into the store.
    std::set<std::string> files;
    for (const Chunk& c : chunks) files.insert(c.file_path);
    const auto total_chunks = static_cast<std::uint64_t>(chunks.size());
    const auto files_processed = static_cast<std::uint64_t>(files.size());

    // One embedding run for every chunk of the call.
    if (!chunks.empty()) {
        std::vector<std::string> contents;
        contents.reserve(chunks.size());
        for (const Chunk& c : chunks) contents.push_back(c.content);
        Result<std::vector<Embedding>> vectors = embed_documents(*embedder, contents);
        if (!vectors.ok()) return fail("Batch embedding failed: {}", vectors.error());
        contents.clear();

        // The insertion loop. It holds the mutex in runs of a few
        // milliseconds, so that the window's synchronous commands (which
        // queue behind the current run) never wait longer; the insertion
        // turn keeps the whole loop apart from another ingest's.
        MutexLock<Mutex> turn(st.insertion_turn);
        size_t i = 0;
        while (i < chunks.size()) {
            bool log_long = false;
            {
                MutexLock<FifoMutex> lock(st.mutex);
                const auto run_end = std::chrono::steady_clock::now() + kInsertionRun;
                do {
                    QUORVEL_RETURN_IF_ERROR(insert_chunk(st.store, std::move(chunks[i]), std::move(vectors.value()[i])));
                    ++i;
                } while (i < chunks.size() && std::chrono::steady_clock::now() < run_end);
                log_long = index_log_pages(st.store) >= kCheckpointPages;
            }
            // The checkpoint waits for the disk here, where nobody waits for
            // it. Should it fail, SQLite's own within a later commit still
            // keeps the log short, as without this one.
            if (log_long) (void)checkpoint_index(db_path);
            if (!st.storing_hold_path.empty()) {
                std::error_code ec;
                while (i < chunks.size() && fs::exists(st.storing_hold_path, ec))
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }

    // The counts of this call, not of the whole index.
    return ordered_json{{"total_chunks", total_chunks}, {"files_processed", files_processed}};
}

ordered_json index_stats(AppState& st) {
    auto counts = count_by_source_type(st.store);
    ordered_json pairs = ordered_json::array();
    for (const auto& [source_type, count] : counts.by_source_type)
        pairs.push_back(ordered_json::array({source_type, count}));
    return ordered_json{{"total_chunks", counts.total}, {"by_source_type", std::move(pairs)}};
}

Result<ordered_json> reset_index(AppState& st) {
    QUORVEL_RETURN_IF_ERROR(clear_index(st.store));
    return ordered_json(nullptr);
}

// The state's store is reached here without the AppState mutex: only through
// the store's own read lock, which its writers (insert_chunk, clear_index)
// also take, and only for what a fresh open of the file would give as well.
Result<IndexView> view_index(AppState& st, const std::string& db_path) {
    if (std::optional<bool> empty = store_empty_if_current(st.store_under_its_read_lock(), db_path))
        return IndexView{nullptr, *empty};
    Result<std::shared_ptr<const VectorStore>> snapshot = open_index_snapshot(db_path);
    QUORVEL_RETURN_IF_ERROR(snapshot);
    const bool empty = (*snapshot)->chunks().empty();
    return IndexView{std::move(snapshot.value()), empty};
}

Result<std::vector<SearchHit>> search_index(AppState& st, const IndexView& view, const RagConfig& rag,
                                            const Embedding& query) {
    if (view.snapshot) return search_chunks(*view.snapshot, query, rag.top_k, rag.score_threshold);
    if (auto hits = search_if_current(st.store_under_its_read_lock(), rag.db_path, query, rag.top_k,
                                      rag.score_threshold))
        return std::move(*hits);
    // Another connection wrote meanwhile: the file as it is now.
    Result<std::shared_ptr<const VectorStore>> snapshot = open_index_snapshot(rag.db_path);
    QUORVEL_RETURN_IF_ERROR(snapshot);
    return search_chunks(**snapshot, query, rag.top_k, rag.score_threshold);
}

Result<ordered_json> query_command(AppState& st, const std::string& text, bool use_rag) {
    bool index_empty = true;
    RagConfig rag;
    EmbedderConfig embedder_config;
    LlmConfig llm_config;
    {
        MutexLock<FifoMutex> lock(st.mutex);
        index_empty = st.store.chunks().empty();
        rag = st.config.rag;
        embedder_config = clone_embedder_config(st.config.embedder);
        llm_config = st.config.llm;
    }
    Result<Embedder> embedder = create_embedder(std::move(embedder_config));
    QUORVEL_RETURN_IF_ERROR(embedder);
    LlmClient client = LlmClient::create(std::move(llm_config));

    std::string context;
    if (use_rag && !index_empty) {
        Result<Embedding> query_vector = embed_query(*embedder, text);
        QUORVEL_RETURN_IF_ERROR(query_vector);
        Result<IndexView> index = view_index(st, rag.db_path);
        QUORVEL_RETURN_IF_ERROR(index);
        Result<std::vector<SearchHit>> hits = search_index(st, *index, rag, *query_vector);
        QUORVEL_RETURN_IF_ERROR(hits);
        context = build_context(*hits);
    }
    std::string system_prompt = build_system_prompt();
    std::vector<ChatMessage> messages = build_chat_messages(system_prompt, context, {}, text);
    Result<std::string> answer_text = client.chat_completion(std::move(messages), 0.7f);
    QUORVEL_RETURN_IF_ERROR(answer_text);
    return ordered_json(std::move(answer_text.value()));
}

}  // namespace quorvel::ui
