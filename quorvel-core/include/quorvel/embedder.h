// Embedder: turns texts into L2-normalised vectors with a local text-embedding
// model, an ONNX file run in process by ONNX Runtime on the CPU, and a
// tokenizer built from tokenizer.json plus the companion files config.json,
// special_tokens_map.json and tokenizer_config.json of the model's folder.
//
// Threads: create_embedder may run on any thread, several at once; all builds
// share one ONNX Runtime environment behind a process-wide reader-writer lock.
// An Embedder is immutable once built and is used by one command at a time;
// each run spreads its batches over a process-wide pool of worker threads and
// returns the vectors in the order of the texts.
//
// Failure: every function returns an Error with one message and leaves no
// state behind (the process-wide environment stays for later builds). A file
// that cannot be read gives "Failed to read ONNX: {}", "Failed to read
// tokenizer: {}" or "Failed to read {path}: {}" with the operating system's
// text; anything else that stops a build gives "Failed to load embedding
// model: {}". When one batch of a run fails, the whole run fails.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/config.h"
#include "quorvel/result.h"

namespace quorvel {

// One vector per text; its length is the size of the last axis of the
// model's output and is the same for every text of one model.
using Embedding = std::vector<float>;

// The loaded model: tokenizer, ONNX Runtime session, whether the model takes
// "token_type_ids". Defined in ort_model.h. Immutable once loaded; embedders
// built from unchanged model files share one (see create_embedder).
struct EmbeddingModel;

struct Embedder {
    Embedder(std::shared_ptr<const EmbeddingModel> model, EmbedderConfig config);
    Embedder(Embedder&&) noexcept;
    Embedder& operator=(Embedder&&) noexcept;
    ~Embedder();  // releases the session unless the model cache or another embedder holds it

    std::shared_ptr<const EmbeddingModel> model;
    // The settings it was built from. After the build only doc_prefix,
    // query_prefix and embed_batch_size are read.
    EmbedderConfig config;
};

// Loads the model files named by `config` (the companion files always come
// from the folder of onnx_path) and creates the ONNX Runtime session.
// A model loaded before from the same paths is reused when each of the five
// files is still the same regular file (device, inode, size, modification
// and change time) and its content was last modified more than two seconds
// before it was read; otherwise the files are read and the model loaded afresh, with the
// same errors as ever. The results are the same either way.
Result<Embedder> create_embedder(EmbedderConfig config);

// query_prefix immediately followed by the question; errors read
// "Embedding failed: {}" or "No embeddings returned".
Result<Embedding> embed_query(const Embedder& embedder, std::string_view text);

// doc_prefix immediately followed by each content, in batches of
// embed_batch_size, one vector per content in order. Errors: "Invalid batch
// size: 0" for an embed_batch_size of 0, otherwise the first failure in batch
// order (e.g. "Embedding batch failed: {}").
Result<std::vector<Embedding>> embed_documents(const Embedder& embedder,
                                               const std::vector<std::string>& contents);

}  // namespace quorvel
