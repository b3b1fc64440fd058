/*
 * Implements a strict pull reader over a borrowed text: the caller drives it with peek, the
 * begin_/next_ calls and the read_ functions, each of which skips white space, checks the token at
 * pos_ and moves past it. A stack of frames records, for each open container, whether it is an
 * object and whether its first item is still to come; that decides whether a comma is required,
 * and push caps the depth at kMaxDepth. token_ keeps where the last value, key or closing bracket
 * began, so callers can aim their own errors there. Every failure goes through error_at, which
 * turns a byte offset into a 1-based line and character column.
 */
#include "base/json_reader.h"

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

#include "base/record_errors.h"
#include "quorvel/text_util.h"

namespace quorvel {

namespace {

// Shared end-of-text messages, so that every path hitting the end inside the same construct
// reports the same text.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofList = "EOF while parsing a list";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a non-hex character, which read_hex4 in parse_string checks with h < 0.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// strtod in the "C" locale whatever the process locale is (a GUI toolkit
// may have set a locale with a decimal comma).
double strtod_c(const char* s, char** end) {
    // Built once, on first use, and reused by every later call.
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return strtod_l(s, end, c_locale);
}

}  // namespace

JsonReader::JsonReader(std::string_view text) : text_(text) {}

JsonReader::LineColumn JsonReader::line_column(std::size_t offset) const {
    // Offsets past the end, such as the text size passed for an unterminated escape, are clamped
    // so the scan below stays inside the text.
    if (offset > text_.size()) offset = text_.size();
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    // Counts characters, not bytes: for "é" (C3 A9) followed by "x", the offset of "x" is 2 bytes
    // in, but only C3 is counted, so the column is 2.
    std::size_t column = 1;
    for (std::size_t i = line_start; i < offset; ++i) {
        unsigned char c = static_cast<unsigned char>(text_[i]);
        if (c < 0x80 || c >= 0xc0) ++column;  // continuation bytes belong to the previous character
    }
    return {line, column};
}

Error JsonReader::error_at(std::size_t offset, std::string_view message) const {
    LineColumn lc = line_column(offset);
    return fail("{} at line {} column {}", message, lc.line, lc.column);
}

// Only the four JSON white space bytes are skipped; a byte order mark or a Unicode space stops
// here and then fails as "expected value".
void JsonReader::skip_white_space() {
    while (pos_ < text_.size()) {
        char c = text_[pos_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
        ++pos_;
    }
}

Result<JsonReader::Kind> JsonReader::peek() {
    skip_white_space();
    // Set before the end check, so token_offset points at the failing position even when peek
    // returns an error.
    token_ = pos_;
    if (at_end()) return error_at(pos_, kEofValue);
    char c = text_[pos_];
    switch (c) {
        case '{': return Kind::Object;
        case '[': return Kind::Array;
        case '"': return Kind::String;
        // Only the first letter is checked here; parse_literal checks the whole word when the
        // value is read.
        case 't':
        case 'f': return Kind::Boolean;
        case 'n': return Kind::Null;
        default:
            if (c == '-' || is_digit(c)) return Kind::Number;
            return error_at(pos_, "expected value");
    }
}

Status JsonReader::push(bool is_object) {
    // Every nested array or object goes through here, so this limit also bounds the recursion in
    // skip_value.
    if (stack_.size() >= kMaxDepth) return error_at(pos_, "recursion limit exceeded");
    // first = true lets the first member or element come without a comma.
    stack_.push_back(Frame{is_object, true});
    // Consumes the `{` or `[` that peek found at pos_.
    ++pos_;
    return {};
}

Status JsonReader::begin_object() {
    auto kind = peek();
    QUORVEL_RETURN_IF_ERROR(kind);
    if (*kind != Kind::Object) return error_at(pos_, "expected `{`");
    return push(true);
}

Status JsonReader::begin_array() {
    auto kind = peek();
    QUORVEL_RETURN_IF_ERROR(kind);
    if (*kind != Kind::Array) return error_at(pos_, "expected `[`");
    return push(false);
}

Result<std::optional<std::string>> JsonReader::next_key() {
    assert(!stack_.empty() && stack_.back().is_object);
    // When this returns false, pos_ is on a non-white-space byte, so text_[pos_] below is in
    // range.
    Result<bool> closed = step_in_container('}', kEofObject, "expected `,` or `}`");
    QUORVEL_RETURN_IF_ERROR(closed);
    if (*closed) return std::optional<std::string>();
    // Taken only after the frame is known to still be on the stack; a closing brace would have
    // popped it.
    Frame& frame = stack_.back();
    if (text_[pos_] != '"') return error_at(pos_, "key must be a string");
    std::size_t key_start = pos_;
    auto key = parse_string();
    QUORVEL_RETURN_IF_ERROR(key);
    skip_white_space();
    if (at_end()) return error_at(pos_, kEofObject);
    if (text_[pos_] != ':') return error_at(pos_, "expected `:`");
    ++pos_;
    // From now on step_in_container demands a comma before the next key.
    frame.first = false;
    // peek is not called for keys, so token_ is set here to the key's opening quote.
    token_ = key_start;
    return std::optional<std::string>(std::move(*key));
}

Result<bool> JsonReader::next_element() {
    assert(!stack_.empty() && !stack_.back().is_object);
    Result<bool> closed = step_in_container(']', kEofList, "expected `,` or `]`");
    QUORVEL_RETURN_IF_ERROR(closed);
    if (*closed) return false;
    stack_.back().first = false;
    return true;
}

// Sequence for "[1,2]": the first call sees `1` with first still true and returns false; the next
// sees `,`, consumes it and returns false at `2`; the last sees `]`, pops the frame and returns
// true. For "[1,]" the comma is consumed and the `]` after it is reported as a trailing comma at
// its own offset.
Result<bool> JsonReader::step_in_container(char close, std::string_view eof_message,
                                           std::string_view separator_message) {
    skip_white_space();
    if (at_end()) return error_at(pos_, eof_message);
    if (text_[pos_] == close) {
        token_ = pos_;
        ++pos_;
        stack_.pop_back();
        return true;
    }
    // A comma right after the opening bracket is not caught here; it reaches peek as "expected
    // value".
    if (!stack_.back().first) {
        if (text_[pos_] != ',') return error_at(pos_, separator_message);
        ++pos_;
        skip_white_space();
        if (at_end()) return error_at(pos_, eof_message);
        if (text_[pos_] == close) return error_at(pos_, "trailing comma");
    }
    return false;
}

// Differs from next_element in that a further item is an error: for "[1,2,3]" read as two
// elements, the `,` before 3 is reported as trailing characters at the comma's offset, while
// "[1,2,]" is reported as a trailing comma.
Status JsonReader::end_array() {
    assert(!stack_.empty() && !stack_.back().is_object);
    skip_white_space();
    if (at_end()) return error_at(pos_, kEofList);
    char c = text_[pos_];
    if (c == ']') {
        token_ = pos_;
        ++pos_;
        stack_.pop_back();
        return {};
    }
    if (c == ',') {
        std::size_t comma = pos_;
        ++pos_;
        skip_white_space();
        if (!at_end() && text_[pos_] == ']') return error_at(pos_, "trailing comma");
        return error_at(comma, "trailing characters");
    }
    return error_at(pos_, "expected `,` or `]`");
}

// Precondition: pos_ is on the opening quote. The result holds the decoded bytes; on success pos_
// is just past the closing quote.
Result<std::string> JsonReader::parse_string() {
    // pos_ is at the opening quote.
    ++pos_;
    std::string out;
    while (true) {
        if (at_end()) return error_at(pos_, kEofString);
        unsigned char c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') {
            ++pos_;
            return out;
        }
        // Only bytes below 0x20 are refused; DEL (0x7F) passes through as an ordinary character.
        if (c < 0x20) return error_at(pos_, "control character (\\u0000-\\u001F) found while parsing a string");
        if (c >= 0x80) {
            // Overlong forms, surrogates and values past U+10FFFF are refused.
            std::size_t end = pos_;
            // next_scalar moves end past one whole sequence; the error is reported at its lead
            // byte.
            if (next_scalar(text_, end) == kInvalidScalar) return error_at(pos_, "invalid unicode code point");
            // Valid multi-byte sequences are copied exactly as written.
            out.append(text_.substr(pos_, end - pos_));
            pos_ = end;
            continue;
        }
        if (c != '\\') {
            out += static_cast<char>(c);
            ++pos_;
            continue;
        }
        // Kept so escape errors point at the backslash rather than at the letter after it.
        std::size_t escape_start = pos_;
        ++pos_;
        if (at_end()) return error_at(pos_, kEofString);
        char e = text_[pos_++];
        switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                auto read_hex4 = [&]() -> int {
                    if (pos_ + 4 > text_.size()) return -2;
                    int v = 0;
                    for (int k = 0; k < 4; ++k) {
                        int h = hex_value(text_[pos_ + static_cast<std::size_t>(k)]);
                        if (h < 0) return -1;
                        v = v * 16 + h;
                    }
                    pos_ += 4;
                    return v;
                };
                int unit = read_hex4();
                // Reported at the end of the text, where the string ran out.
                if (unit == -2) return error_at(text_.size(), kEofString);
                if (unit < 0) return error_at(escape_start, "invalid escape");
                std::uint32_t cp = static_cast<std::uint32_t>(unit);
                if (cp >= 0xdc00 && cp <= 0xdfff) {
                    return error_at(escape_start, "lone trailing surrogate in hex escape");
                }
                if (cp >= 0xd800 && cp <= 0xdbff) {
                    if (pos_ + 2 > text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
                        return error_at(escape_start, "lone leading surrogate in hex escape");
                    }
                    pos_ += 2;
                    int low = read_hex4();
                    if (low == -2) return error_at(text_.size(), kEofString);
                    // read_hex4 did not advance on failure, so pos_ - 2 is the backslash of the
                    // second escape.
                    if (low < 0) return error_at(pos_ - 2, "invalid escape");
                    if (low < 0xdc00 || low > 0xdfff) {
                        return error_at(escape_start, "lone leading surrogate in hex escape");
                    }
                    cp = 0x10000 + ((cp - 0xd800) << 10) + (static_cast<std::uint32_t>(low) - 0xdc00);
                }
                append_utf8(out, cp);
                break;
            }
            default:
                return error_at(escape_start, "invalid escape");
        }
    }
}

