// The character classes and the lower-casing of the tokenizer, read from the
// generated tables, and the lookup of the regex engine's property names.
// ICU serves only to resolve a property's other names to the one the tables
// use (its data is older than the tables, but names do not change).
#include <algorithm>
#include <cctype>

#include <unicode/uchar.h>

#include "quorvel/text_util.h"
#include "tokenizer/tokenizer_text.h"
#include "tokenizer/unicode_tables.h"

namespace quorvel::tokenizer {

bool is_whitespace(char32_t c) {
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
    return ucd::kWhiteSpace.has(c);
}

bool is_word_char(char32_t c) {
    if (c < 0x80) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    }
    return ucd::kWordJoiners.has(c);
}

bool is_other(char32_t c) { return ucd::kControlOld.has(c); }
bool is_mark_nonspacing(char32_t c) { return c >= 0x80 && ucd::kNonspacingOld.has(c); }
bool is_combining_mark(char32_t c) { return c >= 0x80 && ucd::kMarkNf.has(c); }
bool is_punctuation(char32_t c) { return ucd::kPunctuationOld.has(c); }
bool is_numeric(char32_t c) { return ucd::kNumeric.has(c); }

// Each character is lower-cased on its own (full mapping, no context), as the
// reference does.
std::string lowercase(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t c = next_char(s, i);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
            continue;
        }
        if (!ucd::kChangesLower.has(c)) {
            append_utf8(out, c);
            continue;
        }
        const ucd::LowerEntry* end = ucd::kLower + ucd::kLowerCount;
        const ucd::LowerEntry* e =
            std::lower_bound(ucd::kLower, end, c, [](const ucd::LowerEntry& x, char32_t v) { return x.from < v; });
        for (char32_t t : e->to) {
            if (t) append_utf8(out, t);
        }
    }
    return out;
}

namespace {

// Property names match loosely, as in the regex engine: case, spaces,
// hyphens and underscores do not count.
std::string loose(std::string_view name) {
    std::string out;
    for (char ch : name) {
        if (ch == ' ' || ch == '-' || ch == '_') continue;
        out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    }
    return out;
}

const ucd::RangeSet* by_name(std::string_view name) {
    std::string key = loose(name);
    for (std::size_t k = 0; k < ucd::kRegexPropertyCount; ++k) {
        if (loose(ucd::kRegexProperties[k].name) == key) return &ucd::kRegexProperties[k];
    }
    return nullptr;
}

}  // namespace

const ucd::RangeSet* regex_property(std::string_view name) {
    if (const ucd::RangeSet* s = by_name(name)) return s;
    // Short and other names (Lu, Hani, WSpace, ...) by their long name.
    std::string n(name);
    const char* lng = nullptr;
    int32_t v = u_getPropertyValueEnum(UCHAR_GENERAL_CATEGORY_MASK, n.c_str());
    if (v != UCHAR_INVALID_CODE) {
        lng = u_getPropertyValueName(UCHAR_GENERAL_CATEGORY_MASK, v, U_LONG_PROPERTY_NAME);
    } else if ((v = u_getPropertyValueEnum(UCHAR_SCRIPT, n.c_str())) != UCHAR_INVALID_CODE) {
        lng = u_getPropertyValueName(UCHAR_SCRIPT, v, U_LONG_PROPERTY_NAME);
    } else {
        UProperty p = u_getPropertyEnum(n.c_str());
        if (p >= UCHAR_BINARY_START && p < UCHAR_BINARY_LIMIT) lng = u_getPropertyName(p, U_LONG_PROPERTY_NAME);
    }
    return lng ? by_name(lng) : nullptr;
}

}  // namespace quorvel::tokenizer
