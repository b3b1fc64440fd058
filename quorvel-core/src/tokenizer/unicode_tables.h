// The tokenizer's character tables, generated at build time from Unicode
// data of the versions its reference uses (see scripts/unicode/gen_tables.mjs
// for which class takes which version). Internal to the tokenizer; constant
// data only, so thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvel::tokenizer::ucd {

// A set of code points as a two-stage bit table (256 code points a block).
struct BitTable {
    const std::uint16_t* index;
    const std::uint64_t* bits;
    bool has(char32_t c) const {
        if (c >= 0x110000) return false;
        std::uint64_t w = bits[static_cast<std::size_t>(index[c >> 8]) * 4 + ((c >> 6) & 3)];
        return (w >> (c & 63)) & 1;
    }
};

extern const BitTable kWhiteSpace;     // White_Space
extern const BitTable kNumeric;        // general category N*
extern const BitTable kPunctuationOld; // general category P*, older tables
extern const BitTable kControlOld;     // Cc, Cf, Co, Cs, older tables
extern const BitTable kNonspacingOld;  // Mn, older tables
extern const BitTable kMarkNf;         // M*, tables of the normalisation forms
extern const BitTable kWordJoiners;    // Alphabetic, M*, Nd, Pc, Join_Control
extern const BitTable kChangesLower;   // characters with an entry in kLower

// A small value per code point as a two-stage table (256 code points a
// block).
struct ByteTable {
    const std::uint16_t* index;
    const std::uint8_t* values;
    std::uint8_t at(char32_t c) const {
        if (c >= 0x110000) return 0;
        return values[static_cast<std::size_t>(index[c >> 8]) * 256 + (c & 255)];
    }
};

// What kGrapheme holds for a code point: its Grapheme_Cluster_Break in the
// low four bits, and the flags below.
enum GraphemeBreak : std::uint8_t {
    kGbOther, kGbCR, kGbLF, kGbControl, kGbExtend, kGbZWJ, kGbRegionalIndicator,
    kGbPrepend, kGbSpacingMark, kGbL, kGbV, kGbT, kGbLV, kGbLVT,
};
constexpr std::uint8_t kGraphemeBreakMask = 15;
constexpr std::uint8_t kPictographic = 16;       // Extended_Pictographic
constexpr std::uint8_t kConjunctConsonant = 32;  // Indic_Conjunct_Break=Consonant
constexpr std::uint8_t kConjunctLinker = 64;     // Indic_Conjunct_Break=Linker
constexpr std::uint8_t kConjunctExtend = 128;    // Indic_Conjunct_Break=Extend
extern const ByteTable kGrapheme;

// Full lower-case mapping of one character (unused slots are 0).
struct LowerEntry {
    char32_t from;
    char32_t to[3];
};
extern const LowerEntry kLower[];  // sorted by `from`
extern const std::size_t kLowerCount;

// A named set of the regex engine as inclusive ranges lo0, hi0, lo1, hi1, ...
struct RangeSet {
    const char* name;
    const char32_t* ranges;
    std::size_t count;  // ranges, not values
};
extern const RangeSet kRegexProperties[];  // general categories, scripts, binary properties
extern const std::size_t kRegexPropertyCount;
extern const RangeSet kRegexWord;         // \w outside brackets
extern const RangeSet kRegexWordInClass;  // \w inside brackets
extern const RangeSet kRegexDigit;  // \d
extern const RangeSet kPosixPunct;  // [:punct:]

}  // namespace quorvel::tokenizer::ucd
