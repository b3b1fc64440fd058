// The reading-error texts shared by the configuration reader (config.toml)
// and the conversation reader (history files), and the descriptions of the
// offending values that fill them.
//
// Pure functions of their arguments; callable from any thread. They only
// build texts: the readers add positions and wrap them in their own errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel {

// Descriptions of an offending value (the first placeholder of
// "invalid type: {}, expected {}" and "invalid value: {}, expected {}").
std::string describe_string(std::string_view text);  // string "a\"b"
std::string describe_integer(std::int64_t value);    // integer `5`
std::string describe_unsigned(std::uint64_t value);  // integer `18446744073709551615`
// How a float is written in its description: the record readers write every
// digit positionally (1e21 as 1000000000000000000000.0); the chat client's
// reply checks write the shortest of positional and exponent form (1e+21),
// ".0" appended when neither a point nor an exponent shows.
enum class FloatForm { Positional, Shortest };
std::string describe_float(double value, FloatForm form = FloatForm::Positional);  // floating point `5.0`
std::string describe_boolean(bool value);            // boolean `true`
inline constexpr std::string_view kDescribeNull = "null";
inline constexpr std::string_view kDescribeSequence = "sequence";
inline constexpr std::string_view kDescribeMap = "map";

// A 64-bit float in its shortest round-trip digits, written positionally
// (no exponent) with ".0" appended when it has no fractional part; "inf",
// "-inf" and "nan" for the non-finite values.
std::string float_decimal_text(double value);

// The five reading-error texts.
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string invalid_type(std::string_view unexpected, std::string_view expected);
std::string invalid_value(std::string_view unexpected, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);

}  // namespace quorvel
