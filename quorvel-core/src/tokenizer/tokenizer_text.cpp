// Text helpers of the tokenizer: the normalisation forms
// read from ICU, and grapheme clusters on the generated tables.
#include "tokenizer/tokenizer_text.h"

#include "quorvel/text_util.h"
#include "tokenizer/unicode_tables.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

namespace quorvel::tokenizer {

namespace {

// Its normalisation forms come from tables of Unicode 9.0, where later
// characters have no decomposition.
bool in_nf_tables(char32_t c) {
    // u_charAge gives the Unicode version that first assigned the character. Only the major number
    // is compared, so any 9.x counts as inside the tables.
    UVersionInfo v;
    u_charAge(static_cast<UChar32>(c), v);
    return v[0] <= 9;
}

}  // namespace

// Extended grapheme clusters: the boundary rules GB3 to GB13 on the
// generated tables.
void grapheme_lengths(std::string_view s, std::vector<std::size_t>& out) {
    // out receives the byte length of each cluster in order, and the lengths add up to s.size().
    // An empty string gives no lengths.
    out.clear();
    if (s.empty()) return;
    std::size_t i = 0;
    std::size_t start = 0;
    int prev = -1;
    bool prev_pict_zwj = false;  // ExtPict Extend* ZWJ just before
    bool in_pict = false;        // ExtPict Extend* so far
    int ri_count = 0;            // regional indicators in a row
    int conjunct = 0;            // 1: Consonant [Extend Linker]*; 2: with a Linker among them
    while (i < s.size()) {
        std::size_t at = i;
        char32_t c = next_char(s, i);
        // Printable ASCII is Other, with no flag.
        const std::uint8_t v = c < 0x7F && c >= 0x20 ? 0 : ucd::kGrapheme.at(c);
        const int gcb = v & ucd::kGraphemeBreakMask;
        const bool pict = (v & ucd::kPictographic) != 0;
        bool join = false;
        if (prev >= 0) {
            // The rules are checked in precedence order, and the first match decides. CR LF joins
            // before the rule that breaks around any control.
            if (prev == ucd::kGbCR && gcb == ucd::kGbLF) join = true;
            else if (prev == ucd::kGbControl || prev == ucd::kGbCR || prev == ucd::kGbLF) join = false;
            else if (gcb == ucd::kGbControl || gcb == ucd::kGbCR || gcb == ucd::kGbLF) join = false;
            else if (prev == ucd::kGbL && (gcb == ucd::kGbL || gcb == ucd::kGbV || gcb == ucd::kGbLV || gcb == ucd::kGbLVT)) join = true;
            else if ((prev == ucd::kGbLV || prev == ucd::kGbV) && (gcb == ucd::kGbV || gcb == ucd::kGbT)) join = true;
            else if ((prev == ucd::kGbLVT || prev == ucd::kGbT) && gcb == ucd::kGbT) join = true;
            else if (gcb == ucd::kGbExtend || gcb == ucd::kGbZWJ || gcb == ucd::kGbSpacingMark) join = true;
            else if (prev == ucd::kGbPrepend) join = true;
            else if (conjunct == 2 && (v & ucd::kConjunctConsonant) != 0) join = true;
            else if (prev_pict_zwj && pict) join = true;
            else if (prev == ucd::kGbRegionalIndicator && gcb == ucd::kGbRegionalIndicator && ri_count % 2 == 1) join = true;
        }
        // A break closes the cluster at the current byte offset. The first character never closes
        // one.
        if (prev >= 0 && !join) {
            out.push_back(at - start);
            start = at;
        }
        // State for GB9c, GB11 and GB12/13.
        if ((v & ucd::kConjunctConsonant) != 0) conjunct = 1;
        else if (conjunct != 0 && (v & ucd::kConjunctLinker) != 0) conjunct = 2;
        else if ((v & ucd::kConjunctExtend) == 0) conjunct = 0;
        // Tracks pictograph Extend* ZWJ, so that in a ZWJ family sequence each pictograph after a
        // ZWJ joins the previous one.
        if (pict) {
            in_pict = true;
            prev_pict_zwj = false;
        } else if (gcb == ucd::kGbExtend && in_pict) {
            prev_pict_zwj = false;
        } else if (gcb == ucd::kGbZWJ && in_pict) {
            prev_pict_zwj = true;
            in_pict = false;
        } else {
            in_pict = false;
            prev_pict_zwj = false;
        }
        // ri_count counts the regional indicators before the current one. For four in a row, the
        // 2nd and 4th join (odd count), while the 3rd breaks, giving two flags.
        ri_count = gcb == ucd::kGbRegionalIndicator ? ri_count + 1 : 0;
        prev = gcb;
    }
    // The final cluster is closed at the end of the string.
    out.push_back(s.size() - start);
}

namespace {

bool is_ascii(std::string_view s) {
    for (char ch : s) {
        if (static_cast<unsigned char>(ch) >= 0x80) return false;
    }
    return true;
}

// UTF-16 never needs more code units than UTF-8 has bytes, so s.size() is always room enough. A
// conversion error yields an empty string.
std::u16string to_utf16(std::string_view s) {
    std::u16string out(s.size(), u'\0');
    int32_t len = 0;
    UErrorCode err = U_ZERO_ERROR;
    u_strFromUTF8(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &len, s.data(),
                  static_cast<int32_t>(s.size()), &err);
    out.resize(U_SUCCESS(err) ? static_cast<std::size_t>(len) : 0);
    return out;
}

std::string to_utf8(const UChar* s, int32_t n) {
    // Each UTF-16 unit becomes at most 3 UTF-8 bytes, and a surrogate pair's 4 bytes fit in its 2
    // × 3, so n * 3 is enough.
    std::string out(static_cast<std::size_t>(n) * 3, '\0');
    int32_t len = 0;
    UErrorCode err = U_ZERO_ERROR;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &len, s, n, &err);
    out.resize(U_SUCCESS(err) ? static_cast<std::size_t>(len) : 0);
    return out;
}

}  // namespace

