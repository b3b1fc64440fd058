// Large buffers straight from the system: zero-filled, in whole 2 MiB units
// aligned to 2 MiB and marked so that the system may back them with huge
// pages, so that a buffer filled once takes one page fault per 2 MiB instead
// of one per 4 KiB (for a model of 470 MB, a few hundred milliseconds).
//
// Any thread. Failure: std::bad_alloc when the system has no memory to give.
#pragma once

#include <cstddef>
#include <utility>

namespace quorvel {

inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// `bytes` rounded up to whole 2 MiB units.
std::size_t huge_page_size(std::size_t bytes);

// huge_page_size(bytes) zero-filled bytes (bytes > 0). Throws std::bad_alloc.
void* map_huge_pages(std::size_t bytes);

// Gives back what map_huge_pages(bytes) returned, with the same `bytes`.
void unmap_huge_pages(void* pages, std::size_t bytes) noexcept;

// One such buffer, given back when it goes; moves only.
class HugePageBuffer {
public:
    HugePageBuffer() = default;
    explicit HugePageBuffer(std::size_t bytes) : data_(static_cast<char*>(map_huge_pages(bytes))), capacity_(bytes) {}
    HugePageBuffer(HugePageBuffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)) {}
    HugePageBuffer& operator=(HugePageBuffer&& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(capacity_, other.capacity_);
        return *this;
    }
    HugePageBuffer(const HugePageBuffer&) = delete;
    HugePageBuffer& operator=(const HugePageBuffer&) = delete;
    ~HugePageBuffer() {
        if (data_ != nullptr) unmap_huge_pages(data_, capacity_);
    }

    char* data() const { return data_; }
    // The bytes asked for (the mapping itself may be larger).
    std::size_t capacity() const { return capacity_; }

private:
    char* data_ = nullptr;
    std::size_t capacity_ = 0;
};

}  // namespace quorvel
