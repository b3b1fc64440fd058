/*
 * Builds the position reports of configuration errors from the TOML text. Line lookup, byte
 * offsets and caret widths all count columns in characters by skipping UTF-8 continuation bytes,
 * so carets stay aligned under multibyte text.
 */
#include "config/toml_report.h"

#include <fmt/format.h>

namespace quorvel::config {

namespace {

// Counts every byte that is not a UTF-8 continuation byte (0x80 to 0xBF), so "日本", which is six
// bytes, counts as 2.
std::size_t character_count(std::string_view s) {
    std::size_t n = 0;
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x80 || c >= 0xc0) ++n;
    }
    return n;
}

}  // namespace

std::string_view toml_line_text(std::string_view text, std::size_t line) {
    std::size_t start = 0;
    for (std::size_t l = 1; l < line; ++l) {
        std::size_t nl = text.find('\n', start);
        // The text has fewer lines than asked for, so the line is past the end and the result is
        // empty.
        if (nl == std::string_view::npos) return {};
        start = nl + 1;
    }
    std::size_t end = text.find('\n', start);
    std::string_view content = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Drops the carriage return of a CRLF line break so it does not appear in the report.
    if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
    return content;
}

std::size_t toml_offset_of(std::string_view text, std::size_t line, std::size_t column) {
    std::size_t pos = 0;
    for (std::size_t l = 1; l < line; ++l) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) return text.size();
        pos = nl + 1;
    }
    // Advance column - 1 characters.
    for (std::size_t c = 1; c < column && pos < text.size(); ++c) {
        ++pos;
        while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xc0) == 0x80) ++pos;
    }
    return pos;
}

std::string render_toml_report(std::string_view text, const std::optional<TomlSpan>& span,
                               const std::vector<std::string>& keys, std::string_view message) {
    std::string out;
    // A zero line or column means no position is known, so the report falls back to the message
    // and the key path.
    if (span && span->begin_line > 0 && span->begin_column > 0) {
        std::size_t line = span->begin_line;
        std::size_t column0 = span->begin_column - 1;
        std::string_view content = toml_line_text(text, line);
        std::size_t carets;
        if (span->end_line == line && span->end_column > span->begin_column) {
            carets = span->end_column - span->begin_column;
        } else {
            std::size_t length = character_count(content);
            // A span that runs onto later lines, or is empty, is marked to the end of its first
            // line, counted in characters.
            carets = length > column0 ? length - column0 : 0;
        }
        if (carets == 0) carets = 1;
        std::string gutter(fmt::formatted_size("{}", line) + 1, ' ');
        out += fmt::format("TOML parse error at line {}, column {}\n", line, span->begin_column);
        out += gutter + "|\n";
        out += fmt::format("{} | {}\n", line, content);
        out += gutter + "|" + std::string(column0 + 1, ' ') + std::string(carets, '^') + "\n";
        out += message;
        out += '\n';
        return out;
    }
    out += message;
    out += '\n';
    if (!keys.empty()) {
        out += "in `";
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (i > 0) out += '.';
            out += keys[i];
        }
        out += "`\n";
    }
    return out;
}

}  // namespace quorvel::config
