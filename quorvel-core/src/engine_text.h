// Small UTF-8 helpers of the conversation engine (internal).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::engine_text {

// Decodes the code point at `i` and advances `i`; an invalid byte gives
// 0xFFFFFFFF and advances by one.
inline std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
        ++i;
        return 0xFFFFFFFFu;
    }
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) {
            ++i;
            return 0xFFFFFFFFu;
        }
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFFFFFFu;
    }
    i += len;
    return cp;
}

// General category Cc.
inline bool is_control(std::uint32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// A character that a file name part must not hold (it becomes "_").
inline bool is_file_name_forbidden(std::uint32_t cp) {
    return cp == '"' || cp == '*' || cp == '/' || cp == ':' || cp == '<' || cp == '>' || cp == '?' || cp == '\\' ||
           cp == '|' || is_control(cp);
}

// `s` with every character a file name part must not hold replaced by "_".
inline std::string file_name_part(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t start = i;
        std::uint32_t cp = next_code_point(s, i);
        if (is_file_name_forbidden(cp)) {
            out += '_';
        } else {
            out.append(s.substr(start, i - start));
        }
    }
    return out;
}

}  // namespace quorvel::engine_text