namespace {

std::string normalize_run(std::string_view s, NormalForm form) {
    UErrorCode err = U_ZERO_ERROR;
    const UNormalizer2* n = nullptr;
    switch (form) {
        case NormalForm::NFC: n = unorm2_getNFCInstance(&err); break;
        case NormalForm::NFD: n = unorm2_getNFDInstance(&err); break;
        case NormalForm::NFKC: n = unorm2_getNFKCInstance(&err); break;
        case NormalForm::NFKD: n = unorm2_getNFKDInstance(&err); break;
    }
    // If ICU cannot supply the normaliser, the text is returned unchanged.
    if (U_FAILURE(err)) return std::string(s);
    std::u16string src = to_utf16(s);
    // The first guess allows four code units per input unit, plus slack.
    std::u16string dst(src.size() * 4 + 16, u'\0');
    for (;;) {
        err = U_ZERO_ERROR;
        int32_t len = unorm2_normalize(n, reinterpret_cast<const UChar*>(src.data()), static_cast<int32_t>(src.size()),
                                       reinterpret_cast<UChar*>(dst.data()), static_cast<int32_t>(dst.size()), &err);
        // On overflow, len holds the length that is needed. The buffer is regrown to len + 16 and
        // the call is retried.
        if (err == U_BUFFER_OVERFLOW_ERROR) {
            dst.assign(static_cast<std::size_t>(len) + 16, u'\0');
            continue;
        }
        if (U_FAILURE(err)) return std::string(s);
        return to_utf8(reinterpret_cast<const UChar*>(dst.data()), len);
    }
}

}  // namespace

// Characters newer than the reference's tables stay as they are and, having
// no decomposition and no combining class there, bound the runs around them.
std::string normalize_form(std::string_view s, NormalForm form) {
    // ASCII is unchanged by all four forms, so it is returned without touching ICU.
    if (is_ascii(s)) return std::string(s);
    std::string out;
    std::size_t run = 0, i = 0;
    while (i < s.size()) {
        std::size_t at = i;
        char32_t c = next_char(s, i);
        // A newer character closes the pending run: the run is normalised, the character's bytes
        // are copied as they are, and the next run starts after it. For example, "é", a newer
        // mark, "x" gives normalize("é"), the mark, normalize("x").
        if (c >= 0x80 && !in_nf_tables(c)) {
            out += normalize_run(s.substr(run, at - run), form);
            out.append(s.substr(at, i - at));
            run = i;
        }
    }
    // run stays 0 only when no newer character was found, so the whole string is normalised in one
    // piece.
    if (run == 0) return normalize_run(s, form);
    out += normalize_run(s.substr(run), form);
    return out;
}

}  // namespace quorvel::tokenizer
