// Text helpers of the tokenizer: UTF-8 decoding, the character classes the
// tokenizer definitions rely on, grapheme clusters, and compiled Oniguruma
// regexes. Internal to the tokenizer; every function is
// pure or works on caller-owned state, so all of it is thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/result.h"
#include "quorvel/text_util.h"

namespace quorvel::tokenizer {

// Decodes the code point at s[i] and advances i. Unchecked, for the hot loops
// over text that to_valid_utf8 has already made valid UTF-8.
inline char32_t next_char(std::string_view s, std::size_t& i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        ++i;
        return c;
    }
    if (c < 0xE0) {
        char32_t r = ((c & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
        i += 2;
        return r;
    }
    if (c < 0xF0) {
        char32_t r = ((c & 0x0F) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6) |
                     (static_cast<unsigned char>(s[i + 2]) & 0x3F);
        i += 3;
        return r;
    }
    char32_t r = ((c & 0x07) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 12) |
                 ((static_cast<unsigned char>(s[i + 2]) & 0x3F) << 6) |
                 (static_cast<unsigned char>(s[i + 3]) & 0x3F);
    i += 4;
    return r;
}

inline std::size_t char_len(unsigned char lead) {
    return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// Returns s unchanged when it is valid UTF-8; otherwise every maximal invalid
// subpart becomes U+FFFD (the usual lossy decoding).
inline std::string to_valid_utf8(std::string_view s) {
    return is_valid_utf8(s) ? std::string(s) : utf8_lossy(s);
}

// Character classes at the Unicode versions the reference uses for each
// (unicode_classes.cpp, from the generated tables).
bool is_whitespace(char32_t c);      // White_Space
bool is_word_char(char32_t c);       // Alphabetic, marks, Nd, Pc, Join_Control (\w of the Whitespace pre-tokenizer)
bool is_other(char32_t c);           // general category Cc, Cf, Co, Cs (older tables)
bool is_mark_nonspacing(char32_t c); // general category Mn (older tables)
bool is_combining_mark(char32_t c);  // general category M* (the normalisation forms' tables)
bool is_punctuation(char32_t c);     // general category P* (older tables)
bool is_numeric(char32_t c);         // general category N*

// Splits s into extended grapheme clusters; returns their byte lengths.
void grapheme_lengths(std::string_view s, std::vector<std::size_t>& out);

// Unicode normalisation forms and full lower-casing of each character.
enum class NormalForm { NFC, NFD, NFKC, NFKD };
std::string normalize_form(std::string_view s, NormalForm form);
std::string lowercase(std::string_view s);

// The set a regex property name (\p{...}) stands for in the reference's
// regex engine, or null for a name the tables do not hold.
namespace ucd {
struct RangeSet;
}
const ucd::RangeSet* regex_property(std::string_view name);

// One compiled Oniguruma regex (UTF-8). Searching is const and may run on
// several threads at once.
class Regex {
public:
    static Result<std::shared_ptr<Regex>> compile(std::string_view pattern);
    ~Regex();
    // Every non-overlapping match as byte ranges [start, end), in order.
    // An empty match right after the previous match is skipped.
    void find_all(std::string_view text, std::vector<std::pair<std::size_t, std::size_t>>& out) const;

private:
    Regex() = default;
    void* reg_ = nullptr;
};

}  // namespace quorvel::tokenizer
