// JsonReader: a pull reader over one JSON text (RFC 8259) for record readers
// that need exact error texts and positions, which a document parser cannot
// give: the caller walks the values in text order and turns what it finds
// into its own records.
//
// Strict: only space, tab, line feed and carriage return count as white
// space (a byte order mark is not), strings must be valid UTF-8 with no raw
// control characters, surrogate escapes must pair up, numbers follow the JSON
// grammar, nesting is limited to 128 levels, and only white space may follow
// the value (finish()).
//
// Every failure is an Error whose message ends in " at line {} column {}"
// (1-based; the column counts characters). After a failure the reader must
// not be used further. One reader per thread; it only borrows the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/result.h"

namespace quorvel {

class JsonReader {
public:
    enum class Kind { Null, Boolean, Number, String, Array, Object };

    struct Number {
        enum class Type { Signed, Unsigned, Float };
        Type type = Type::Unsigned;
        std::int64_t signed_value = 0;     // Type::Signed: negative integers
        std::uint64_t unsigned_value = 0;  // Type::Unsigned: integers >= 0
        double float_value = 0.0;          // Type::Float: fractions, exponents, huge integers
    };

    static constexpr std::size_t kMaxDepth = 128;

    explicit JsonReader(std::string_view text);

    // Skips white space and tells which kind of value comes next. An end of
    // text or a character that cannot begin a value is an error.
    Result<Kind> peek();

    // Objects: begin_object, then next_key until it gives nothing; the caller
    // reads or skips each member's value between two next_key calls.
    Status begin_object();
    // The next member's key (its ':' consumed), or nothing once the closing
    // brace has been consumed.
    Result<std::optional<std::string>> next_key();

    // Arrays: begin_array, then next_element until it gives false; or stop
    // early and call end_array, which wants the closing bracket next.
    Status begin_array();
    Result<bool> next_element();
    Status end_array();

    Result<std::string> read_string();
    Result<bool> read_boolean();
    Status read_null();
    Result<Number> read_number();
    Status skip_value();

    // Reads the next value and describes it as reading errors do
    // ("string \"x\"", "integer `5`", "floating point `5.0`", "boolean `true`",
    // "null", "sequence", "map"). Containers are not read through.
    Result<std::string> describe_value();

    // Only white space may remain.
    Status finish();

    // Where the last token handled begins: the value found by peek, the key
    // given by next_key, or the closing brace or bracket just consumed.
    std::size_t token_offset() const { return token_; }

    // An Error with the message and the position of `offset` appended.
    Error error_at(std::size_t offset, std::string_view message) const;

    struct LineColumn {
        std::size_t line;
        std::size_t column;
    };
    LineColumn line_column(std::size_t offset) const;

private:
    struct Frame {
        bool is_object;
        bool first;
    };

    void skip_white_space();
    bool at_end() const { return pos_ >= text_.size(); }
    Status push(bool is_object);
    // Moves to the next member or element of the innermost container: true
    // when its closing `close` is consumed there, false when the next item
    // begins at the current position (after its separating comma).
    Result<bool> step_in_container(char close, std::string_view eof_message, std::string_view separator_message);
    Result<std::string> parse_string();
    Status parse_literal(std::string_view word);

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t token_ = 0;
    std::vector<Frame> stack_;
};

}  // namespace quorvel
