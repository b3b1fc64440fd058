// The application's configuration: the four tables of config.toml.
//
// Read once at start-up on the main thread (see config_loader.h), then only
// copied. Plain values: every copy is independent; no locks of their own.
#pragma once

#include <cstdint>
#include <string>

namespace quorvel {

struct RagConfig {
    std::string db_path;
    std::uint64_t chunk_size = 0;
    std::uint64_t chunk_overlap = 0;
    std::uint64_t top_k = 0;
    float score_threshold = 0.0f;
};

struct EmbedderConfig {
    std::string model_type;
    std::string onnx_path;
    std::string tokenizer_path;
    std::string doc_prefix;
    std::string query_prefix;
    std::uint64_t embed_batch_size = 128;
};

struct LlmConfig {
    std::string base_url;
    std::string model;
    std::string api_key;
};

struct ConversationConfig {
    std::uint64_t max_history_turns = 0;
    std::uint64_t summary_keep_recent = 0;
    bool auto_save_summary = false;
    std::string summary_dir;
    std::string history_dir;
};

struct AppConfig {
    RagConfig rag;
    EmbedderConfig embedder;
    LlmConfig llm;
    ConversationConfig conversation;
};

// An independent copy of the embedder table; each embedder build takes its own.
inline EmbedderConfig clone_embedder_config(const EmbedderConfig& c) { return c; }

}  // namespace quorvel
