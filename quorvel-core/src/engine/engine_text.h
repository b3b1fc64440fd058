// Small UTF-8 helpers of the conversation engine (internal).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quorvel/text_util.h"

namespace quorvel::engine_text {

// Decodes the code point at `i` and advances `i`; an invalid sequence gives
// 0xFFFFFFFF.
inline std::uint32_t next_code_point(std::string_view s, std::size_t& i) { return next_scalar(s, i); }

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
