#include "quorvel/text_util.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace quorvel {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one scalar value at p (n > 0 bytes left). Sets `len` to the bytes
// consumed; for an ill-formed sequence returns kInvalid and `len` is the
// length of its maximal subpart (at least 1).
constexpr char32_t kInvalid = kInvalidScalar;

char32_t decode_one(const unsigned char* p, std::size_t n, std::size_t& len) {
    unsigned char b0 = p[0];
    if (b0 < 0x80) {
        len = 1;
        return b0;
    }
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        len = 1;
        return kInvalid;
    }
    std::size_t i = 1;
    for (; i <= need; ++i) {
        if (i >= n) {
            len = i;
            return kInvalid;
        }
        unsigned char b = p[i];
        if (b < lo || b > hi) {
            len = i;
            return kInvalid;
        }
        lo = 0x80;
        hi = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
    }
    len = i;
    return cp;
}

// Decodes the scalar value that ends just before p + n (n > 0), for trimming
// from the end. Returns kInvalid when the bytes there are not one valid
// sequence; `len` is then 1.
char32_t decode_last(const unsigned char* p, std::size_t n, std::size_t& len) {
    std::size_t start = n - 1;
    std::size_t back = 0;
    while (start > 0 && back < 3 && (p[start] & 0xC0) == 0x80) {
        --start;
        ++back;
    }
    std::size_t got = 0;
    char32_t c = decode_one(p + start, n - start, got);
    if (c == kInvalid || start + got != n) {
        len = 1;
        return kInvalid;
    }
    len = got;
    return c;
}

}  // namespace

bool is_unicode_white_space(char32_t c) {
    if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    if (c < 0x85) return false;
    switch (c) {
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

char32_t next_scalar(std::string_view text, std::size_t& i) {
    std::size_t len = 0;
    char32_t c = decode_one(reinterpret_cast<const unsigned char*>(text.data()) + i, text.size() - i, len);
    i += len;
    return c;
}

std::string_view trimmed(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t begin = 0, end = text.size();
    while (begin < end) {
        std::size_t len = 0;
        char32_t c = decode_one(p + begin, end - begin, len);
        if (c == kInvalid || !is_unicode_white_space(c)) break;
        begin += len;
    }
    while (end > begin) {
        std::size_t len = 0;
        char32_t c = decode_last(p + begin, end - begin, len);
        if (c == kInvalid || !is_unicode_white_space(c)) break;
        end -= len;
    }
    return text.substr(begin, end - begin);
}

namespace {

// The byte-at-a-time check, for short texts and processors without AVX2.
bool is_valid_utf8_scalar(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        // Runs of ASCII are the common case: skip them eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t w;
            __builtin_memcpy(&w, p + i, 8);
            if (w & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        // Two- and three-byte sequences whose second byte may be any
        // continuation byte (most of Japanese text) are checked in place;
        // E0, ED and four-byte leads take the full decoder.
        const unsigned char b0 = p[i];
        if (b0 >= 0xC2 && b0 <= 0xDF && i + 1 < n && (p[i + 1] & 0xC0) == 0x80) {
            i += 2;
            continue;
        }
        if (((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) && i + 2 < n && (p[i + 1] & 0xC0) == 0x80 &&
            (p[i + 2] & 0xC0) == 0x80) {
            i += 3;
            continue;
        }
        std::size_t len = 0;
        if (decode_one(p + i, n - i, len) == kInvalid) return false;
        i += len;
    }
    return true;
}

#if defined(__x86_64__) && defined(__GNUC__)

// 32 bytes at a time, by the lookup method of Keiser and Lemire ("Validating
// UTF-8 in less than one instruction per byte", 2021): each byte and the high
// and low nibbles of the byte before it index three tables of error classes,
// and a byte is wrong where all three agree on a class; whether the third and
// fourth byte of a sequence are continuation bytes is checked from the bytes
// two and three places back. The stored texts of an index are mostly Japanese,
// which the byte-at-a-time check takes one sequence per branch.
constexpr unsigned char kTooShort = 1 << 0;    // lead byte, then no continuation
constexpr unsigned char kTooLong = 1 << 1;     // ASCII, then a continuation
constexpr unsigned char kOverlong3 = 1 << 2;   // E0 80..9F
constexpr unsigned char kTooLarge = 1 << 3;    // F4 90..BF, F5..FF 90..BF
constexpr unsigned char kSurrogate = 1 << 4;   // ED A0..BF
constexpr unsigned char kOverlong2 = 1 << 5;   // C0, C1 then a continuation
constexpr unsigned char kTooLarge1000 = 1 << 6;  // F5..FF 80..8F
constexpr unsigned char kOverlong4 = 1 << 6;   // F0 80..8F
constexpr unsigned char kTwoConts = 1 << 7;    // continuation, then a continuation
constexpr unsigned char kCarry = kTooShort | kTooLong | kTwoConts;

#define QUORVEL_TABLE16(a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p)                                   \
    _mm256_setr_epi8(static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d), \
                     static_cast<char>(e), static_cast<char>(f), static_cast<char>(g), static_cast<char>(h), \
                     static_cast<char>(i), static_cast<char>(j), static_cast<char>(k), static_cast<char>(l), \
                     static_cast<char>(m), static_cast<char>(n), static_cast<char>(o), static_cast<char>(p), \
                     static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d), \
                     static_cast<char>(e), static_cast<char>(f), static_cast<char>(g), static_cast<char>(h), \
                     static_cast<char>(i), static_cast<char>(j), static_cast<char>(k), static_cast<char>(l), \
                     static_cast<char>(m), static_cast<char>(n), static_cast<char>(o), static_cast<char>(p))

struct Utf8State {
    __m256i error;
    __m256i previous;    // the block before
    __m256i incomplete;  // where the block before ended inside a sequence
};

__attribute__((target("avx2"))) inline __m256i high_nibbles(__m256i v) {
    return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F));
}

