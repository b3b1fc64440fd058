// Small text helpers shared by every module that handles outside text.
//
// - trimmed: drops leading and trailing Unicode White_Space (the 25 code
//   points of that property: tab to carriage return, space, U+0085, U+00A0,
//   U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
// - path_text: a path as UTF-8 text for messages and stored fields. The path
//   keeps its form (relative stays relative, nothing is normalised); bytes
//   that are not valid UTF-8 show as U+FFFD.
// - utf8_lossy / is_valid_utf8: UTF-8 checking and repair; every maximal
//   ill-formed subsequence becomes one U+FFFD, as the WHATWG UTF-8 decoder does.
//
// Pure functions: any thread may call them. None of them fails.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvel {

bool is_unicode_white_space(char32_t c);

// The view without leading and trailing White_Space. Bytes that are not valid
// UTF-8 are never taken for white space.
std::string_view trimmed(std::string_view text);

bool is_valid_utf8(std::string_view bytes);
std::string utf8_lossy(std::string_view bytes);

std::string path_text(const std::filesystem::path& path);

// What next_scalar gives for an ill-formed sequence.
inline constexpr char32_t kInvalidScalar = 0xFFFFFFFF;

// Decodes the scalar value at byte `i` of `text` and moves `i` past it; an
// ill-formed sequence gives kInvalidScalar and moves `i` past its maximal
// subpart (at least one byte). `i` must be below text.size().
char32_t next_scalar(std::string_view text, std::size_t& i);

// Appends the UTF-8 form of one scalar value.
void append_utf8(std::string& out, char32_t c);

// The shortest decimal form that reads back as the same double, written
// without exponent and without a trailing ".0": 3, 2.5, 0.0000001, 1e21 as a
// 1 and 21 zeros, negative zero as "-0". Non-finite values: "inf", "-inf",
// "NaN".
std::string plain_decimal(double value);

}  // namespace quorvel
