// What the embedder's tests and the benchmarks reach beneath the contract in
// quorvel/embedder.h: the model cache emptied, and which inputs a loaded
// model takes. Same thread rule as that header.
#pragma once

#include "quorvel/embedder.h"

namespace quorvel {

// Forgets every cached model (embedders holding one keep it). For tests and
// benchmarks that compare a cold build with a cached one.
void clear_model_cache();

// Whether the loaded model declares an input named "token_type_ids".
bool embedder_uses_token_type_ids(const Embedder& embedder);

}  // namespace quorvel
