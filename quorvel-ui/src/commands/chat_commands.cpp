// The chat command: one turn of a session's conversation, its answer
// streamed to the page as events.
#include <optional>

#include "commands/command_bodies.h"
#include "quorvel/conversation.h"
#include "quorvel/prompts.h"

namespace quorvel::ui {

Result<ordered_json> chat_command(AppState& st, EventSink& events, const std::string& session_id,
                                  const std::string& message, bool use_rag) {
    // The settings, copied under the mutex.
    AppConfig config;
    {
        MutexLock<FifoMutex> lock(st.mutex);
        config = st.config;
    }
    // This turn's own embedder and chat client, built without the mutex.
    Result<Embedder> embedder = create_embedder(clone_embedder_config(config.embedder));
    QUORVEL_RETURN_IF_ERROR(embedder);
    LlmClient client = LlmClient::create(config.llm);

    // Retrieval from the index as the file holds it now; an empty index
    // embeds nothing.
    std::vector<SearchHit> hits;
    if (use_rag) {
        Result<IndexView> index = view_index(st, config.rag.db_path);
        if (!index.ok()) return fail("Failed to open store: {}", index.error());
        if (!index->empty) {
            Result<Embedding> query_vector = embed_query(*embedder, message);
            QUORVEL_RETURN_IF_ERROR(query_vector);
            Result<std::vector<SearchHit>> found = search_index(st, *index, config.rag, *query_vector);
            if (!found.ok()) return fail("Failed to open store: {}", found.error());
            hits = std::move(found.value());
        }
    }

    // The session's conversation, created when new, copied out.
    Conversation conversation;
    {
        MutexLock<FifoMutex> lock(st.mutex);
        auto it = st.sessions.find(session_id);
        if (it == st.sessions.end()) it = st.sessions.emplace(session_id, new_conversation(session_id)).first;
        conversation = clone_conversation(it->second);
    }

    // The turn without the mutex: the answer streamed to the page as events,
    // the history summarised and the title asked for when due.
    TokenCallback on_token = make_stream_token_callback(
        session_id, [&events](const std::string& name, const std::string& payload) { events.emit(name, payload); });
    std::string system_prompt = build_system_prompt();
    ConversationManager manager(std::move(conversation), config.conversation, std::move(client));
    Result<std::string> reply = manager.chat_turn(message, hits, system_prompt, on_token);
    QUORVEL_RETURN_IF_ERROR(reply);

    // Stored back; when two turns of one session overlap, the last to finish
    // wins. Saved under the same hold, so that a crash or a kill loses at most
    // a turn still running and the file never goes back to an older turn. A
    // failed save does not undo the turn: the page is told beside it.
    std::optional<std::string> save_error;
    {
        MutexLock<FifoMutex> lock(st.mutex);
        st.sessions.insert_or_assign(session_id, std::move(manager.conversation));
        Result<ordered_json> saved = save_session(st, session_id);
        if (!saved.ok()) save_error = saved.error();
    }
    if (save_error) report_save_failure(events, session_id, *save_error);
    return ordered_json(std::move(reply.value()));
}

}  // namespace quorvel::ui
