// How many embedding runs of one embed_texts call may be in flight at once.
//
// A run's working memory grows with rows x length (the activations of every
// layer) and with rows x length x length (the attention scores of every head
// and their softmax): for a model of hidden size 384 and 12 heads, 128 texts
// of 100 tokens take about 0.3 GB, 128 texts of 512 tokens about 3.5 GB. A
// further run starts only while the estimates of all runs in flight stay
// within max_bytes; one run may always start, whatever its size (a batch is
// never split: with an int8 model the quantisation scales are taken over the
// whole batch, so splitting would change its vectors).
//
// Threads: all runs of one session share its intra-op pool (one thread per
// processor, the caller of each run working as well), so k runs in flight use
// about processors - 1 + k threads, not k times the pool. A few runs fill the
// pool's idle gaps (the serial parts between operators, the next batch's
// tokenising) without the twice-the-processors threads of running them all.
//
// The bounds decide only when a batch runs, never what it computes: the
// vectors are the same bit for bit under any bounds. embed_texts uses the
// defaults; tests and benchmarks pass others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/embedder.h"

namespace quorvel::embedder {

struct RunBounds {
    // Runs in flight at most.
    std::size_t max_runs = 3;
    // Estimated working memory of the runs in flight at most (see run_bytes):
    // three runs of 128 texts of up to 110 tokens, two of up to 148, with
    // room beside them for the model, the chunks of a large ingest and the
    // allocator's spare memory within 1.5 GB (measured with the memory
    // pattern off, see create_session: about 1 GB at the peak of an ingest).
    std::uint64_t max_bytes = std::uint64_t{1} << 30;
};

// The estimated working memory of one run over rows x length tokens, for a
// model of the size above: 16 KiB per token and 80 bytes per token pair.
inline std::uint64_t run_bytes(std::size_t rows, std::size_t length) {
    const std::uint64_t tokens = static_cast<std::uint64_t>(rows) * length;
    return tokens * (std::uint64_t{16} << 10) + tokens * length * 80;
}

// The one embedding computation: batches of `batch_size` texts (256 when not
// given), one vector per text in the order of the texts. A batch size of 0 is
// refused with an error. embed_query and embed_documents run through it.
Result<std::vector<Embedding>> embed_texts(const Embedder& embedder,
                                           const std::vector<std::string>& texts,
                                           std::optional<std::size_t> batch_size = std::nullopt);

// embed_texts with the given bounds.
Result<std::vector<Embedding>> embed_texts_bounded(const Embedder& embedder, const std::vector<std::string>& texts,
                                                   std::optional<std::size_t> batch_size, const RunBounds& bounds);

}  // namespace quorvel::embedder