Result<std::string> JsonReader::read_string() {
    auto kind = peek();
    QUORVEL_RETURN_IF_ERROR(kind);
    if (*kind != Kind::String) return error_at(pos_, "expected a string");
    return parse_string();
}

// Precondition: peek has confirmed the first letter. What follows the word is left for the next
// call to judge, so "truex" fails later with a separator or trailing-characters error.
Status JsonReader::parse_literal(std::string_view word) {
    std::size_t start = pos_;
    for (char w : word) {
        if (at_end()) return error_at(pos_, kEofValue);
        // A mismatch anywhere in the word is reported at its first letter.
        if (text_[pos_] != w) return error_at(start, "expected value");
        ++pos_;
    }
    return {};
}

Result<bool> JsonReader::read_boolean() {
    auto kind = peek();
    QUORVEL_RETURN_IF_ERROR(kind);
    if (*kind != Kind::Boolean) return error_at(pos_, "expected a boolean");
    // peek only lets 't' or 'f' through, so the first letter selects the word to match.
    bool value = text_[pos_] == 't';
    QUORVEL_RETURN_IF_ERROR(parse_literal(value ? "true" : "false"));
    return value;
}

Status JsonReader::read_null() {
    auto kind = peek();
    QUORVEL_RETURN_IF_ERROR(kind);
    if (*kind != Kind::Null) return error_at(pos_, "expected null");
    return parse_literal("null");
}

