// File-name helpers of the conversation engine (internal): which characters
// a part of a file name must not hold.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quorvel/text_util.h"

namespace quorvel::engine {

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
        std::uint32_t cp = next_scalar(s, i);
        if (is_file_name_forbidden(cp)) {
            out += '_';
        } else {
            out.append(s.substr(start, i - start));
        }
    }
    return out;
}

}  // namespace quorvel::engine
