#include "quorvel/text_util.h"

#include <charconv>
#include <cmath>
#include <cstdint>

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

bool is_valid_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size(), i = 0;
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
