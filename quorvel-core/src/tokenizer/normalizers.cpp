// Normalizers: BertNormalizer, Precompiled (SentencePiece's character map),
// Replace, the four Unicode forms, Lowercase, StripAccents, Strip, Nmt,
// Prepend, ByteLevel and Sequence, each as the reference applies it, and
// the parser that builds them from a definition.
#include "tokenizer/normalizers.h"

#include <cstdint>
#include <vector>

#include "quorvel/text_util.h"
#include "tokenizer/scratch.h"

namespace quorvel::tokenizer {

namespace {

// Walks s one code point at a time and appends map(c) only for code points that keep(c) accepts;
// keep sees the original code point, not the mapped one.
template <typename Keep, typename Map>
std::string filter_map(std::string_view s, Keep keep, Map map) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t c = next_char(s, i);
        if (keep(c)) append_utf8(out, map(c));
    }
    return out;
}

bool bert_is_whitespace(char32_t c) { return c == '\t' || c == '\n' || c == '\r' || is_whitespace(c); }
// Tab, newline and carriage return are kept out of the control set so that the clean_text filter
// keeps them and the whitespace map later turns them into spaces.
bool bert_is_control(char32_t c) {
    if (c == '\t' || c == '\n' || c == '\r') return false;
    return is_other(c);
}
// True for code points inside any of these inclusive ranges; BertNormalizer surrounds each such
// character with spaces.
bool is_chinese_char(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
           (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}
// Removes nonspacing marks; BertNormalizer calls it only after NFD, so an accented letter is first
// split into its base letter and a separate mark.
std::string strip_nonspacing(std::string_view s) {
    return filter_map(s, [](char32_t c) { return !is_mark_nonspacing(c); }, [](char32_t c) { return c; });
}

// The four steps run in a fixed order: clean, pad the ranged characters, strip accents, lowercase;
// each flag switches one step off.
struct BertNormalizer : Normalizer {
    bool clean_text = true, chinese = true, strip_accents = true, lower = true;
    void normalize(std::string& s) const override {
        // Drops NUL, U+FFFD and control characters, then maps every whitespace character (tab,
        // newline and CR included) to a plain space.
        if (clean_text) {
            s = filter_map(
                s, [](char32_t c) { return !(c == 0 || c == 0xFFFD || bert_is_control(c)); },
                [](char32_t c) { return bert_is_whitespace(c) ? U' ' : c; });
        }
        // Example: "a中b" becomes "a 中 b", since 中 lies in the first range; doubled spaces between
        // two such characters are kept as they are.
        if (chinese) {
            std::string out;
            out.reserve(s.size());
            std::size_t i = 0;
            while (i < s.size()) {
                char32_t c = next_char(s, i);
                if (is_chinese_char(c)) {
                    out.push_back(' ');
                    append_utf8(out, c);
                    out.push_back(' ');
                } else {
                    append_utf8(out, c);
                }
            }
            s = std::move(out);
        }
        // NFD must run first: "é" becomes "e" plus a combining accent, and only then can the
        // accent be dropped, leaving "e".
        if (strip_accents) s = strip_nonspacing(normalize_form(s, NormalForm::NFD));
        if (lower) s = lowercase(s);
    }
};

struct FormNormalizer : Normalizer {
    NormalForm form;
    explicit FormNormalizer(NormalForm f) : form(f) {}
    void normalize(std::string& s) const override { s = normalize_form(s, form); }
};

struct LowercaseNormalizer : Normalizer {
    void normalize(std::string& s) const override { s = lowercase(s); }
};

// Unlike BertNormalizer, this does not decompose first, so a precomposed letter keeps its accent
// unless an NFD step ran earlier in a Sequence.
struct StripAccentsNormalizer : Normalizer {
    void normalize(std::string& s) const override {
        s = filter_map(s, [](char32_t c) { return !is_combining_mark(c); }, [](char32_t c) { return c; });
    }
};

struct StripNormalizer : Normalizer {
    bool left = true, right = true;
    void normalize(std::string& s) const override {
        // b and e are byte offsets into s; the kept text is [b, e), and when s is all whitespace b
        // reaches e and the result is empty.
        std::size_t b = 0, e = s.size();
        if (left) {
            std::size_t i = 0;
            while (i < e) {
                std::size_t at = i;
                if (!is_whitespace(next_char(s, i))) {
                    b = at;
                    break;
                }
                b = i;
            }
        }
        if (right) {
            while (e > b) {
                std::size_t at = e - 1;
                while (at > b && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
                std::size_t i = at;
                if (!is_whitespace(next_char(s, i))) break;
                e = at;
            }
        }
        // Example: "  ab \n" with both sides on gives b = 2 and e = 4, so the result is "ab".
        s = s.substr(b, e - b);
    }
};

struct NmtNormalizer : Normalizer {
    void normalize(std::string& s) const override {
        // Code points in the keep test are dropped outright; of the survivors, those in the switch
        // list and the range U+200B..U+200F become a plain space.
        s = filter_map(
            s,
            [](char32_t c) {
                return !((c >= 0x01 && c <= 0x08) || c == 0x0B || (c >= 0x0E && c <= 0x1F) || c == 0x7F ||
                         c == 0x8F || c == 0x9F);
            },
            [](char32_t c) -> char32_t {
                switch (c) {
                    case 0x09: case 0x0A: case 0x0C: case 0x0D: case 0x1680: case 0x2028: case 0x2029:
                    case 0x2581: case 0xFEFF: case 0xFFFD:
                        return U' ';
                    default:
                        return (c >= 0x200B && c <= 0x200F) ? U' ' : c;
                }
            });
    }
};

struct PrependNormalizer : Normalizer {
    std::string prepend;
    void normalize(std::string& s) const override {
        // Empty text stays empty, so the prefix is never added to nothing.
        if (!s.empty()) s.insert(0, prepend);
    }
};

struct ReplaceNormalizer : Normalizer {
    std::string literal;  // used when regex is null
    std::shared_ptr<Regex> regex;
    std::string content;
    // found collects [start, end) byte ranges in order; the rebuild below relies on them being
    // sorted and not overlapping.
    void normalize(std::string& s) const override {
        std::vector<std::pair<std::size_t, std::size_t>> found;
        if (regex) {
            regex->find_all(s, found);
        } else if (!literal.empty()) {
            // Literal matches do not overlap and are found left to right: "aa" in "aaa" matches
            // only [0, 2), so the result is content followed by "a".
            std::size_t pos = 0;
            while ((pos = s.find(literal, pos)) != std::string::npos) {
                found.emplace_back(pos, pos + literal.size());
                pos += literal.size();
            }
        }
        if (found.empty()) return;
        std::string out;
        std::size_t prev = 0;
        // Copies the gap before each match, then the replacement, and moves prev past the match;
        // the tail after the last match is added after the loop.
        for (auto [a, b] : found) {
            out.append(s, prev, a - prev);
            out += content;
            prev = b;
        }
        out.append(s, prev, std::string::npos);
        s = std::move(out);
    }
};

// The byte-to-character table of byte-level models (every byte gets a
// printable character).
const std::vector<char32_t>& byte_chars() {
    // Built once on first use. Bytes marked direct map to the same code point, and every other
    // byte, in ascending order, takes the next code point from 256 upward.
    static const std::vector<char32_t> table = [] {
        std::vector<char32_t> t(256);
        std::vector<bool> direct(256, false);
        for (int b = '!'; b <= '~'; ++b) direct[b] = true;
        for (int b = 0xA1; b <= 0xAC; ++b) direct[b] = true;
        for (int b = 0xAE; b <= 0xFF; ++b) direct[b] = true;
        // Example: byte 0 is the first byte not marked direct, so it maps to 256, and byte 1 maps
        // to 257; '!' maps to itself.
        char32_t n = 0;
        for (int b = 0; b < 256; ++b) {
            if (direct[b]) t[b] = static_cast<char32_t>(b);
            else t[b] = 256 + n++;
        }
        return t;
    }();
    return table;
}

struct ByteLevelNormalizer : Normalizer {
    void normalize(std::string& s) const override { s = byte_level_encode(s); }
};

// The normaliser of SentencePiece models: a double-array trie over UTF-8
// byte strings whose values are offsets into a pool of NUL-terminated
// replacement texts.
struct PrecompiledNormalizer : Normalizer {
    // Trie units, read little-endian from the charsmap; empty when the definition has no charsmap,
    // and then transform always returns null.
    std::vector<std::uint32_t> array;
    // Replacement texts, each ending at a NUL; a unit's value is a byte offset into this string.
    std::string pool;

    // The value of the shortest key that is a prefix of `chunk`, if any.
    const char* transform(std::string_view chunk, std::size_t& out_len) const {
        // The base offset sits in bits 10 and up; when bit 9 is set the shift is (512 >> 6) = 8,
        // so the offset is (u >> 10) << 8, and otherwise it is just u >> 10.
        auto offset = [](std::uint32_t u) -> std::size_t { return (u >> 10) << ((u & (1u << 9)) >> 6); };
        // Keeps bit 31 along with the low byte, so a unit with bit 31 set never equals an input
        // byte and the lookup fails there.
        auto label = [](std::uint32_t u) -> std::uint32_t { return u & ((1u << 31) | 0xFF); };
        auto has_leaf = [](std::uint32_t u) { return ((u >> 8) & 1) == 1; };
        auto value = [](std::uint32_t u) -> std::size_t { return u & ((1u << 31) - 1); };
        if (array.empty()) return nullptr;
        // The root's offset gives the base; each step XORs in the input byte, checks that the
        // label matches, then XORs in that unit's offset to reach the child.
        std::size_t node = offset(array[0]);
        for (unsigned char c : chunk) {
            // A NUL byte ends the key, as in the C strings the trie keys are.
            if (c == 0) break;
            node ^= c;
            if (node >= array.size()) return nullptr;
            std::uint32_t unit = array[node];
            if (label(unit) != c) return nullptr;
            node ^= offset(unit);
            if (node >= array.size()) return nullptr;
            // The first node with a leaf ends the walk, so the shortest matching prefix wins; its
            // value is stored in the unit at the child position.
            if (has_leaf(unit)) {
                std::size_t v = value(array[node]);
                if (v >= pool.size()) return nullptr;
                // The replacement ends at the next NUL, or at the end of the pool if none follows.
                std::size_t end = pool.find('\0', v);
                if (end == std::string::npos) end = pool.size();
                out_len = end - v;
                return pool.data() + v;
            }
        }
        return nullptr;
    }

    // The reference works per grapheme cluster: a cluster shorter than six
    // bytes is looked up whole, anything else character by character.
    void normalize(std::string& s) const override {
        // thread_local so that concurrent const calls on different threads never share this
        // buffer; its entries are used as byte lengths of consecutive pieces of s.
        thread_local std::vector<std::size_t> lens;
        grapheme_lengths(s, lens);
        ScratchRelease release(lens);
        std::string out;
        out.reserve(s.size());
        std::size_t at = 0;
        for (std::size_t len : lens) {
            std::string_view g(s.data() + at, len);
            at += len;
            std::size_t n = 0;
            // Only a cluster of under six bytes is tried whole; if it matches, the
            // character-by-character pass is skipped.
            if (len < 6) {
                if (const char* r = transform(g, n)) {
                    out.append(r, n);
                    continue;
                }
            }
            // Each character, measured by its UTF-8 lead byte, is replaced when it matches on its
            // own and copied unchanged otherwise.
            std::size_t i = 0;
            while (i < g.size()) {
                std::size_t cl = char_len(static_cast<unsigned char>(g[i]));
                std::string_view ch = g.substr(i, cl);
                if (const char* r = transform(ch, n)) out.append(r, n);
                else out.append(ch);
                i += cl;
            }
        }
        s = std::move(out);
    }
};

struct SequenceNormalizer : Normalizer {
    std::vector<std::unique_ptr<Normalizer>> parts;
    void normalize(std::string& s) const override {
        // Parts run in definition order, each rewriting the output of the one before.
        for (auto& p : parts) p->normalize(s);
    }
};

// Accepts both the standard and the URL-safe alphabets; '=' and line breaks are skipped, and any
// other character fails the load.
std::string base64_decode(const std::string& in, const std::string& where) {
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+' || c == '-') return 62;
        if (c == '/' || c == '_') return 63;
        return -1;
    };
    std::string out;
    out.reserve(in.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        if (c == '=' || c == '\n' || c == '\r') continue;
        int v = val(c);
        if (v < 0) load_fail(fmt::format("{} is not valid base64", where));
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        // Once eight or more bits are pending, the top eight become one byte. Example: "TWE="
        // gives 18 bits, so two bytes "Ma" come out and the last two bits are dropped.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

}  // namespace

std::string byte_level_encode(std::string_view s) {
    const auto& t = byte_chars();
    std::string out;
    // Every table value is below 0x800, so each byte becomes at most two UTF-8 bytes and this
    // reserve is enough.
    out.reserve(s.size() * 2);
    for (unsigned char b : s) append_utf8(out, t[b]);
    return out;
}

std::unique_ptr<Normalizer> parse_normalizer(const json& j, const std::string& where, int depth) {
    // depth rises by one per nested Sequence, so deep definitions fail the load before they can
    // recurse without bound.
    if (depth > kMaxNesting) load_fail(fmt::format("{} is nested too deeply", where));
    std::string type = type_of(j, where);
    if (type == "BertNormalizer") {
        auto n = std::make_unique<BertNormalizer>();
        n->clean_text = get_bool_or(j, "clean_text", where, true);
        n->chinese = get_bool_or(j, "handle_chinese_chars", where, true);
        n->lower = get_bool_or(j, "lowercase", where, true);
        // When the definition leaves strip_accents unset, it follows the lowercase flag.
        n->strip_accents = get_bool_or(j, "strip_accents", where, n->lower);
        return n;
    }
    if (type == "NFC") return std::make_unique<FormNormalizer>(NormalForm::NFC);
    if (type == "NFD") return std::make_unique<FormNormalizer>(NormalForm::NFD);
    if (type == "NFKC") return std::make_unique<FormNormalizer>(NormalForm::NFKC);
    if (type == "NFKD") return std::make_unique<FormNormalizer>(NormalForm::NFKD);
    if (type == "Lowercase") return std::make_unique<LowercaseNormalizer>();
    if (type == "StripAccents") return std::make_unique<StripAccentsNormalizer>();
    if (type == "Nmt") return std::make_unique<NmtNormalizer>();
    if (type == "ByteLevel") return std::make_unique<ByteLevelNormalizer>();
    if (type == "Strip") {
        auto n = std::make_unique<StripNormalizer>();
        n->left = get_bool_or(j, "strip_left", where, true);
        n->right = get_bool_or(j, "strip_right", where, true);
        return n;
    }
    if (type == "Prepend") {
        auto n = std::make_unique<PrependNormalizer>();
        n->prepend = get_string(j, "prepend", where);
        return n;
    }
    if (type == "Replace") {
        auto n = std::make_unique<ReplaceNormalizer>();
        parse_pattern(j, where, n->literal, n->regex);
        n->content = get_string(j, "content", where);
        return n;
    }
    if (type == "Precompiled") {
        auto n = std::make_unique<PrecompiledNormalizer>();
        std::string bytes = base64_decode(get_string_or(j, "precompiled_charsmap", where, ""), where);
        if (!bytes.empty()) {
            // The header is a 4-byte little-endian size, in bytes, of the trie that follows; the
            // rest of the blob is the pool.
            if (bytes.size() < 4) load_fail(fmt::format("the charsmap of {} is truncated", where));
            std::uint32_t trie_size = static_cast<unsigned char>(bytes[0]) | (static_cast<unsigned char>(bytes[1]) << 8) |
                                      (static_cast<unsigned char>(bytes[2]) << 16) |
                                      (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[3])) << 24);
            // The size must be a non-zero multiple of 4 that fits after the header. Example:
            // header 08 00 00 00 gives two units from bytes 4..11, and the pool starts at byte 12.
            if (trie_size % 4 != 0 || trie_size > bytes.size() - 4 || trie_size == 0)
                load_fail(fmt::format("the charsmap of {} is malformed", where));
            n->array.resize(trie_size / 4);
            for (std::size_t k = 0; k < n->array.size(); ++k) {
                const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + 4 + k * 4);
                n->array[k] = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
            }
            n->pool = bytes.substr(4 + trie_size);
        }
        return n;
    }
    if (type == "Sequence") {
        auto n = std::make_unique<SequenceNormalizer>();
        // Each part is parsed one level deeper, with its own path for error messages.
        read_sequence(j, "normalizers", where, [&](const json& part, const std::string& part_where) {
            n->parts.push_back(parse_normalizer(part, part_where, depth + 1));
        });
        return n;
    }
    load_fail(fmt::format("unknown normalizer type \"{}\" ({})", type, where));
}

}  // namespace quorvel::tokenizer
