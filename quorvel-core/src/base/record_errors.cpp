/*
 * Builds the texts of reading errors and the descriptions of offending values placed into them.
 * describe_string quotes a string and escapes quotes, backslashes and control characters,
 * including the two-byte C1 controls; the number and boolean helpers wrap the value in backticks.
 * describe_float writes floats either with every digit (through float_decimal_text and
 * plain_decimal) or in fmt's default form, and in both makes sure a whole number still shows ".0".
 * The error builders only format their arguments.
 */
#include "base/record_errors.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "quorvel/text_util.h"

namespace quorvel {

namespace {

// Appends one code point's worth of escaping for a control character.
void append_control_escape(std::string& out, std::uint32_t cp) {
    switch (cp) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case 0: out += "\\0"; break;
        default: out += fmt::format("\\u{{{:x}}}", cp); break;
    }
}

}  // namespace

// Example: the text a"b becomes string "a\"b". Non-ASCII bytes other than C1 controls are copied
// unchanged.
std::string describe_string(std::string_view text) {
    std::string out = "string \"";
    out.reserve(text.size() + 10);
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            append_control_escape(out, c);
        } else if (c == 0xc2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // C1 control characters (U+0080..U+009F) are two bytes in UTF-8.
            append_control_escape(out, static_cast<unsigned char>(text[i + 1]));
            // Skips the second byte of the C1 pair, which has just been escaped.
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

std::string describe_integer(std::int64_t value) { return fmt::format("integer `{}`", value); }

std::string describe_unsigned(std::uint64_t value) { return fmt::format("integer `{}`", value); }

std::string describe_float(double value, FloatForm form) {
    if (form == FloatForm::Positional) return fmt::format("floating point `{}`", float_decimal_text(value));
    std::string text = fmt::format("{}", value);
    // fmt writes 5.0 as "5", so ".0" is added; "1e+21", "inf" and "nan" each contain one of these
    // characters and are left as they are.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";  // 5.0 is shown as 5.0
    return fmt::format("floating point `{}`", text);
}

std::string describe_boolean(bool value) { return value ? "boolean `true`" : "boolean `false`"; }

// Example: 1e21 becomes "1000000000000000000000" from plain_decimal, then gets ".0". Infinities
// keep plain_decimal's "inf" and "-inf" with no ".0", and NaN is written here in lower case.
std::string float_decimal_text(double value) {
    if (std::isnan(value)) return "nan";
    std::string out = plain_decimal(value);
    if (std::isfinite(value) && out.find('.') == std::string::npos) out += ".0";
    return out;
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

std::string invalid_type(std::string_view unexpected, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", unexpected, expected);
}

std::string invalid_value(std::string_view unexpected, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", unexpected, expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", length, expected);
}

}  // namespace quorvel