__attribute__((target("avx2"))) inline void check_block(Utf8State& st, __m256i input) {
    if (_mm256_movemask_epi8(input) == 0) {
        // All ASCII: only a sequence cut short by it can be wrong.
        st.error = _mm256_or_si256(st.error, st.incomplete);
        st.incomplete = _mm256_setzero_si256();
        st.previous = input;
        return;
    }
    // The input shifted by 1, 2 and 3 bytes, with the end of the block before.
    const __m256i carried = _mm256_permute2x128_si256(st.previous, input, 0x21);
    const __m256i prev1 = _mm256_alignr_epi8(input, carried, 15);
    const __m256i prev2 = _mm256_alignr_epi8(input, carried, 14);
    const __m256i prev3 = _mm256_alignr_epi8(input, carried, 13);

    const __m256i byte_1_high = _mm256_shuffle_epi8(
        QUORVEL_TABLE16(kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
                        kTwoConts, kTwoConts, kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort,
                        kTooShort | kOverlong3 | kSurrogate, kTooShort | kTooLarge | kTooLarge1000 | kOverlong4),
        high_nibbles(prev1));
    const __m256i byte_1_low = _mm256_shuffle_epi8(
        QUORVEL_TABLE16(kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry,
                        kCarry | kTooLarge, kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
                        kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
                        kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
                        kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
                        kCarry | kTooLarge | kTooLarge1000 | kSurrogate, kCarry | kTooLarge | kTooLarge1000,
                        kCarry | kTooLarge | kTooLarge1000),
        _mm256_and_si256(prev1, _mm256_set1_epi8(0x0F)));
    const __m256i byte_2_high = _mm256_shuffle_epi8(
        QUORVEL_TABLE16(kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
                        kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,
                        kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,
                        kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
                        kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge, kTooShort, kTooShort,
                        kTooShort, kTooShort),
        high_nibbles(input));
    const __m256i special = _mm256_and_si256(_mm256_and_si256(byte_1_high, byte_1_low), byte_2_high);

    // Bytes two places after an E0..FF lead or three after an F0..FF lead
    // must be continuations: exactly there, two continuations in a row are right.
    const __m256i third = _mm256_subs_epu8(prev2, _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
    const __m256i fourth = _mm256_subs_epu8(prev3, _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
    const __m256i must_continue =
        _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
    st.error = _mm256_or_si256(st.error, _mm256_xor_si256(must_continue, special));

    // A lead byte among the last three that needs more bytes than are left.
    const __m256i last_allowed = _mm256_setr_epi8(
        -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
        -1, -1, static_cast<char>(0xF0 - 1), static_cast<char>(0xE0 - 1), static_cast<char>(0xC0 - 1));
    st.incomplete = _mm256_subs_epu8(input, last_allowed);
    st.previous = input;
}

#undef QUORVEL_TABLE16

__attribute__((target("avx2"))) bool is_valid_utf8_avx2(const unsigned char* p, std::size_t n) {
    Utf8State st{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        check_block(st, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
    }
    if (i < n) {
        // The rest, followed by zeros: ASCII, which keeps a valid text valid
        // and a text that ends inside a sequence invalid.
        alignas(32) unsigned char tail[32] = {};
        std::memcpy(tail, p + i, n - i);
        check_block(st, _mm256_load_si256(reinterpret_cast<const __m256i*>(tail)));
    }
    st.error = _mm256_or_si256(st.error, st.incomplete);
    return _mm256_testz_si256(st.error, st.error) != 0;
}

bool host_has_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

#endif

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool avx2 = host_has_avx2();
    if (avx2 && bytes.size() >= 32) return is_valid_utf8_avx2(p, bytes.size());
#endif
    return is_valid_utf8_scalar(p, bytes.size());
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size(), i = 0;
    while (i < n) {
        std::size_t len = 0;
        char32_t c = decode_one(p + i, n - i, len);
        if (c == kInvalid) {
            append_utf8(out, kReplacement);
        } else {
            out.append(bytes.data() + i, len);
        }
        i += len;
    }
    return out;
}

std::string path_text(const std::filesystem::path& path) {
    const std::string& native = path.native();
    if (is_valid_utf8(native)) return native;
    return utf8_lossy(native);
}

std::string plain_decimal(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    if (value == 0) return std::signbit(value) ? "-0" : "0";
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
    // sci is "-d.ddde+XX": collect the digits and the exponent.
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    std::string_view exp_text = sci.substr(e + 1);
    if (exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    // The value is 0.digits times 10^(exponent + 1).
    const long point = static_cast<long>(exponent) + 1;
    const long count = static_cast<long>(digits.size());
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= count) {
        out += digits;
        out.append(static_cast<std::size_t>(point - count), '0');
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

}  // namespace quorvel
