// The position report of configuration errors (internal to the loader).
//
// Pure text work; callable from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::config {

// A region of the TOML text: 1-based lines, 1-based columns counted in
// characters, end exclusive.
struct TomlSpan {
    std::size_t begin_line = 0;
    std::size_t begin_column = 0;
    std::size_t end_line = 0;
    std::size_t end_column = 0;
};

// With a span:
//   TOML parse error at line {L}, column {C}
//   {blanks}|
//   {L} | {the line}
//   {blanks}|{column blanks}^^^
//   {message}
// one caret per character of the span on its first line (at least one).
// Without: the message, then "in `a.b`" when keys were given. Every line
// ends with a line feed.
std::string render_toml_report(std::string_view text, const std::optional<TomlSpan>& span,
                               const std::vector<std::string>& keys, std::string_view message);

// The text of line `line` (1-based) without its line break; empty past the end.
std::string_view toml_line_text(std::string_view text, std::size_t line);

// The byte offset of a (line, column) position; the end of the text when past it.
std::size_t toml_offset_of(std::string_view text, std::size_t line, std::size_t column);

}  // namespace quorvel::config
