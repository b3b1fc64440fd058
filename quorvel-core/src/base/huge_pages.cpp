#include "base/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace quorvel {

std::size_t huge_page_size(std::size_t bytes) {
    return (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
}

void* map_huge_pages(std::size_t bytes) {
    const std::size_t size = huge_page_size(bytes);
    if (size == 0 || size > SIZE_MAX - kHugePageBytes) throw std::bad_alloc();
    // One unit more than needed is mapped and a 2 MiB-aligned stretch of it
    // kept: only aligned 2 MiB can become a huge page.
    void* mapped = ::mmap(nullptr, size + kHugePageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (start + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
    const std::uintptr_t end = start + size + kHugePageBytes;
    if (aligned > start) ::munmap(mapped, aligned - start);
    if (end > aligned + size) ::munmap(reinterpret_cast<void*>(aligned + size), end - aligned - size);
    ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

void unmap_huge_pages(void* pages, std::size_t bytes) noexcept { ::munmap(pages, huge_page_size(bytes)); }

}  // namespace quorvel