Result<JsonReader::Number> JsonReader::read_number() {
    auto kind = peek();
    QUORVEL_RETURN_IF_ERROR(kind);
    if (*kind != Kind::Number) return error_at(pos_, "expected a number");
    // start stays at the sign, so the literal below and an out-of-range error both cover the whole
    // number.
    std::size_t start = pos_;
    bool negative = false;
    if (text_[pos_] == '-') {
        negative = true;
        ++pos_;
    }
    if (at_end()) return error_at(pos_, kEofValue);
    if (!is_digit(text_[pos_])) return error_at(pos_, "invalid number");
    // A leading zero must stand alone: "0" and "0.5" pass, "01" fails at the 1.
    if (text_[pos_] == '0') {
        ++pos_;
        if (!at_end() && is_digit(text_[pos_])) return error_at(pos_, "invalid number");
    } else {
        while (!at_end() && is_digit(text_[pos_])) ++pos_;
    }
    bool integral = true;
    if (!at_end() && text_[pos_] == '.') {
        integral = false;
        ++pos_;
        if (at_end()) return error_at(pos_, kEofValue);
        if (!is_digit(text_[pos_])) return error_at(pos_, "invalid number");
        while (!at_end() && is_digit(text_[pos_])) ++pos_;
    }
    if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        integral = false;
        ++pos_;
        if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (at_end()) return error_at(pos_, kEofValue);
        if (!is_digit(text_[pos_])) return error_at(pos_, "invalid number");
        while (!at_end() && is_digit(text_[pos_])) ++pos_;
    }
    // The grammar checks above leave pos_ just past the number; this view is exactly the validated
    // text.
    std::string_view literal = text_.substr(start, pos_ - start);
    Number number;
    if (integral) {
        const char* first = literal.data();
        const char* last = literal.data() + literal.size();
        // A negative integer goes to int64: "-0" becomes Signed 0, and "-9223372036854775809"
        // overflows, so it falls through to the double path.
        if (negative) {
            std::int64_t v = 0;
            auto r = std::from_chars(first, last, v);
            if (r.ec == std::errc() && r.ptr == last) {
                number.type = Number::Type::Signed;
                number.signed_value = v;
                return number;
            }
        } else {
            // Non-negative integers go to uint64, so 18446744073709551615 stays exact and
            // 18446744073709551616 is read as a float.
            std::uint64_t v = 0;
            auto r = std::from_chars(first, last, v);
            if (r.ec == std::errc() && r.ptr == last) {
                number.type = Number::Type::Unsigned;
                number.unsigned_value = v;
                return number;
            }
        }
        // Integers beyond 64 bits are read as floats.
    }
    // The copy ends with a NUL right after the validated literal, so strtod cannot run on into the
    // bytes that follow it in the text.
    std::string copy(literal);
    errno = 0;
    double v = strtod_c(copy.c_str(), nullptr);
    // Only overflow is an error (1e400 gives infinity); underflow such as 1e-400 also sets ERANGE
    // but yields a finite result and is accepted.
    if (errno == ERANGE && std::isinf(v)) return error_at(start, "number out of range");
    number.type = Number::Type::Float;
    number.float_value = v;
    return number;
}

