// Chunk and SearchHit: the records of the knowledge index.
//
// Plain values that own their texts. Readers fill `id` with 0 or the chunk's
// position; the store assigns the real id when it stores the chunk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel {

struct Chunk {
    std::int64_t id = 0;
    std::string source_type;
    std::string file_path;
    std::optional<std::int32_t> page;
    std::int64_t chunk_index = 0;
    std::string content;
    std::string ingested_at;
};

struct SearchHit {
    Chunk chunk;
    float score = 0.0f;
};

}  // namespace quorvel
