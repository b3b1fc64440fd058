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

inline bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        if (next_code_point(s, i) == 0xFFFFFFFFu) return false;
    }
    return true;
}

// The 25 code points with the Unicode White_Space property.
inline bool is_white_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// General category Cc.
inline bool is_control(std::uint32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// `s` without leading and trailing White_Space characters.
inline std::string trim_white_space(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t i = begin;
        if (!is_white_space(next_code_point(s, i))) break;
        begin = i;
    }
    std::size_t end = begin;  // one past the last character that is not white space
    for (std::size_t i = begin; i < s.size();) {
        if (!is_white_space(next_code_point(s, i))) end = i;
    }
    return std::string(s.substr(begin, end - begin));
}

}  // namespace quorvel::engine_text
