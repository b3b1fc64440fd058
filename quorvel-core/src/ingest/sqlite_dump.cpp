#include "ingest/sqlite_dump.h"

#include <sys/stat.h>

#include <optional>

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include "ingest/readers.h"
#include "ingest/chunker.h"
#include "quorvel/text_util.h"

namespace quorvel::ingest {

namespace {

// Next scalar value of valid UTF-8 text at `pos`; advances `pos`.
char32_t next_char(std::string_view s, std::size_t& pos) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = b(pos);
    if (b0 < 0x80) {
        pos += 1;
        return b0;
    }
    if (b0 < 0xE0) {
        char32_t c = ((b0 & 0x1F) << 6) | (b(pos + 1) & 0x3F);
        pos += 2;
        return c;
    }
    if (b0 < 0xF0) {
        char32_t c = ((b0 & 0x0F) << 12) | ((b(pos + 1) & 0x3F) << 6) | (b(pos + 2) & 0x3F);
        pos += 3;
        return c;
    }
    char32_t c = ((b0 & 0x07) << 18) | ((b(pos + 1) & 0x3F) << 12) | ((b(pos + 2) & 0x3F) << 6) |
                 (b(pos + 3) & 0x3F);
    pos += 4;
    return c;
}

// Full Unicode upper-case form of one character (one to three characters).
std::u32string full_upper(char32_t c) {
    if (c < 0x80) return std::u32string(1, c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    UChar in[2];
    int32_t in_len = 0;
    U16_APPEND_UNSAFE(in, in_len, c);
    UChar out[16];
    UErrorCode status = U_ZERO_ERROR;
    int32_t out_len = u_strToUpper(out, 16, in, in_len, "", &status);
    if (U_FAILURE(status)) return std::u32string(1, c);
    std::u32string result;
    for (int32_t i = 0; i < out_len;) {
        UChar32 u;
        U16_NEXT(out, i, out_len, u);
        result.push_back(static_cast<char32_t>(u));
    }
    return result;
}

// When the upper-case form of `t` begins with the ASCII `keyword`, the byte
// offset in `t` just after the characters that make up the keyword.
// Characters are upper-cased one by one, so a character whose upper-case form
// is longer than itself (ß, the ligature ﬀ) is measured in `t`'s own bytes.
std::optional<std::size_t> upper_prefix_end(std::string_view t, std::string_view keyword) {
    std::size_t matched = 0;
    std::size_t pos = 0;
    while (matched < keyword.size()) {
        if (pos >= t.size()) return std::nullopt;
        for (char32_t u : full_upper(next_char(t, pos))) {
            if (matched < keyword.size()) {
                if (u != static_cast<unsigned char>(keyword[matched])) return std::nullopt;
                ++matched;
            }
        }
    }
    return pos;
}

// Byte offset just after the first occurrence of the ASCII `word` in `t`,
// letters compared without regard to case (each character by its simple
// upper-case mapping).
std::optional<std::size_t> find_word_ignoring_case(std::string_view t, std::string_view word) {
    std::size_t start = 0;
    while (start < t.size()) {
        std::size_t pos = start;
        std::size_t k = 0;
        while (k < word.size() && pos < t.size()) {
            char32_t c = next_char(t, pos);
            if (static_cast<char32_t>(u_toupper(static_cast<UChar32>(c))) !=
                static_cast<unsigned char>(word[k])) {
                break;
            }
            ++k;
        }
        if (k == word.size()) return pos;
        next_char(t, start);
    }
    return std::nullopt;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    for (;;) {
        std::size_t hit = s.find(from, i);
        if (hit == std::string::npos) break;
        out.append(s, i, hit - i);
        out.append(to);
        i = hit + from.size();
    }
    out.append(s, i, std::string::npos);
    s = std::move(out);
}

// The first word after CREATE TABLE, without its quoting; "" when none.
std::string create_table_name(std::string_view rest) {
    // Leading White_Space only; the end of the word is found below.
    std::size_t pos = 0;
    while (pos < rest.size()) {
        std::size_t next = pos;
        if (!is_unicode_white_space(next_char(rest, next))) break;
        pos = next;
    }
    rest.remove_prefix(pos);
    std::size_t end = 0;
    while (end < rest.size()) {
        std::size_t next = end;
        char32_t c = next_char(rest, next);
        if (c == '(' || is_unicode_white_space(c)) break;
        end = next;
    }
    std::string_view name = rest.substr(0, end);
    while (!name.empty() && name.front() == '`') name.remove_prefix(1);
    while (!name.empty() && name.back() == '`') name.remove_suffix(1);
    while (!name.empty() && name.front() == '"') name.remove_prefix(1);
    while (!name.empty() && name.back() == '"') name.remove_suffix(1);
    return std::string(name);
}

void append_line_text(std::string_view line, std::string& out) {
    std::string_view t = trimmed(line);
    if (t.empty() || t.starts_with("--") || t.starts_with("/*")) return;

    if (std::optional<std::size_t> end = upper_prefix_end(t, "CREATE TABLE")) {
        std::string name = create_table_name(t.substr(*end));
        if (!name.empty()) {
            out += "## Table: ";
            out += name;
            out += '\n';
        }
        return;
    }
    if (!upper_prefix_end(t, "INSERT INTO")) return;

    std::optional<std::size_t> after = find_word_ignoring_case(t, "VALUES");
    if (!after) return;
    std::string_view values = t.substr(*after);
    std::size_t open = values.find('(');
    std::size_t close = values.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close <= open) return;
    std::string inner(values.substr(open + 1, close - open - 1));
    replace_all(inner, "NULL", "[NULL]");
    replace_all(inner, "\\'", "'");
    out += inner;
    out += '\n';
}

}  // namespace

std::string sql_dump_text(std::string_view dump) {
    std::string out;
    std::size_t start = 0;
    while (start < dump.size()) {
        std::size_t nl = dump.find('\n', start);
        std::size_t end = nl == std::string_view::npos ? dump.size() : nl;
        std::string_view line = dump.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        append_line_text(line, out);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

Result<std::vector<Chunk>> parse_sql_dump(const std::filesystem::path& path,
                                          std::uint64_t chunk_size, std::uint64_t chunk_overlap) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail("SQL dump file not found: {}", path_text(path));
    Result<std::string> bytes = read_whole_file(path, kFileTextBudget);
    if (!bytes) return fail("Failed to read SQL dump file: {}", bytes.error());
    if (!is_valid_utf8(*bytes)) {
        return fail("Failed to read SQL dump file: stream did not contain valid UTF-8");
    }
    // The text is at most half as long again as the dump ("[NULL]" for NULL).
    std::string text = sql_dump_text(*bytes);
    bytes.value().clear();
    bytes.value().shrink_to_fit();
    if (text.size() > kFileTextBudget) {
        return fail("Failed to read SQL dump file: {}", text_budget_exceeded("the dump's text"));
    }
    return make_chunks(chunk_text(trimmed(text), chunk_size, chunk_overlap), "sqlite_dump", path);
}

}  // namespace quorvel::ingest
