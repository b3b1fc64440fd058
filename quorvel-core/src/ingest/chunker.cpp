#include "ingest/chunker.h"

#include "quorvel/text_util.h"

namespace quorvel::ingest {

namespace {

bool is_lead(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

// Offset is uint32_t for texts under 4 GiB (four bytes per scalar value),
// std::size_t otherwise.
template <typename Offset>
std::vector<std::string> cut_windows(std::string_view text, std::uint64_t chunk_size,
                                     std::uint64_t chunk_overlap) {
    // Byte offset of every scalar value, plus the end: a window boundary is
    // then found by index, and each window is one copy of its bytes.
    std::size_t count = 0;
    for (char c : text) count += is_lead(c);
    const std::uint64_t n = count;
    if (n <= chunk_size || chunk_size == 0) return {std::string(text)};

    std::vector<Offset> offsets;
    offsets.reserve(count + 1);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_lead(text[i])) offsets.push_back(static_cast<Offset>(i));
    }
    offsets.push_back(static_cast<Offset>(text.size()));

    const std::uint64_t step =
        chunk_overlap < chunk_size ? chunk_size - chunk_overlap : chunk_size;

    std::vector<std::string> windows;
    windows.reserve(1 + (n - chunk_size + step - 1) / step);
    std::uint64_t start = 0;
    for (;;) {
        const bool last = chunk_size >= n - start;
        const std::uint64_t end = last ? n : start + chunk_size;
        windows.emplace_back(text.substr(offsets[start], offsets[end] - offsets[start]));
        if (last) break;
        start += step;
    }
    return windows;
}

}  // namespace

std::vector<std::string> chunk_text(std::string_view text, std::uint64_t chunk_size,
                                    std::uint64_t chunk_overlap) {
    if (text.empty()) return {};
    std::string repaired;
    if (!is_valid_utf8(text)) {
        repaired = utf8_lossy(text);
        text = repaired;
    }
    if (text.size() < 0xFFFFFFFFu) return cut_windows<std::uint32_t>(text, chunk_size, chunk_overlap);
    return cut_windows<std::size_t>(text, chunk_size, chunk_overlap);
}

}  // namespace quorvel::ingest
