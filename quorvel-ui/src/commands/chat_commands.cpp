// The chat command: one turn of a session's conversation, its answer
// streamed to the page as events.
#include "commands/commands.h"
#include "quorvel/conversation.h"
#include "quorvel/prompts.h"

namespace quorvel::ui {

Result<ordered_json> chat_command(AppState& st, EventSink& events, const std::string& session_id,
                                  const std::string& message, bool use_rag) {
    // The settings, copied under the mutex.
    AppConfig config;
    {
        std::lock_guard lock(st.mutex);
        config = st.config;
    }
    // This turn's own embedder and chat client, built without the mutex.
    Result<Embedder> embedder = create_embedder(clone_embedder_config(config.embedder));
    if (!embedder.ok()) return std::move(embedder).take_error();
    LlmClient client = LlmClient::create(config.llm);

    // Retrieval from a store of its own.
    std::vector<SearchHit> hits;
    if (use_rag) {
        Result<VectorStore> store = open_vector_store(config.rag.db_path);
        if (!store.ok()) return fail("Failed to open store: {}", store.error());
        if (!store->chunks().empty()) {
            Result<Embedding> query_vector = embed_query(*embedder, message);
            if (!query_vector.ok()) return std::move(query_vector).take_error();
            hits = search_chunks(*store, *query_vector, config.rag.top_k, config.rag.score_threshold);
        }
    }

    // The session's conversation, created when new, copied out.
    Conversation conversation;
    {
        std::lock_guard lock(st.mutex);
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
    if (!reply.ok()) return std::move(reply).take_error();

    // Stored back; when two turns of one session overlap, the last to finish
    // wins.
    {
        std::lock_guard lock(st.mutex);
        st.sessions.insert_or_assign(session_id, std::move(manager.conversation));
    }
    return ordered_json(std::move(reply.value()));
}

}  // namespace quorvel::ui
