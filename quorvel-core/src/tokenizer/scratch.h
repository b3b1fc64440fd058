// Per-thread scratch buffers of the tokenizer's hot loops: words come by the
// million, so their buffers are kept from one word to the next, but what a
// very long text needed is given back afterwards.
#pragma once

#include <cstddef>
#include <vector>

namespace quorvel::tokenizer {

// Buffers larger than this many entries are released after use.
constexpr std::size_t kKeepScratch = 1 << 16;

// Releases the buffer on leaving the scope if it grew beyond kKeepScratch.
template <typename T>
class ScratchRelease {
public:
    explicit ScratchRelease(std::vector<T>& buffer) : buffer_(buffer) {}
    ~ScratchRelease() {
        if (buffer_.capacity() > kKeepScratch) std::vector<T>().swap(buffer_);
    }
    ScratchRelease(const ScratchRelease&) = delete;
    ScratchRelease& operator=(const ScratchRelease&) = delete;

private:
    std::vector<T>& buffer_;
};

}  // namespace quorvel::tokenizer