// Consumes exactly one value, containers included, by recursing on each member or element; the
// first error is returned at once.
Status JsonReader::skip_value() {
    auto kind = peek();
    QUORVEL_RETURN_IF_ERROR(kind);
    switch (*kind) {
        case Kind::Null: return read_null();
        case Kind::Boolean: {
            auto b = read_boolean();
            QUORVEL_RETURN_IF_ERROR(b);
            return {};
        }
        case Kind::Number: {
            auto n = read_number();
            QUORVEL_RETURN_IF_ERROR(n);
            return {};
        }
        case Kind::String: {
            // peek has already left pos_ on the quote, which is parse_string's precondition.
            auto s = parse_string();
            QUORVEL_RETURN_IF_ERROR(s);
            return {};
        }
        case Kind::Array: {
            Status st = push(false);
            if (!st) return st;
            while (true) {
                auto more = next_element();
                QUORVEL_RETURN_IF_ERROR(more);
                if (!*more) return {};
                // Each level of recursion first passes through push, so a nesting deeper than
                // kMaxDepth fails there instead of growing the call stack further.
                Status inner = skip_value();  // depth is bounded by kMaxDepth
                if (!inner) return inner;
            }
        }
        case Kind::Object: {
            Status st = push(true);
            if (!st) return st;
            while (true) {
                auto key = next_key();
                QUORVEL_RETURN_IF_ERROR(key);
                // next_key has consumed the closing brace and popped the frame.
                if (!*key) return {};
                Status inner = skip_value();
                if (!inner) return inner;
            }
        }
    }
    return {};
}

// Scalars are consumed; for an array or object only the description is returned and pos_ stays on
// the opening bracket, so the caller can still skip_value it.
Result<std::string> JsonReader::describe_value() {
    auto kind = peek();
    QUORVEL_RETURN_IF_ERROR(kind);
    switch (*kind) {
        case Kind::Null: {
            QUORVEL_RETURN_IF_ERROR(read_null());
            return std::string(kDescribeNull);
        }
        case Kind::Boolean: {
            auto b = read_boolean();
            QUORVEL_RETURN_IF_ERROR(b);
            return describe_boolean(*b);
        }
        case Kind::Number: {
            auto n = read_number();
            QUORVEL_RETURN_IF_ERROR(n);
            switch (n->type) {
                case Number::Type::Signed: return describe_integer(n->signed_value);
                case Number::Type::Unsigned: return describe_unsigned(n->unsigned_value);
                // Floats use describe_float's default, positional form.
                case Number::Type::Float: return describe_float(n->float_value);
            }
            return std::string();
        }
        case Kind::String: {
            auto s = parse_string();
            QUORVEL_RETURN_IF_ERROR(s);
            return describe_string(*s);
        }
        case Kind::Array: return std::string(kDescribeSequence);
        case Kind::Object: return std::string(kDescribeMap);
    }
    return std::string();
}

// Called after the top-level value; anything but white space after it is an error at its first
// byte.
Status JsonReader::finish() {
    skip_white_space();
    if (!at_end()) return error_at(pos_, "trailing characters");
    return {};
}

}  // namespace quorvel
