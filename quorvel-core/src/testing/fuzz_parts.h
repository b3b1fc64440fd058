// For fuzz targets whose reader takes several files at once: one input holds
// them all, separated by lines "=====" (seeds stay readable, and the
// separator is a dictionary word the fuzzer can add and remove). Header-only.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace quorvel::testing {

inline constexpr std::string_view kFuzzPartSeparator = "\n=====\n";

// At most `max_parts` parts; the last one keeps any further separators.
inline std::vector<std::string_view> split_fuzz_parts(std::string_view input, std::size_t max_parts) {
    std::vector<std::string_view> parts;
    while (parts.size() + 1 < max_parts) {
        std::size_t end = input.find(kFuzzPartSeparator);
        if (end == std::string_view::npos) break;
        parts.push_back(input.substr(0, end));
        input.remove_prefix(end + kFuzzPartSeparator.size());
    }
    parts.push_back(input);
    return parts;
}

}  // namespace quorvel::testing
