// Command dispatch and bodies.
#include "commands/commands.h"

#include <sys/stat.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "quorvel/conversation.h"
#include "quorvel/history.h"
#include "quorvel/ingest.h"
#include "quorvel/prompts.h"
#include "quorvel/text_util.h"

namespace quorvel::ui {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The reply text is written compactly (no indentation), with non-ASCII characters kept as they
// are, and any invalid UTF-8 inside a string is replaced rather than thrown, so a reply text can
// always be produced.
std::string to_text(const ordered_json& value) {
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// ---------------------------------------------------------------------------
// Arguments. The page sends camelCase keys; the checks run before any body.

std::string json_type_name(const json& value) {
    // Names a value's JSON type in the words the error texts use; the integer, unsigned and
    // floating kinds, and any other kind not listed, all fall to the default "a number".
    switch (value.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return "a boolean";
        case json::value_t::string: return "a string";
        case json::value_t::array: return "an array";
        case json::value_t::object: return "an object";
        case json::value_t::discarded: return "nothing";
        default: return "a number";
    }
}

// Every argument failure has this one shape; for example, a missing "path" for ingest reads
// "invalid args `path` for command `ingest`: command ingest missing required key path".
Error arg_error(std::string_view cmd, std::string_view key, std::string_view cause) {
    return fail("invalid args `{}` for command `{}`: {}", key, cmd, cause);
}

// Returns a pointer into `args`, so it stays valid only while `args` lives unchanged. Arguments
// that are not an object (an array, null) fail for every key before any lookup.
Result<const json*> arg_value(const json& args, std::string_view cmd, const char* key) {
    if (!args.is_object()) return arg_error(cmd, key, "the arguments are not an object");
    auto it = args.find(key);
    if (it == args.end()) return arg_error(cmd, key, fmt::format("command {} missing required key {}", cmd, key));
    return &*it;
}

// Presence is checked before type, and nothing is converted: a number sent for "text" fails with
// "invalid type: a number, expected a string".
Result<std::string> arg_string(const json& args, std::string_view cmd, const char* key) {
    Result<const json*> v = arg_value(args, cmd, key);
    if (!v.ok()) return std::move(v).take_error();
    if (!(*v)->is_string())
        return arg_error(cmd, key, fmt::format("invalid type: {}, expected a string", json_type_name(**v)));
    return (*v)->get<std::string>();
}

// Only a JSON boolean passes; the string "true" and the number 1 are both rejected.
Result<bool> arg_bool(const json& args, std::string_view cmd, const char* key) {
    Result<const json*> v = arg_value(args, cmd, key);
    if (!v.ok()) return std::move(v).take_error();
    if (!(*v)->is_boolean())
        return arg_error(cmd, key, fmt::format("invalid type: {}, expected a boolean", json_type_name(**v)));
    return (*v)->get<bool>();
}

// Absent or null: no filter. Otherwise an array of strings.
Result<std::optional<std::vector<std::string>>> arg_extensions(const json& args, std::string_view cmd) {
    using Out = std::optional<std::vector<std::string>>;
    // A non-object fails here just as it does for the required keys. Absence and null give an
    // empty optional (no filter), which differs from an empty array: that gives a present but
    // empty list, and then ingest_command keeps no file at all.
    if (!args.is_object()) return arg_error(cmd, "extensions", "the arguments are not an object");
    auto it = args.find("extensions");
    if (it == args.end() || it->is_null()) return Out();
    if (!it->is_array())
        return arg_error(cmd, "extensions",
                         fmt::format("invalid type: {}, expected an array of strings", json_type_name(*it)));
    std::vector<std::string> list;
    // One non-string element fails the whole list. Entries are kept as sent, duplicates included;
    // ingest_command lower-cases them later.
    for (const json& e : *it) {
        if (!e.is_string())
            return arg_error(cmd, "extensions",
                             fmt::format("invalid type: {} in the list, expected a string", json_type_name(e)));
        list.push_back(e.get<std::string>());
    }
    return Out(std::move(list));
}

// ---------------------------------------------------------------------------
// Shapes.

// The records' own JSON form, as values of the replies.
ordered_json message_json(const Message& m) { return ordered_json::parse(message_to_json(m)); }

// Serialises with the records' own writer and parses the text back, so the reply carries the same
// keys in the same order as that writer; ordered_json keeps insertion order.
ordered_json conversation_json(const Conversation& c) { return ordered_json::parse(conversation_to_json(c)); }

// ---------------------------------------------------------------------------
// The nine synchronous bodies; the caller holds the mutex.

ordered_json list_sessions(AppState& st) {
    // One entry per map entry, in map order. turn_count counts only messages whose role is "user",
    // so a conversation with no messages shows 0 and, when it has no title, a null title.
    ordered_json out = ordered_json::array();
    for (const auto& [key, c] : st.sessions) {
        std::int64_t turns = 0;
        for (const Message& m : c.messages)
            if (m.role == "user") ++turns;
        out.push_back(ordered_json{{"session_id", c.id},
                                   {"title", c.title ? ordered_json(*c.title) : ordered_json(nullptr)},
                                   {"turn_count", turns}});
    }
    return out;
}

// An unknown id gives an empty array, not an error.
ordered_json get_messages(AppState& st, const std::string& id) {
    ordered_json out = ordered_json::array();
    auto it = st.sessions.find(id);
    if (it != st.sessions.end())
        for (const Message& m : it->second.messages) out.push_back(message_json(m));
    return out;
}

// The history manager is created before the lookup, so a failing history directory fails the
// command even for an unknown id. A session with no messages writes nothing and still answers
// null.
Result<ordered_json> save_session(AppState& st, const std::string& id) {
    Result<HistoryManager> history = HistoryManager::create(st.config.conversation.history_dir);
    if (!history.ok()) return std::move(history).take_error();
    auto it = st.sessions.find(id);
    if (it != st.sessions.end() && !it->second.messages.empty()) {
        auto saved = history->save_conversation(it->second);
        if (!saved.ok()) return std::move(saved).take_error();
    }
    return ordered_json(nullptr);
}

// Writes every conversation with messages; a failing one is reported on
// standard error and the others are still written.
void save_every_session(AppState& st, HistoryManager& history) {
    // Conversations without messages are skipped, and one failed write does not stop the loop.
    for (const auto& [key, c] : st.sessions) {
        if (c.messages.empty()) continue;
        auto saved = history.save_conversation(c);
        if (!saved.ok()) std::fprintf(stderr, "Failed to save session %s: %s\n", c.id.c_str(), saved.error().c_str());
    }
}

// Only a failure to create the history manager reaches the page; the failure of a single session
// is reported on standard error alone.
Result<ordered_json> save_all_sessions(AppState& st) {
    Result<HistoryManager> history = HistoryManager::create(st.config.conversation.history_dir);
    if (!history.ok()) return std::move(history).take_error();
    save_every_session(st, *history);
    return ordered_json(nullptr);
}

// Answers true only when an entry was erased. Only the in-memory map is changed here.
ordered_json delete_session(AppState& st, const std::string& id) { return ordered_json(st.sessions.erase(id) > 0); }

// by_source_type becomes an array of [type, count] pairs, such as [["text", 12]], in the order
// count_by_source_type yields them.
ordered_json index_stats(AppState& st) {
    auto counts = count_by_source_type(st.store);
    ordered_json pairs = ordered_json::array();
    for (const auto& [source_type, count] : counts.by_source_type)
        pairs.push_back(ordered_json::array({source_type, count}));
    return ordered_json{{"total_chunks", counts.total}, {"by_source_type", std::move(pairs)}};
}

// Clears st.store while the caller holds the mutex; the error text of the store is passed on
// unchanged.
Result<ordered_json> reset_index(AppState& st) {
    Status cleared = clear_index(st.store);
    if (!cleared.ok()) return std::move(cleared).take_error();
    return ordered_json(nullptr);
}

// Any failure, whether of the directory or of the listing, gives an empty array rather than an
// error, so the page sees the same answer as for an empty history.
ordered_json load_history(AppState& st) {
    ordered_json out = ordered_json::array();
    Result<HistoryManager> history = HistoryManager::create(st.config.conversation.history_dir);
    if (!history.ok()) return out;
    auto entries = history->list_history();
    if (!entries.ok()) return out;
    for (const HistoryEntry& e : *entries)
        out.push_back(ordered_json{{"session_id", e.id}, {"title", e.title}, {"path", path_text(e.path)}});
    return out;
}

// The file is found by id in the history directory. What is read replaces any in-memory
// conversation of that id; an id with no file answers "Session not found: <id>".
Result<ordered_json> load_conversation(AppState& st, const std::string& id) {
    Result<HistoryManager> history = HistoryManager::create(st.config.conversation.history_dir);
    if (!history.ok()) return std::move(history).take_error();
    auto path = history->find_history_file(id);
    if (!path) return fail("Session not found: {}", id);
    Result<Conversation> conversation = read_conversation_file(*path);
    if (!conversation.ok()) return std::move(conversation).take_error();
    // The JSON form is taken before the conversation is moved into the map, because after the move
    // it would read a moved-from value.
    ordered_json out = conversation_json(*conversation);
    st.sessions.insert_or_assign(id, std::move(conversation.value()));
    return out;
}

// ---------------------------------------------------------------------------
// Folder walk of the ingest command: depth first, entries in the order the
// operating system lists them, links followed. A link that leads back into a
// directory on the current path is skipped, so a cycle is never walked twice
// in a row; a folder reached by two different links is walked twice.

struct DirId {
    // Device and inode identify a directory whatever path or link reached it, so two names for one
    // folder compare equal.
    dev_t dev;
    ino_t ino;
    bool operator==(const DirId&) const = default;
};

// `ancestors` is a stack of the directories on the current path, root included: pushed before each
// descent and popped after it. A directory that cannot be opened ends that subtree without an
// error.
void walk_files(const fs::path& dir, std::vector<DirId>& ancestors, const std::function<void(const fs::path&)>& on_file) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    // The non-throwing increment keeps a read error from throwing out of the walk.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path entry = it->path();
        struct stat st {};
        // stat, not lstat, is used, so links are followed to their targets; a link whose target
        // cannot be stat'ed is skipped.
        if (::stat(entry.c_str(), &st) != 0) continue;  // broken link, no access
        if (S_ISDIR(st.st_mode)) {
            DirId id{st.st_dev, st.st_ino};
            bool cycle = false;
            // For example, with the root /a and a link /a/b/up pointing at /a, the id of /a is
            // already in `ancestors`, so the link is skipped.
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
    // Converts to UTF-16, lower-cases it under the root locale, and writes the result back as
    // UTF-8.
    std::string out;
    icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

// ---------------------------------------------------------------------------
// Dispatch.

template <typename Body>
void run_locked(AppState& st, Reply& reply, Body body) {
    // The body runs inside a lambda so that the lock_guard ends with it; the result is turned into
    // text only afterwards.
    Result<ordered_json> result = [&]() -> Result<ordered_json> {
        std::lock_guard lock(st.mutex);
        return body();
    }();
    // Turned into text after the mutex is released.
    if (result.ok()) reply.ok(to_text(*result));
    else reply.err(result.error());
}

// Used by worker tasks, which hold no mutex, so the answer is formed directly.
void answer(Reply& reply, const Result<ordered_json>& result) {
    if (result.ok()) reply.ok(to_text(*result));
    else reply.err(result.error());
}

// Starts `body` on a worker thread; it answers `reply` there.
void spawn_task(CommandContext& app, Reply& reply, std::function<Result<ordered_json>()> body) {
    // Moving into the shared Reply leaves the caller's Reply empty, so its destructor sends
    // nothing. If the task never runs, the last owner to drop it answers with the destructor's
    // error.
    auto owned = std::make_shared<Reply>(std::move(reply));  // std::function needs a copyable target
    app.tasks.spawn([owned, body = std::move(body)] {
        // An exception from the body becomes an error answer. Left uncaught, it would leave the
        // thread function and end the process through std::terminate.
        try {
            answer(*owned, body());
        } catch (const std::exception& e) {
            owned->err(fmt::format("Command failed: {}", e.what()));
        }
    });
}

}  // namespace

// Runs on a worker thread. The mutex is taken only to copy the settings and to insert the chunks,
// so reading files and embedding never block the other commands.
Result<ordered_json> ingest_command(AppState& st, const std::string& path,
                                    const std::optional<std::vector<std::string>>& extensions) {
    // 1. The path must exist (links followed). A NUL byte would cut the path
    // short for the system calls, so such a path names nothing.
    const fs::path root(path);
    struct stat root_stat {};
    // Any stat failure (a missing file, or no access) is reported as "Path not found".
    if (path.find('\0') != std::string::npos || ::stat(root.c_str(), &root_stat) != 0)
        return fail("Path not found: {}", path);

    // 2. Settings, copied under the mutex.
    std::uint64_t chunk_size = 0;
    std::uint64_t chunk_overlap = 0;
    EmbedderConfig embedder_config;
    {
        std::lock_guard lock(st.mutex);
        // The settings are copied, so a later change to the config does not affect this call once
        // the lock is released.
        chunk_size = st.config.rag.chunk_size;
        chunk_overlap = st.config.rag.chunk_overlap;
        embedder_config = clone_embedder_config(st.config.embedder);
    }

    // 3. This call's own embedder.
    Result<Embedder> embedder = create_embedder(std::move(embedder_config));
    if (!embedder.ok()) return std::move(embedder).take_error();

    // 4-5. Files to chunks.
    std::vector<Chunk> chunks;
    // A single file is ingested whatever the extension filter says, and its error fails the
    // command. Inside a folder, a failing file is logged and skipped instead.
    if (S_ISDIR(root_stat.st_mode)) {
        std::optional<std::vector<std::string>> wanted;
        if (extensions) {
            wanted.emplace();
            for (const std::string& e : *extensions) wanted->push_back(unicode_lower(e));
        }
        // The root's own id is seeded into the stack, so a link leading back to the root is
        // skipped.
        std::vector<DirId> ancestors{DirId{root_stat.st_dev, root_stat.st_ino}};
        walk_files(root, ancestors, [&](const fs::path& file) {
            std::string ext = file_extension(file);
            if (wanted) {
                bool keep = false;
                // An exact comparison with what file_extension returns, each side lower-cased, so
                // "TXT" and "txt" match.
                for (const std::string& w : *wanted) keep = keep || w == ext;
                if (!keep) return;
            }
            Result<std::vector<Chunk>> got = ingest_file(file, ext, chunk_size, chunk_overlap);
            if (!got.ok()) {
                std::fprintf(stderr, "[WARN] skipped %s: %s\n", path_text(file).c_str(), got.error().c_str());
                return;
            }
            for (Chunk& c : got.value()) chunks.push_back(std::move(c));
        });
    } else {
        Result<std::vector<Chunk>> got = ingest_file(root, file_extension(root), chunk_size, chunk_overlap);
        if (!got.ok()) return std::move(got).take_error();
        chunks = std::move(got.value());
    }

    // 6. Counts.
    std::set<std::string> files;
    // Counts the distinct file_path values among the chunks, so a file that yields no chunks is
    // not counted. For example, three files of which one yields nothing give files_processed 2.
    for (const Chunk& c : chunks) files.insert(c.file_path);
    const auto total_chunks = static_cast<std::uint64_t>(chunks.size());
    const auto files_processed = static_cast<std::uint64_t>(files.size());

    // 7. One embedding run for every chunk of the call.
    if (!chunks.empty()) {
        std::vector<std::string> contents;
        contents.reserve(chunks.size());
        for (const Chunk& c : chunks) contents.push_back(c.content);
        Result<std::vector<Embedding>> vectors = embed_documents(*embedder, contents);
        if (!vectors.ok()) return fail("Batch embedding failed: {}", vectors.error());
        contents.clear();

        // 8. The insertion loop, the mutex held throughout.
        std::lock_guard lock(st.mutex);
        for (size_t i = 0; i < chunks.size(); ++i) {
            Status inserted = insert_chunk(st.store, std::move(chunks[i]), std::move(vectors.value()[i]));
            if (!inserted.ok()) return std::move(inserted).take_error();
        }
    }

    // 9.
    return ordered_json{{"total_chunks", total_chunks}, {"files_processed", files_processed}};
}

// Emptiness is checked on st.store under the mutex, but the search runs on a store opened fresh
// from rag.db_path. The query carries no history and uses temperature 0.7.
Result<ordered_json> query_command(AppState& st, const std::string& text, bool use_rag) {
    bool index_empty = true;
    RagConfig rag;
    EmbedderConfig embedder_config;
    LlmConfig llm_config;
    {
        std::lock_guard lock(st.mutex);
        index_empty = st.store.chunks().empty();
        rag = st.config.rag;
        embedder_config = clone_embedder_config(st.config.embedder);
        llm_config = st.config.llm;
    }
    Result<Embedder> embedder = create_embedder(std::move(embedder_config));
    if (!embedder.ok()) return std::move(embedder).take_error();
    LlmClient client = LlmClient::create(std::move(llm_config));

    std::string context;
    // An empty index, or a query without retrieval, skips the embedding and the opening of a
    // store, and leaves the context empty.
    if (use_rag && !index_empty) {
        Result<Embedding> query_vector = embed_query(*embedder, text);
        if (!query_vector.ok()) return std::move(query_vector).take_error();
        Result<VectorStore> store = open_vector_store(rag.db_path);
        if (!store.ok()) return std::move(store).take_error();
        std::vector<SearchHit> hits = search_chunks(*store, *query_vector, rag.top_k, rag.score_threshold);
        context = build_context(hits);
    }
    std::string system_prompt = build_system_prompt();
    std::vector<ChatMessage> messages = build_chat_messages(system_prompt, context, {}, text);
    Result<std::string> answer_text = client.chat_completion(std::move(messages), 0.7f);
    if (!answer_text.ok()) return std::move(answer_text).take_error();
    return ordered_json(std::move(answer_text.value()));
}

// Runs on a worker thread. The turn runs on a copy of the conversation with no mutex held, so two
// turns of one session can overlap; each writes its own result back.
Result<ordered_json> chat_command(AppState& st, EventSink& events, const std::string& session_id,
                                  const std::string& message, bool use_rag) {
    // 1.
    AppConfig config;
    {
        std::lock_guard lock(st.mutex);
        config = st.config;
    }
    // 2-3.
    Result<Embedder> embedder = create_embedder(clone_embedder_config(config.embedder));
    if (!embedder.ok()) return std::move(embedder).take_error();
    LlmClient client = LlmClient::create(config.llm);

    // 4. Retrieval from a store of its own.
    std::vector<SearchHit> hits;
    if (use_rag) {
        Result<VectorStore> store = open_vector_store(config.rag.db_path);
        // The error of the store is prefixed here, unlike the embedding errors, which pass
        // unchanged.
        if (!store.ok()) return fail("Failed to open store: {}", store.error());
        if (!store->chunks().empty()) {
            Result<Embedding> query_vector = embed_query(*embedder, message);
            if (!query_vector.ok()) return std::move(query_vector).take_error();
            hits = search_chunks(*store, *query_vector, config.rag.top_k, config.rag.score_threshold);
        }
    }

    // 5. The session's conversation, created when new, copied out.
    Conversation conversation;
    {
        std::lock_guard lock(st.mutex);
        auto it = st.sessions.find(session_id);
        // A new id is added to the map before the turn runs, so it stays there, with no messages,
        // even when the turn fails.
        if (it == st.sessions.end()) it = st.sessions.emplace(session_id, new_conversation(session_id)).first;
        conversation = it->second;
    }

    // 6-9. The turn, without the mutex.
    TokenCallback on_token = make_stream_token_callback(
        session_id, [&events](const std::string& name, const std::string& payload) { events.emit(name, payload); });
    std::string system_prompt = build_system_prompt();
    ConversationManager manager(std::move(conversation), config.conversation, std::move(client));
    Result<std::string> reply = manager.chat_turn(message, hits, system_prompt, on_token);
    // Returning here skips the write-back, so the map keeps the conversation as it stood when it
    // was copied.
    if (!reply.ok()) return std::move(reply).take_error();

    // 10. The last turn to finish wins.
    {
        std::lock_guard lock(st.mutex);
        // Replaces whatever the map holds now, including the result of a turn that overlapped and
        // finished earlier.
        st.sessions.insert_or_assign(session_id, std::move(manager.conversation));
    }
    return ordered_json(std::move(reply.value()));
}

// The mutex is held across every write, so no command body can change the map meanwhile. Failures
// go to standard error only.
void save_all_sessions_on_exit(AppState& st) {
    std::lock_guard lock(st.mutex);
    Result<HistoryManager> history = HistoryManager::create(st.config.conversation.history_dir);
    if (!history.ok()) {
        std::fprintf(stderr, "Failed to init history manager: %s\n", history.error().c_str());
        return;
    }
    save_every_session(st, *history);
}

// Returns true when the command name is known; the reply is then either answered or handed to a
// task. For an unknown name it returns false and leaves the reply untouched. ingest, query and
// chat run on worker threads; every other command runs on the calling thread under the mutex.
bool invoke_handler(CommandContext& app, std::string_view cmd, const nlohmann::json& args, Reply& reply) {
    AppState& st = app.state;
    auto bad = [&](const std::string& text) { reply.err(text); };

    if (cmd == "ingest") {
        Result<std::string> path = arg_string(args, cmd, "path");
        // The comma operator answers the reply with the error text and then returns true.
        if (!path.ok()) return bad(path.error()), true;
        auto extensions = arg_extensions(args, cmd);
        if (!extensions.ok()) return bad(extensions.error()), true;
        // The arguments are captured by value because args belongs to the caller. AppState is
        // captured by reference, so it must outlive the task.
        spawn_task(app, reply, [&st, path = *path, extensions = *extensions] {
            return ingest_command(st, path, extensions);
        });
        return true;
    }
    if (cmd == "query") {
        Result<std::string> text = arg_string(args, cmd, "text");
        if (!text.ok()) return bad(text.error()), true;
        Result<bool> use_rag = arg_bool(args, cmd, "useRag");
        if (!use_rag.ok()) return bad(use_rag.error()), true;
        spawn_task(app, reply, [&st, text = *text, use_rag = *use_rag] { return query_command(st, text, use_rag); });
        return true;
    }
    if (cmd == "chat") {
        Result<std::string> session_id = arg_string(args, cmd, "sessionId");
        if (!session_id.ok()) return bad(session_id.error()), true;
        Result<std::string> message = arg_string(args, cmd, "message");
        if (!message.ok()) return bad(message.error()), true;
        Result<bool> use_rag = arg_bool(args, cmd, "useRag");
        if (!use_rag.ok()) return bad(use_rag.error()), true;
        // Captured by reference, so the sink must outlive every chat task.
        EventSink& events = app.events;
        spawn_task(app, reply, [&st, &events, session_id = *session_id, message = *message, use_rag = *use_rag] {
            return chat_command(st, events, session_id, message, use_rag);
        });
        return true;
    }

    if (cmd == "list_sessions") return run_locked(st, reply, [&] { return Result<ordered_json>(list_sessions(st)); }), true;
    if (cmd == "save_all_sessions") return run_locked(st, reply, [&] { return save_all_sessions(st); }), true;
    if (cmd == "index_stats") return run_locked(st, reply, [&] { return Result<ordered_json>(index_stats(st)); }), true;
    if (cmd == "reset_index") return run_locked(st, reply, [&] { return reset_index(st); }), true;
    if (cmd == "load_history") return run_locked(st, reply, [&] { return Result<ordered_json>(load_history(st)); }), true;

    // These four commands share the one check for sessionId, made before any body runs.
    if (cmd == "get_messages" || cmd == "save_session" || cmd == "delete_session" || cmd == "load_conversation") {
        Result<std::string> id = arg_string(args, cmd, "sessionId");
        if (!id.ok()) return bad(id.error()), true;
        // A reference into `id`. This holds because run_locked finishes before `id` goes out of
        // scope.
        const std::string& sid = *id;
        if (cmd == "get_messages") run_locked(st, reply, [&] { return Result<ordered_json>(get_messages(st, sid)); });
        else if (cmd == "save_session") run_locked(st, reply, [&] { return save_session(st, sid); });
        else if (cmd == "delete_session") run_locked(st, reply, [&] { return Result<ordered_json>(delete_session(st, sid)); });
        else run_locked(st, reply, [&] { return load_conversation(st, sid); });
        return true;
    }
    // No command of this name.
    return false;
}

}  // namespace quorvel::ui
