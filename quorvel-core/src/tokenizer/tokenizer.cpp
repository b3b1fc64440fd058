// The tokenizer pipeline, in the reference's order for one text:
//   1. cut the raw text at added tokens that are matched before normalisation;
//   2. normalise each remaining piece, then cut it at the normalised added tokens;
//   3. pre-tokenise each remaining piece into words;
//   4. turn each word into ids with the vocabulary model;
//   5. truncate, add the post-processor's special tokens, pad the batch.
// Only ids, attention mask and type ids are produced, so no offsets are kept.
#include "quorvel/tokenizer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <queue>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "tokenizer/tokenizer_text.h"

namespace quorvel {

using nlohmann::json;
using tok::next_char;

namespace {

// Thrown only while loading, caught in load_tokenizer.
struct LoadError {
    std::string message;
};

[[noreturn]] void load_fail(std::string message) { throw LoadError{std::move(message)}; }

const json* member(const json& j, const char* key) {
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    return &*it;
}

std::string get_string(const json& j, const char* key, const std::string& where) {
    const json* m = member(j, key);
    if (!m || !m->is_string()) load_fail(fmt::format("\"{}\" of {} must be a string", key, where));
    return m->get<std::string>();
}

std::string get_string_or(const json& j, const char* key, const std::string& where, std::string fallback) {
    const json* m = member(j, key);
    if (!m) return fallback;
    if (!m->is_string()) load_fail(fmt::format("\"{}\" of {} must be a string", key, where));
    return m->get<std::string>();
}

bool get_bool_or(const json& j, const char* key, const std::string& where, bool fallback) {
    const json* m = member(j, key);
    if (!m) return fallback;
    if (!m->is_boolean()) load_fail(fmt::format("\"{}\" of {} must be true or false", key, where));
    return m->get<bool>();
}

std::int64_t get_uint_or(const json& j, const char* key, const std::string& where, std::int64_t fallback) {
    const json* m = member(j, key);
    if (!m) return fallback;
    if (!m->is_number_unsigned()) load_fail(fmt::format("\"{}\" of {} must be a non-negative integer", key, where));
    return static_cast<std::int64_t>(m->get<std::uint64_t>());
}

const json& get_array(const json& j, const char* key, const std::string& where) {
    const json* m = member(j, key);
    if (!m || !m->is_array()) load_fail(fmt::format("\"{}\" of {} must be a list", key, where));
    return *m;
}

std::string type_of(const json& j, const std::string& where) {
    if (!j.is_object()) load_fail(fmt::format("{} must be an object", where));
    return get_string(j, "type", where);
}

// ---------------------------------------------------------------------------
// Splitting by a pattern, with the reference's delimiter behaviours.

enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

Behavior parse_behavior(const std::string& s, const std::string& where) {
    if (s == "Removed") return Behavior::Removed;
    if (s == "Isolated") return Behavior::Isolated;
    if (s == "MergedWithPrevious") return Behavior::MergedWithPrevious;
    if (s == "MergedWithNext") return Behavior::MergedWithNext;
    if (s == "Contiguous") return Behavior::Contiguous;
    load_fail(fmt::format("unknown split behavior \"{}\" in {}", s, where));
}

struct Span {
    std::size_t start;
    std::size_t end;
    bool flag;  // is a match; after applying the behaviour: to be removed
};

// Matches of a per-character predicate: each matching character is a match.
template <typename Pred>
void char_matches(std::string_view s, Pred pred, std::vector<Span>& out) {
    out.clear();
    if (s.empty()) {
        out.push_back({0, 0, false});
        return;
    }
    std::size_t last = 0, i = 0;
    while (i < s.size()) {
        std::size_t at = i;
        char32_t c = next_char(s, i);
        if (pred(c)) {
            if (last < at) out.push_back({last, at, false});
            out.push_back({at, i, true});
            last = i;
        }
    }
    if (s.size() > last) out.push_back({last, s.size(), false});
}

void regex_matches(std::string_view s, const tok::Regex& re, std::vector<Span>& out) {
    out.clear();
    if (s.empty()) {
        out.push_back({0, 0, false});
        return;
    }
    std::vector<std::pair<std::size_t, std::size_t>> found;
    re.find_all(s, found);
    std::size_t prev = 0;
    for (auto [a, b] : found) {
        if (prev != a) out.push_back({prev, a, false});
        out.push_back({a, b, true});
        prev = b;
    }
    if (prev != s.size()) out.push_back({prev, s.size(), false});
}

void literal_matches(std::string_view s, const std::string& lit, std::vector<Span>& out) {
    out.clear();
    if (s.empty()) {
        out.push_back({0, 0, false});
        return;
    }
    std::size_t prev = 0;
    if (!lit.empty()) {
        std::size_t pos = 0;
        while ((pos = s.find(lit, pos)) != std::string_view::npos) {
            if (prev != pos) out.push_back({prev, pos, false});
            out.push_back({pos, pos + lit.size(), true});
            prev = pos = pos + lit.size();
        }
    }
    if (prev != s.size()) out.push_back({prev, s.size(), false});
}

// Turns matches into the pieces to keep, appended to `out` (empty ones dropped).
void apply_behavior(std::string_view s, std::vector<Span>& m, Behavior b, std::vector<std::string_view>& out) {
    std::vector<Span> splits;
    switch (b) {
        case Behavior::Isolated:
            for (auto& x : m) splits.push_back({x.start, x.end, false});
            break;
        case Behavior::Removed:
            splits = m;
            break;
        case Behavior::Contiguous: {
            bool prev = false;
            for (auto& x : m) {
                if (x.flag == prev && !splits.empty()) splits.back().end = x.end;
                else splits.push_back({x.start, x.end, false});
                prev = x.flag;
            }
            break;
        }
        case Behavior::MergedWithPrevious: {
            bool prev = false;
            for (auto& x : m) {
                if (x.flag && !prev && !splits.empty()) splits.back().end = x.end;
                else splits.push_back({x.start, x.end, false});
                prev = x.flag;
            }
            break;
        }
        case Behavior::MergedWithNext: {
            bool prev = false;
            for (auto it = m.rbegin(); it != m.rend(); ++it) {
                if (it->flag && !prev && !splits.empty()) splits.back().start = it->start;
                else splits.push_back({it->start, it->end, false});
                prev = it->flag;
            }
            std::reverse(splits.begin(), splits.end());
            break;
        }
    }
    for (auto& x : splits) {
        if (!x.flag && x.end > x.start) out.push_back(s.substr(x.start, x.end - x.start));
    }
}

// Per-thread scratch buffers larger than this many entries are released.
constexpr std::size_t kKeepScratch = 1 << 16;

// ---------------------------------------------------------------------------
// Normalizers

struct Normalizer {
    virtual ~Normalizer() = default;
    virtual void normalize(std::string& s) const = 0;
};

template <typename Keep, typename Map>
std::string filter_map(std::string_view s, Keep keep, Map map) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t c = next_char(s, i);
        if (keep(c)) tok::append_utf8(out, map(c));
    }
    return out;
}

bool bert_is_whitespace(char32_t c) { return c == '\t' || c == '\n' || c == '\r' || tok::is_whitespace(c); }
bool bert_is_control(char32_t c) {
    if (c == '\t' || c == '\n' || c == '\r') return false;
    return tok::is_other(c);
}
bool is_chinese_char(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
           (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}
std::string strip_nonspacing(std::string_view s) {
    return filter_map(s, [](char32_t c) { return !tok::is_mark_nonspacing(c); }, [](char32_t c) { return c; });
}

struct BertNormalizer : Normalizer {
    bool clean_text = true, chinese = true, strip_accents = true, lower = true;
    void normalize(std::string& s) const override {
        if (clean_text) {
            s = filter_map(
                s, [](char32_t c) { return !(c == 0 || c == 0xFFFD || bert_is_control(c)); },
                [](char32_t c) { return bert_is_whitespace(c) ? U' ' : c; });
        }
        if (chinese) {
            std::string out;
            out.reserve(s.size());
            std::size_t i = 0;
            while (i < s.size()) {
                char32_t c = next_char(s, i);
                if (is_chinese_char(c)) {
                    out.push_back(' ');
                    tok::append_utf8(out, c);
                    out.push_back(' ');
                } else {
                    tok::append_utf8(out, c);
                }
            }
            s = std::move(out);
        }
        if (strip_accents) s = strip_nonspacing(tok::normalize_form(s, tok::NormalForm::NFD));
        if (lower) s = tok::lowercase(s);
    }
};

struct FormNormalizer : Normalizer {
    tok::NormalForm form;
    explicit FormNormalizer(tok::NormalForm f) : form(f) {}
    void normalize(std::string& s) const override { s = tok::normalize_form(s, form); }
};

struct LowercaseNormalizer : Normalizer {
    void normalize(std::string& s) const override { s = tok::lowercase(s); }
};

struct StripAccentsNormalizer : Normalizer {
    void normalize(std::string& s) const override {
        s = filter_map(s, [](char32_t c) { return !tok::is_combining_mark(c); }, [](char32_t c) { return c; });
    }
};

struct StripNormalizer : Normalizer {
    bool left = true, right = true;
    void normalize(std::string& s) const override {
        std::size_t b = 0, e = s.size();
        if (left) {
            std::size_t i = 0;
            while (i < e) {
                std::size_t at = i;
                if (!tok::is_whitespace(next_char(s, i))) {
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
                if (!tok::is_whitespace(next_char(s, i))) break;
                e = at;
            }
        }
        s = s.substr(b, e - b);
    }
};

struct NmtNormalizer : Normalizer {
    void normalize(std::string& s) const override {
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
        if (!s.empty()) s.insert(0, prepend);
    }
};

struct ReplaceNormalizer : Normalizer {
    std::string literal;  // used when regex is null
    std::shared_ptr<tok::Regex> regex;
    std::string content;
    void normalize(std::string& s) const override {
        std::vector<std::pair<std::size_t, std::size_t>> found;
        if (regex) {
            regex->find_all(s, found);
        } else if (!literal.empty()) {
            std::size_t pos = 0;
            while ((pos = s.find(literal, pos)) != std::string::npos) {
                found.emplace_back(pos, pos + literal.size());
                pos += literal.size();
            }
        }
        if (found.empty()) return;
        std::string out;
        std::size_t prev = 0;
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
    static const std::vector<char32_t> table = [] {
        std::vector<char32_t> t(256);
        std::vector<bool> direct(256, false);
        for (int b = '!'; b <= '~'; ++b) direct[b] = true;
        for (int b = 0xA1; b <= 0xAC; ++b) direct[b] = true;
        for (int b = 0xAE; b <= 0xFF; ++b) direct[b] = true;
        char32_t n = 0;
        for (int b = 0; b < 256; ++b) {
            if (direct[b]) t[b] = static_cast<char32_t>(b);
            else t[b] = 256 + n++;
        }
        return t;
    }();
    return table;
}

std::string byte_level_encode(std::string_view s) {
    const auto& t = byte_chars();
    std::string out;
    out.reserve(s.size() * 2);
    for (unsigned char b : s) tok::append_utf8(out, t[b]);
    return out;
}

struct ByteLevelNormalizer : Normalizer {
    void normalize(std::string& s) const override { s = byte_level_encode(s); }
};

// The normaliser of SentencePiece models: a double-array trie over UTF-8
// byte strings whose values are offsets into a pool of NUL-terminated
// replacement texts.
struct PrecompiledNormalizer : Normalizer {
    std::vector<std::uint32_t> array;
    std::string pool;

    // The value of the shortest key that is a prefix of `chunk`, if any.
    const char* transform(std::string_view chunk, std::size_t& out_len) const {
        auto offset = [](std::uint32_t u) -> std::size_t { return (u >> 10) << ((u & (1u << 9)) >> 6); };
        auto label = [](std::uint32_t u) -> std::uint32_t { return u & ((1u << 31) | 0xFF); };
        auto has_leaf = [](std::uint32_t u) { return ((u >> 8) & 1) == 1; };
        auto value = [](std::uint32_t u) -> std::size_t { return u & ((1u << 31) - 1); };
        if (array.empty()) return nullptr;
        std::size_t node = offset(array[0]);
        for (unsigned char c : chunk) {
            if (c == 0) break;
            node ^= c;
            if (node >= array.size()) return nullptr;
            std::uint32_t unit = array[node];
            if (label(unit) != c) return nullptr;
            node ^= offset(unit);
            if (node >= array.size()) return nullptr;
            if (has_leaf(unit)) {
                std::size_t v = value(array[node]);
                if (v >= pool.size()) return nullptr;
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
        thread_local std::vector<std::size_t> lens;
        tok::grapheme_lengths(s, lens);
        struct Release {
            ~Release() {
                if (lens.capacity() > kKeepScratch) std::vector<std::size_t>().swap(lens);
            }
        } release;
        std::string out;
        out.reserve(s.size());
        std::size_t at = 0;
        for (std::size_t len : lens) {
            std::string_view g(s.data() + at, len);
            at += len;
            std::size_t n = 0;
            if (len < 6) {
                if (const char* r = transform(g, n)) {
                    out.append(r, n);
                    continue;
                }
            }
            std::size_t i = 0;
            while (i < g.size()) {
                std::size_t cl = tok::char_len(static_cast<unsigned char>(g[i]));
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
        for (auto& p : parts) p->normalize(s);
    }
};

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
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

std::shared_ptr<tok::Regex> compile_or_fail(const std::string& pattern, const std::string& where) {
    auto r = tok::Regex::compile(pattern);
    if (!r) load_fail(fmt::format("{}: {}", where, r.error()));
    return std::move(r).value();
}

// A pattern field: {"String": "..."} or {"Regex": "..."}.
void parse_pattern(const json& j, const std::string& where, std::string& literal, std::shared_ptr<tok::Regex>& regex) {
    const json* p = member(j, "pattern");
    if (!p || !p->is_object()) load_fail(fmt::format("\"pattern\" of {} must be an object", where));
    if (const json* s = member(*p, "String")) {
        if (!s->is_string()) load_fail(fmt::format("\"pattern\" of {} must hold a string", where));
        literal = s->get<std::string>();
    } else if (const json* r = member(*p, "Regex")) {
        if (!r->is_string()) load_fail(fmt::format("\"pattern\" of {} must hold a string", where));
        regex = compile_or_fail(r->get<std::string>(), where);
    } else {
        load_fail(fmt::format("\"pattern\" of {} must be String or Regex", where));
    }
}

// Sequences may nest, but not without end.
constexpr int kMaxNesting = 32;

std::unique_ptr<Normalizer> parse_normalizer(const json& j, const std::string& where, int depth = 0) {
    if (depth > kMaxNesting) load_fail(fmt::format("{} is nested too deeply", where));
    std::string type = type_of(j, where);
    if (type == "BertNormalizer") {
        auto n = std::make_unique<BertNormalizer>();
        n->clean_text = get_bool_or(j, "clean_text", where, true);
        n->chinese = get_bool_or(j, "handle_chinese_chars", where, true);
        n->lower = get_bool_or(j, "lowercase", where, true);
        n->strip_accents = get_bool_or(j, "strip_accents", where, n->lower);
        return n;
    }
    if (type == "NFC") return std::make_unique<FormNormalizer>(tok::NormalForm::NFC);
    if (type == "NFD") return std::make_unique<FormNormalizer>(tok::NormalForm::NFD);
    if (type == "NFKC") return std::make_unique<FormNormalizer>(tok::NormalForm::NFKC);
    if (type == "NFKD") return std::make_unique<FormNormalizer>(tok::NormalForm::NFKD);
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
            if (bytes.size() < 4) load_fail(fmt::format("the charsmap of {} is truncated", where));
            std::uint32_t trie_size = static_cast<unsigned char>(bytes[0]) | (static_cast<unsigned char>(bytes[1]) << 8) |
                                      (static_cast<unsigned char>(bytes[2]) << 16) |
                                      (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[3])) << 24);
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
        const json& list = get_array(j, "normalizers", where);
        for (std::size_t k = 0; k < list.size(); ++k) {
            n->parts.push_back(parse_normalizer(list[k], fmt::format("{}.normalizers[{}]", where, k), depth + 1));
        }
        return n;
    }
    load_fail(fmt::format("unknown normalizer type \"{}\" ({})", type, where));
}

// ---------------------------------------------------------------------------
// Pre-tokenizers

struct Word {
    std::string text;
    bool first;  // starts at the beginning of the original text
};

struct PreTokenizer {
    virtual ~PreTokenizer() = default;
    virtual void pre_tokenize(std::vector<Word>& words) const = 0;
};

// Runs `split` on every word and keeps the non-empty pieces.
template <typename SplitFn>
void split_words(std::vector<Word>& words, SplitFn split) {
    std::vector<Word> out;
    out.reserve(words.size() * 2);
    std::vector<std::string_view> pieces;
    for (auto& w : words) {
        pieces.clear();
        split(std::string_view(w.text), pieces);
        for (auto p : pieces) {
            if (p.empty()) continue;
            out.push_back({std::string(p), w.first && p.data() == w.text.data()});
        }
    }
    words = std::move(out);
}

bool is_bert_punc(char32_t c) {
    return (c < 0x80 && ((c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
                         (c >= 0x7B && c <= 0x7E))) ||
           tok::is_punctuation(c);
}

struct BertPreTokenizer : PreTokenizer {
    void pre_tokenize(std::vector<Word>& words) const override {
        std::vector<Span> m;
        split_words(words, [&](std::string_view s, std::vector<std::string_view>& out) {
            char_matches(s, tok::is_whitespace, m);
            apply_behavior(s, m, Behavior::Removed, out);
        });
        split_words(words, [&](std::string_view s, std::vector<std::string_view>& out) {
            char_matches(s, is_bert_punc, m);
            apply_behavior(s, m, Behavior::Isolated, out);
        });
    }
};

struct WhitespaceSplitPreTokenizer : PreTokenizer {
    void pre_tokenize(std::vector<Word>& words) const override {
        std::vector<Span> m;
        split_words(words, [&](std::string_view s, std::vector<std::string_view>& out) {
            char_matches(s, tok::is_whitespace, m);
            apply_behavior(s, m, Behavior::Removed, out);
        });
    }
};

struct PunctuationPreTokenizer : PreTokenizer {
    Behavior behavior = Behavior::Isolated;
    void pre_tokenize(std::vector<Word>& words) const override {
        std::vector<Span> m;
        split_words(words, [&](std::string_view s, std::vector<std::string_view>& out) {
            char_matches(s, is_bert_punc, m);
            apply_behavior(s, m, behavior, out);
        });
    }
};

struct CharDelimiterPreTokenizer : PreTokenizer {
    char32_t delimiter = U' ';
    void pre_tokenize(std::vector<Word>& words) const override {
        std::vector<Span> m;
        char32_t d = delimiter;
        split_words(words, [&](std::string_view s, std::vector<std::string_view>& out) {
            char_matches(s, [d](char32_t c) { return c == d; }, m);
            apply_behavior(s, m, Behavior::Removed, out);
        });
    }
};

struct DigitsPreTokenizer : PreTokenizer {
    bool individual = false;
    void pre_tokenize(std::vector<Word>& words) const override {
        std::vector<Span> m;
        auto is_digit = [](char32_t c) { return tok::is_numeric(c); };
        split_words(words, [&](std::string_view s, std::vector<std::string_view>& out) {
            char_matches(s, is_digit, m);
            apply_behavior(s, m, individual ? Behavior::Isolated : Behavior::Contiguous, out);
        });
    }
};

// Regex (or literal) split; also serves Whitespace (\w+|[^\w\s]+, inverted).
struct SplitPreTokenizer : PreTokenizer {
    std::string literal;
    std::shared_ptr<tok::Regex> regex;
    Behavior behavior = Behavior::Isolated;
    bool invert = false;
    void pre_tokenize(std::vector<Word>& words) const override {
        std::vector<Span> m;
        split_words(words, [&](std::string_view s, std::vector<std::string_view>& out) {
            if (regex) regex_matches(s, *regex, m);
            else literal_matches(s, literal, m);
            if (invert) {
                for (auto& x : m) x.flag = !x.flag;
            }
            apply_behavior(s, m, behavior, out);
        });
    }
};

enum class Prepend { Always, Never, First };

struct MetaspacePreTokenizer : PreTokenizer {
    std::string replacement = "\xE2\x96\x81";
    Prepend prepend = Prepend::Always;
    bool split = true;
    void pre_tokenize(std::vector<Word>& words) const override {
        for (auto& w : words) {
            std::string r;
            r.reserve(w.text.size() + 8);
            for (char c : w.text) {
                if (c == ' ') r += replacement;
                else r.push_back(c);
            }
            bool starts = r.compare(0, replacement.size(), replacement) == 0;
            if (!starts && (prepend == Prepend::Always || (prepend == Prepend::First && w.first))) {
                r.insert(0, replacement);
            }
            w.text = std::move(r);
        }
        if (!split) return;
        std::vector<Span> m;
        std::string rep = replacement;
        split_words(words, [&](std::string_view s, std::vector<std::string_view>& out) {
            literal_matches(s, rep, m);
            apply_behavior(s, m, Behavior::MergedWithNext, out);
        });
    }
};

struct ByteLevelPreTokenizer : PreTokenizer {
    bool add_prefix_space = true;
    bool use_regex = true;
    std::shared_ptr<tok::Regex> regex;
    void pre_tokenize(std::vector<Word>& words) const override {
        std::vector<Span> m;
        for (auto& w : words) {
            if (add_prefix_space && (w.text.empty() || w.text[0] != ' ')) w.text.insert(0, " ");
        }
        if (use_regex) {
            split_words(words, [&](std::string_view s, std::vector<std::string_view>& out) {
                regex_matches(s, *regex, m);
                apply_behavior(s, m, Behavior::Isolated, out);
            });
        }
        for (auto& w : words) w.text = byte_level_encode(w.text);
    }
};

struct SequencePreTokenizer : PreTokenizer {
    std::vector<std::unique_ptr<PreTokenizer>> parts;
    void pre_tokenize(std::vector<Word>& words) const override {
        for (auto& p : parts) p->pre_tokenize(words);
    }
};

const char* kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

std::unique_ptr<PreTokenizer> parse_pre_tokenizer(const json& j, const std::string& where, int depth = 0) {
    if (depth > kMaxNesting) load_fail(fmt::format("{} is nested too deeply", where));
    std::string type = type_of(j, where);
    if (type == "BertPreTokenizer") return std::make_unique<BertPreTokenizer>();
    if (type == "WhitespaceSplit") return std::make_unique<WhitespaceSplitPreTokenizer>();
    if (type == "Whitespace") {
        auto p = std::make_unique<SplitPreTokenizer>();
        // \w+|[^\w\s]+, with the joiners that the reference's regex engine
        // counts as word characters and the system's one does not.
        p->regex = compile_or_fail(R"([\w\x{200C}\x{200D}]+|[^\w\s\x{200C}\x{200D}]+)", where);
        p->behavior = Behavior::Removed;
        p->invert = true;
        return p;
    }
    if (type == "Punctuation") {
        auto p = std::make_unique<PunctuationPreTokenizer>();
        p->behavior = parse_behavior(get_string_or(j, "behavior", where, "Isolated"), where);
        return p;
    }
    if (type == "CharDelimiterSplit") {
        auto p = std::make_unique<CharDelimiterPreTokenizer>();
        std::string d = get_string(j, "delimiter", where);
        std::size_t i = 0;
        if (d.empty() || tok::char_len(static_cast<unsigned char>(d[0])) != d.size())
            load_fail(fmt::format("\"delimiter\" of {} must be one character", where));
        p->delimiter = next_char(d, i);
        return p;
    }
    if (type == "Digits") {
        auto p = std::make_unique<DigitsPreTokenizer>();
        p->individual = get_bool_or(j, "individual_digits", where, false);
        return p;
    }
    if (type == "Split") {
        auto p = std::make_unique<SplitPreTokenizer>();
        parse_pattern(j, where, p->literal, p->regex);
        p->behavior = parse_behavior(get_string(j, "behavior", where), where);
        p->invert = get_bool_or(j, "invert", where, false);
        return p;
    }
    if (type == "Metaspace") {
        auto p = std::make_unique<MetaspacePreTokenizer>();
        p->replacement = get_string(j, "replacement", where);
        std::string scheme = get_string_or(j, "prepend_scheme", where, "always");
        if (scheme == "always") p->prepend = Prepend::Always;
        else if (scheme == "never") p->prepend = Prepend::Never;
        else if (scheme == "first") p->prepend = Prepend::First;
        else load_fail(fmt::format("unknown prepend_scheme \"{}\" in {}", scheme, where));
        // The older form: add_prefix_space false means never prepend (the
        // reference also insists on an explicit "never" beside it; a file
        // of the older form has no prepend_scheme at all, so it is read as
        // it was meant).
        const json* aps = member(j, "add_prefix_space");
        if (aps && !aps->is_boolean()) load_fail(fmt::format("\"add_prefix_space\" of {} must be true or false", where));
        if (aps && !aps->get<bool>()) {
            if (member(j, "prepend_scheme") && p->prepend != Prepend::Never)
                load_fail(fmt::format("add_prefix_space false contradicts prepend_scheme \"{}\" in {}", scheme, where));
            p->prepend = Prepend::Never;
        }
        p->split = get_bool_or(j, "split", where, true);
        return p;
    }
    if (type == "ByteLevel") {
        auto p = std::make_unique<ByteLevelPreTokenizer>();
        p->add_prefix_space = get_bool_or(j, "add_prefix_space", where, true);
        p->use_regex = get_bool_or(j, "use_regex", where, true);
        p->regex = compile_or_fail(kByteLevelPattern, where);
        return p;
    }
    if (type == "Sequence") {
        auto p = std::make_unique<SequencePreTokenizer>();
        const json& list = get_array(j, "pretokenizers", where);
        for (std::size_t k = 0; k < list.size(); ++k) {
            p->parts.push_back(parse_pre_tokenizer(list[k], fmt::format("{}.pretokenizers[{}]", where, k), depth + 1));
        }
        return p;
    }
    load_fail(fmt::format("unknown pre_tokenizer type \"{}\" ({})", type, where));
}

// ---------------------------------------------------------------------------
// Reading the document. The vocabulary of the model is by far its largest
// part (a quarter of a million entries is common), so it is collected
// straight into plain lists while the rest becomes an ordinary JSON tree.

struct VocabData {
    enum class Kind { None, List, Object } kind = Kind::None;
    std::vector<std::string> pieces;  // List: [piece, score] entries
    std::vector<double> scores;
    std::vector<std::pair<std::string, std::int64_t>> entries;  // Object: token -> id
    std::string error;                                            // the first malformed entry
};

class DocumentReader : public nlohmann::json_sax<json> {
public:
    json root;
    VocabData vocab;
    std::string error;

    bool null() override { return value(json(nullptr)); }
    bool boolean(bool v) override { return value(json(v)); }
    bool number_integer(number_integer_t v) override { return value(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return value(json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return value(json(v)); }
    bool string(string_t& v) override {
        if (vdepth_ > 0) {
            if (vocab.kind == VocabData::Kind::List && vdepth_ == 2 && fields_ == 0) {
                piece_ = std::move(v);
                fields_ = 1;
            } else {
                vocab_bad();
            }
            return true;
        }
        return value(json(std::move(v)));
    }
    bool binary(binary_t&) override { return value(json(nullptr)); }

    bool start_object(std::size_t) override {
        if (vdepth_ > 0) {
            ++vdepth_;
            vocab_bad();
            return true;
        }
        if (at_vocab()) return enter_vocab(VocabData::Kind::Object, json::object());
        stack_.push_back(insert(json::object()));
        return true;
    }
    bool key(string_t& k) override {
        if (vdepth_ > 0) {
            vkey_ = std::move(k);
            return true;
        }
        key_ = std::move(k);
        if (stack_.size() == 1) top_key_ = key_;
        return true;
    }
    bool end_object() override { return end(); }
    bool start_array(std::size_t) override {
        if (vdepth_ > 0) {
            ++vdepth_;
            if (vocab.kind == VocabData::Kind::List && vdepth_ == 2) {
                fields_ = 0;
                entry_bad_ = false;
            } else {
                vocab_bad();
            }
            return true;
        }
        if (at_vocab()) return enter_vocab(VocabData::Kind::List, json::array());
        stack_.push_back(insert(json::array()));
        return true;
    }
    bool end_array() override { return end(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        error = e.what();
        return false;
    }

private:
    std::vector<json*> stack_;
    std::string key_;      // the pending key of the object on top
    std::string top_key_;  // the key of the top-level member being read
    int vdepth_ = 0;       // nesting inside model.vocab (1: the vocabulary itself)
    std::size_t fields_ = 0;
    bool entry_bad_ = false;
    std::string piece_;
    std::string vkey_;

    bool at_vocab() const {
        return stack_.size() == 2 && top_key_ == "model" && stack_.back()->is_object() && key_ == "vocab";
    }

    bool enter_vocab(VocabData::Kind kind, json placeholder) {
        insert(std::move(placeholder));
        vocab = VocabData();
        vocab.kind = kind;
        vdepth_ = 1;
        return true;
    }

    void vocab_bad() {
        entry_bad_ = true;
        if (!vocab.error.empty()) return;
        if (vocab.kind == VocabData::Kind::List) {
            vocab.error = fmt::format("entry {} of the vocab of model must be [piece, score]", vocab.pieces.size());
        } else {
            vocab.error = fmt::format("the id of \"{}\" in model must be a non-negative integer", vkey_);
        }
    }

    bool end() {
        if (vdepth_ > 0) {
            if (vocab.kind == VocabData::Kind::List && vdepth_ == 2) {
                if (fields_ == 2 && !entry_bad_) {
                    vocab.pieces.push_back(std::move(piece_));
                    vocab.scores.push_back(score_);
                } else {
                    vocab_bad();
                }
            }
            --vdepth_;
            return true;
        }
        if (!stack_.empty()) stack_.pop_back();
        return true;
    }

    double score_ = 0;

    bool value(json v) {
        if (vdepth_ > 0) {
            if (vocab.kind == VocabData::Kind::List && vdepth_ == 2 && fields_ == 1 && v.is_number()) {
                score_ = v.get<double>();
                fields_ = 2;
            } else if (vocab.kind == VocabData::Kind::Object && vdepth_ == 1 && v.is_number_unsigned()) {
                vocab.entries.emplace_back(std::move(vkey_), static_cast<std::int64_t>(v.get<std::uint64_t>()));
            } else {
                vocab_bad();
            }
            return true;
        }
        insert(std::move(v));
        return true;
    }

    // Puts a value where the reader stands; returns where it went.
    json* insert(json v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        json* top = stack_.back();
        if (top->is_object()) {
            json& slot = (*top)[key_];
            slot = std::move(v);
            return &slot;
        }
        top->push_back(std::move(v));
        return &top->back();
    }
};

// ---------------------------------------------------------------------------
// Models

struct Model {
    virtual ~Model() = default;
    virtual Status tokenize(std::string_view word, std::vector<std::int64_t>& ids) const = 0;
    virtual std::int64_t token_to_id(const std::string& token) const = 0;  // -1 when absent
    virtual std::int64_t vocab_size() const = 0;
};

using Vocab = std::unordered_map<std::string, std::int64_t>;

Vocab parse_vocab_object(const json& j, const std::string& where, const VocabData& data) {
    const json* v = member(j, "vocab");
    if (!v || !v->is_object() || data.kind != VocabData::Kind::Object)
        load_fail(fmt::format("\"vocab\" of {} must be an object", where));
    if (!data.error.empty()) load_fail(data.error);
    Vocab vocab;
    vocab.reserve(data.entries.size());
    for (const auto& [token, id] : data.entries) vocab[token] = id;
    return vocab;
}

std::int64_t lookup(const Vocab& v, const std::string& s) {
    auto it = v.find(s);
    return it == v.end() ? -1 : it->second;
}

struct WordPieceModel : Model {
    Vocab vocab;
    std::string unk_token = "[UNK]";
    std::string prefix = "##";
    std::size_t max_chars = 100;
    std::size_t longest = 0;  // bytes of the longest vocabulary entry

    Status unk(std::vector<std::int64_t>& ids) const {
        std::int64_t id = lookup(vocab, unk_token);
        if (id < 0) return fail("the unknown token \"{}\" is not in the vocabulary", unk_token);
        ids.push_back(id);
        return ok_status();
    }

    Status tokenize(std::string_view word, std::vector<std::int64_t>& ids) const override {
        std::size_t chars = 0;
        for (unsigned char c : word) chars += (c & 0xC0) != 0x80;
        if (chars > max_chars) return unk(ids);
        std::size_t mark = ids.size();
        std::size_t start = 0;
        std::string sub;
        while (start < word.size()) {
            // Nothing longer than the longest entry can match, so the search
            // starts there (which also bounds the work on very long words).
            std::size_t end = word.size();
            if (end - start > longest) {
                end = start + longest;
                while (end > start && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80) --end;
            }
            std::int64_t found = -1;
            while (start < end) {
                sub.clear();
                if (start > 0) sub = prefix;
                sub.append(word.substr(start, end - start));
                found = lookup(vocab, sub);
                if (found >= 0) break;
                // Drop the last character.
                std::size_t k = end - 1;
                while (k > start && (static_cast<unsigned char>(word[k]) & 0xC0) == 0x80) --k;
                end = k;
            }
            if (found < 0) {
                ids.resize(mark);
                return unk(ids);
            }
            ids.push_back(found);
            start = end;
        }
        return ok_status();
    }
    std::int64_t token_to_id(const std::string& t) const override { return lookup(vocab, t); }
    std::int64_t vocab_size() const override { return static_cast<std::int64_t>(vocab.size()); }
};

struct WordLevelModel : Model {
    Vocab vocab;
    std::string unk_token;
    Status tokenize(std::string_view word, std::vector<std::int64_t>& ids) const override {
        std::int64_t id = lookup(vocab, std::string(word));
        if (id < 0) id = lookup(vocab, unk_token);
        if (id < 0) return fail("the unknown token \"{}\" is not in the vocabulary", unk_token);
        ids.push_back(id);
        return ok_status();
    }
    std::int64_t token_to_id(const std::string& t) const override { return lookup(vocab, t); }
    std::int64_t vocab_size() const override { return static_cast<std::int64_t>(vocab.size()); }
};

// A byte trie in compressed rows: the children of node n are the edges
// first[n] .. first[n+1], sorted by label.
struct ByteTrie {
    std::vector<std::uint32_t> first;
    std::vector<unsigned char> labels;
    std::vector<std::uint32_t> targets;
    std::vector<std::int32_t> values;

    // keys[i] gets value i; for a repeated key the last one wins.
    void build(const std::vector<std::string>& keys) {
        std::vector<std::uint32_t> order(keys.size());
        for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
            int c = keys[a].compare(keys[b]);
            return c != 0 ? c < 0 : a < b;
        });
        // The keys copied in sorted order, so that each level below reads
        // them front to back.
        std::string blob;
        std::vector<std::uint32_t> start(order.size() + 1);
        std::size_t total = 0;
        for (auto& k : keys) total += k.size();
        blob.reserve(total);
        for (std::size_t k = 0; k < order.size(); ++k) {
            start[k] = static_cast<std::uint32_t>(blob.size());
            blob += keys[order[k]];
        }
        start[order.size()] = static_cast<std::uint32_t>(blob.size());
        auto len = [&](std::uint32_t k) { return start[k + 1] - start[k]; };
        auto byte = [&](std::uint32_t k, std::uint32_t d) { return static_cast<unsigned char>(blob[start[k] + d]); };

        // Nodes are numbered breadth first, so the rows come out in order.
        struct Pending {
            std::uint32_t lo, hi, depth;
        };
        std::vector<Pending> queue;
        queue.reserve(total + 1);
        first.clear();
        labels.clear();
        targets.clear();
        values.clear();
        first.reserve(total + 2);
        values.reserve(total + 1);
        labels.reserve(total);
        targets.reserve(total);
        queue.push_back({0, static_cast<std::uint32_t>(order.size()), 0});
        for (std::size_t n = 0; n < queue.size(); ++n) {
            Pending p = queue[n];
            first.push_back(static_cast<std::uint32_t>(labels.size()));
            std::int32_t value = -1;
            std::uint32_t lo = p.lo;
            while (lo < p.hi && len(lo) == p.depth) {
                value = static_cast<std::int32_t>(order[lo]);  // equal keys: ascending ids, last wins
                ++lo;
            }
            values.push_back(value);
            while (lo < p.hi) {
                unsigned char b = byte(lo, p.depth);
                std::uint32_t hi = lo + 1;
                while (hi < p.hi && byte(hi, p.depth) == b) ++hi;
                labels.push_back(b);
                targets.push_back(static_cast<std::uint32_t>(queue.size()));
                queue.push_back({lo, hi, p.depth + 1});
                lo = hi;
            }
        }
        first.push_back(static_cast<std::uint32_t>(labels.size()));
    }

    // The value of exactly `key`, or -1.
    std::int64_t find(std::string_view key) const {
        std::int64_t node = 0;
        for (unsigned char c : key) {
            node = child(static_cast<std::uint32_t>(node), c);
            if (node < 0) return -1;
        }
        return values[static_cast<std::size_t>(node)];
    }

    std::int64_t child(std::uint32_t node, unsigned char b) const {
        auto lo = labels.begin() + first[node], hi = labels.begin() + first[node + 1];
        auto it = std::lower_bound(lo, hi, b);
        if (it == hi || *it != b) return -1;
        return targets[static_cast<std::size_t>(it - labels.begin())];
    }
};

struct UnigramModel : Model {
    std::vector<std::string> pieces;
    std::vector<double> scores;
    ByteTrie trie;  // every piece; also serves exact lookups
    std::int64_t unk_id = -1;
    bool byte_fallback = false;
    double min_score = 0;

    Status tokenize(std::string_view s, std::vector<std::int64_t>& ids) const override {
        if (s.empty()) return ok_status();
        constexpr double kUnkPenalty = 10.0;
        const double unk_score = min_score - kUnkPenalty;
        struct Node {
            std::int64_t id = 0;
            double score = 0;
            std::int64_t start = -1;
        };
        // Scratch space kept per thread: words come by the million. What a
        // very long word needed is given back afterwards.
        thread_local std::vector<Node> best;
        best.assign(s.size() + 1, Node());
        struct Release {
            ~Release() {
                if (best.capacity() > kKeepScratch) std::vector<Node>().swap(best);
            }
        } release;
        std::size_t pos = 0;
        while (pos < s.size()) {
            double here = best[pos].score;
            std::size_t mblen = tok::char_len(static_cast<unsigned char>(s[pos]));
            bool has_single = false;
            std::int64_t node = 0;
            for (std::size_t k = pos; k < s.size(); ++k) {
                node = trie.child(static_cast<std::uint32_t>(node), static_cast<unsigned char>(s[k]));
                if (node < 0) break;
                std::int64_t id = trie.values[static_cast<std::size_t>(node)];
                if (id < 0) continue;
                std::size_t end = k + 1;
                Node& target = best[end];
                double cand = here + scores[static_cast<std::size_t>(id)];
                if (target.start < 0 || cand > target.score) {
                    target.score = cand;
                    target.start = static_cast<std::int64_t>(pos);
                    target.id = id;
                }
                if (end - pos == mblen) has_single = true;
            }
            if (!has_single) {
                if (unk_id < 0) return fail("the model has no unknown token");
                Node& target = best[pos + mblen];
                double cand = here + unk_score;
                if (target.start < 0 || cand > target.score) {
                    target.score = cand;
                    target.start = static_cast<std::int64_t>(pos);
                    target.id = unk_id;
                }
            }
            pos += mblen;
        }
        // Walk back; runs of unknown pieces are fused into one.
        std::vector<std::pair<std::size_t, std::size_t>> spans;
        std::size_t end = s.size();
        std::size_t unk_start = 0, unk_end = 0;
        bool in_unk = false;
        while (end > 0) {
            const Node& n = best[end];
            auto start = static_cast<std::size_t>(n.start);
            if (n.id == unk_id) {
                if (!in_unk) unk_end = end;
                in_unk = true;
                unk_start = start;
            } else {
                if (in_unk) spans.emplace_back(unk_start, unk_end);
                in_unk = false;
                spans.emplace_back(start, end);
            }
            end = start;
        }
        if (in_unk) spans.emplace_back(unk_start, unk_end);
        std::string piece;
        for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
            piece.assign(s.substr(it->first, it->second - it->first));
            std::int64_t id = trie.find(piece);
            if (id >= 0) {
                ids.push_back(id);
                continue;
            }
            if (byte_fallback) {
                std::vector<std::int64_t> bytes;
                for (unsigned char b : piece) {
                    std::int64_t g = trie.find(fmt::format("<0x{:02X}>", b));
                    if (g < 0) break;
                    bytes.push_back(g);
                }
                if (bytes.size() == piece.size()) {
                    ids.insert(ids.end(), bytes.begin(), bytes.end());
                    continue;
                }
            }
            if (unk_id < 0) return fail("the model has no unknown token");
            ids.push_back(unk_id);
        }
        return ok_status();
    }
    std::int64_t token_to_id(const std::string& t) const override { return trie.find(t); }
    std::int64_t vocab_size() const override { return static_cast<std::int64_t>(pieces.size()); }
};

struct BpeModel : Model {
    Vocab vocab;
    struct PairHash {
        std::size_t operator()(const std::pair<std::int64_t, std::int64_t>& p) const {
            return std::hash<std::int64_t>()(p.first * 1000003 + p.second);
        }
    };
    // (left id, right id) -> (rank, merged id)
    std::unordered_map<std::pair<std::int64_t, std::int64_t>, std::pair<std::int64_t, std::int64_t>, PairHash> merges;
    std::string unk_token;
    bool has_unk = false;
    std::string prefix, suffix;
    bool has_prefix = false, has_suffix = false;
    bool fuse_unk = false, byte_fallback = false, ignore_merges = false;

    Status tokenize(std::string_view w, std::vector<std::int64_t>& ids) const override {
        if (w.empty()) return ok_status();
        if (ignore_merges) {
            std::int64_t id = lookup(vocab, std::string(w));
            if (id >= 0) {
                ids.push_back(id);
                return ok_status();
            }
        }
        struct Sym {
            std::int64_t id;
            std::int64_t prev, next;
            bool alive;
        };
        std::vector<Sym> syms;
        std::int64_t unk_id = -1;
        bool pending_unk = false;
        auto push = [&](std::int64_t id) {
            std::int64_t k = static_cast<std::int64_t>(syms.size());
            syms.push_back({id, k - 1, k + 1, true});
        };
        std::size_t i = 0;
        std::string s;
        while (i < w.size()) {
            std::size_t cl = tok::char_len(static_cast<unsigned char>(w[i]));
            bool is_first = i == 0, is_last = i + cl >= w.size();
            s.clear();
            if (!is_first && has_prefix) s = prefix;
            s.append(w.substr(i, cl));
            if (is_last && has_suffix) s += suffix;
            i += cl;
            std::int64_t id = lookup(vocab, s);
            if (id >= 0) {
                if (pending_unk) push(unk_id);
                pending_unk = false;
                push(id);
                continue;
            }
            if (byte_fallback) {
                std::vector<std::int64_t> bytes;
                for (unsigned char b : s) {
                    std::int64_t bid = lookup(vocab, fmt::format("<0x{:02X}>", b));
                    if (bid < 0) break;
                    bytes.push_back(bid);
                }
                if (bytes.size() == s.size()) {
                    for (auto b : bytes) push(b);
                    continue;
                }
            }
            if (has_unk) {
                std::int64_t uid = lookup(vocab, unk_token);
                if (uid < 0) return fail("the unknown token \"{}\" is not in the vocabulary", unk_token);
                if (pending_unk && !fuse_unk) push(unk_id);
                if (!(pending_unk && fuse_unk)) {
                    unk_id = uid;
                    pending_unk = true;
                }
            }
        }
        if (pending_unk) push(unk_id);
        if (!syms.empty()) syms.back().next = -1;

        struct Cand {
            std::int64_t rank;
            std::int64_t pos;
            std::int64_t new_id;
            bool operator>(const Cand& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
        };
        std::priority_queue<Cand, std::vector<Cand>, std::greater<Cand>> queue;
        auto merge_of = [&](std::int64_t a, std::int64_t b) -> const std::pair<std::int64_t, std::int64_t>* {
            auto it = merges.find({a, b});
            return it == merges.end() ? nullptr : &it->second;
        };
        for (std::size_t k = 0; k + 1 < syms.size(); ++k) {
            if (auto m = merge_of(syms[k].id, syms[k + 1].id)) queue.push({m->first, static_cast<std::int64_t>(k), m->second});
        }
        while (!queue.empty()) {
            Cand top = queue.top();
            queue.pop();
            Sym& cur = syms[static_cast<std::size_t>(top.pos)];
            if (!cur.alive || cur.next < 0) continue;
            Sym& right = syms[static_cast<std::size_t>(cur.next)];
            auto m = merge_of(cur.id, right.id);
            if (!m || m->second != top.new_id) continue;
            cur.id = top.new_id;
            right.alive = false;
            cur.next = right.next;
            if (cur.next >= 0) syms[static_cast<std::size_t>(cur.next)].prev = top.pos;
            if (cur.prev >= 0) {
                if (auto pm = merge_of(syms[static_cast<std::size_t>(cur.prev)].id, cur.id))
                    queue.push({pm->first, cur.prev, pm->second});
            }
            if (cur.next >= 0) {
                if (auto nm = merge_of(cur.id, syms[static_cast<std::size_t>(cur.next)].id))
                    queue.push({nm->first, top.pos, nm->second});
            }
        }
        for (auto& sym : syms) {
            if (sym.alive) ids.push_back(sym.id);
        }
        return ok_status();
    }
    std::int64_t token_to_id(const std::string& t) const override { return lookup(vocab, t); }
    std::int64_t vocab_size() const override { return static_cast<std::int64_t>(vocab.size()); }
};

std::unique_ptr<Model> parse_model(const json& j, const std::string& where, VocabData& data) {
    if (!j.is_object()) load_fail(fmt::format("{} must be an object", where));
    std::string type = get_string_or(j, "type", where, "");
    if (type.empty()) {
        // Older files leave the type out.
        const json* v = member(j, "vocab");
        if (member(j, "merges")) type = "BPE";
        else if (v && v->is_array()) type = "Unigram";
        else if (member(j, "max_input_chars_per_word")) type = "WordPiece";
        else type = "WordLevel";
    }
    if (type == "WordPiece") {
        auto m = std::make_unique<WordPieceModel>();
        m->vocab = parse_vocab_object(j, where, data);
        m->unk_token = get_string_or(j, "unk_token", where, "[UNK]");
        m->prefix = get_string_or(j, "continuing_subword_prefix", where, "##");
        m->max_chars = static_cast<std::size_t>(get_uint_or(j, "max_input_chars_per_word", where, 100));
        for (const auto& [token, id] : m->vocab) m->longest = std::max(m->longest, token.size());
        return m;
    }
    if (type == "WordLevel") {
        auto m = std::make_unique<WordLevelModel>();
        m->vocab = parse_vocab_object(j, where, data);
        m->unk_token = get_string_or(j, "unk_token", where, "<unk>");
        return m;
    }
    if (type == "Unigram") {
        auto m = std::make_unique<UnigramModel>();
        get_array(j, "vocab", where);
        if (data.kind != VocabData::Kind::List) load_fail(fmt::format("\"vocab\" of {} must be a list", where));
        if (!data.error.empty()) load_fail(data.error);
        m->pieces = std::move(data.pieces);
        m->scores = std::move(data.scores);
        m->min_score = m->scores.empty() ? 0.0 : *std::min_element(m->scores.begin(), m->scores.end());
        m->trie.build(m->pieces);
        const json* unk = member(j, "unk_id");
        if (unk) {
            if (!unk->is_number_unsigned()) load_fail(fmt::format("\"unk_id\" of {} must be a non-negative integer", where));
            m->unk_id = static_cast<std::int64_t>(unk->get<std::uint64_t>());
            if (m->unk_id >= static_cast<std::int64_t>(m->pieces.size()))
                load_fail(fmt::format("\"unk_id\" of {} is outside the vocabulary", where));
        }
        m->byte_fallback = get_bool_or(j, "byte_fallback", where, false);
        return m;
    }
    if (type == "BPE") {
        auto m = std::make_unique<BpeModel>();
        m->vocab = parse_vocab_object(j, where, data);
        if (const json* u = member(j, "unk_token")) {
            if (!u->is_string()) load_fail(fmt::format("\"unk_token\" of {} must be a string", where));
            m->unk_token = u->get<std::string>();
            m->has_unk = true;
        }
        if (const json* p = member(j, "continuing_subword_prefix")) {
            if (!p->is_string()) load_fail(fmt::format("\"continuing_subword_prefix\" of {} must be a string", where));
            m->prefix = p->get<std::string>();
            m->has_prefix = true;
        }
        if (const json* p = member(j, "end_of_word_suffix")) {
            if (!p->is_string()) load_fail(fmt::format("\"end_of_word_suffix\" of {} must be a string", where));
            m->suffix = p->get<std::string>();
            m->has_suffix = true;
        }
        m->fuse_unk = get_bool_or(j, "fuse_unk", where, false);
        m->byte_fallback = get_bool_or(j, "byte_fallback", where, false);
        m->ignore_merges = get_bool_or(j, "ignore_merges", where, false);
        const json& merges = get_array(j, "merges", where);
        std::int64_t rank = 0;
        for (const json& e : merges) {
            std::string a, b;
            if (e.is_string()) {
                std::string s = e.get<std::string>();
                std::size_t sp = s.find(' ');
                if (sp == std::string::npos) load_fail(fmt::format("merge \"{}\" of {} must be two tokens", s, where));
                a = s.substr(0, sp);
                b = s.substr(sp + 1);
            } else if (e.is_array() && e.size() == 2 && e[0].is_string() && e[1].is_string()) {
                a = e[0].get<std::string>();
                b = e[1].get<std::string>();
            } else {
                load_fail(fmt::format("merge {} of {} must be two tokens", rank, where));
            }
            std::int64_t ia = lookup(m->vocab, a), ib = lookup(m->vocab, b), im = lookup(m->vocab, a + (m->has_prefix && b.rfind(m->prefix, 0) == 0 ? b.substr(m->prefix.size()) : b));
            if (ia < 0 || ib < 0 || im < 0) load_fail(fmt::format("merge \"{} {}\" of {} uses a token outside the vocabulary", a, b, where));
            m->merges.emplace(std::make_pair(ia, ib), std::make_pair(rank, im));
            ++rank;
        }
        return m;
    }
    load_fail(fmt::format("unknown model type \"{}\" ({})", type, where));
}

// ---------------------------------------------------------------------------
// Post-processing

struct TemplatePiece {
    bool is_sequence;
    std::vector<std::int64_t> ids;  // special token ids
    std::int64_t type_id;
};

struct PostProcessor {
    std::vector<TemplatePiece> single;
    std::size_t added() const {
        std::size_t n = 0;
        for (auto& p : single) {
            if (!p.is_sequence) n += p.ids.size();
        }
        return n;
    }
};

std::int64_t get_type_id(const json& j, const std::string& where) {
    return get_uint_or(j, "type_id", where, 0);
}

void parse_template(const json& j, const std::string& where, PostProcessor& out) {
    std::map<std::string, std::vector<std::int64_t>> specials;
    if (const json* st = member(j, "special_tokens")) {
        if (!st->is_object()) load_fail(fmt::format("\"special_tokens\" of {} must be an object", where));
        for (auto it = st->begin(); it != st->end(); ++it) {
            std::string w = fmt::format("special token \"{}\" of {}", it.key(), where);
            const json& ids = get_array(*it, "ids", w);
            std::vector<std::int64_t> v;
            for (const json& id : ids) {
                if (!id.is_number_unsigned()) load_fail(fmt::format("the ids of {} must be non-negative integers", w));
                v.push_back(static_cast<std::int64_t>(id.get<std::uint64_t>()));
            }
            specials[get_string_or(*it, "id", w, it.key())] = v;
        }
    }
    const json& single = get_array(j, "single", where);
    for (const json& p : single) {
        if (const json* seq = member(p, "Sequence")) {
            out.single.push_back({true, {}, get_type_id(*seq, where)});
        } else if (const json* sp = member(p, "SpecialToken")) {
            std::string id = get_string(*sp, "id", where);
            auto it = specials.find(id);
            if (it == specials.end()) load_fail(fmt::format("the template of {} uses \"{}\", which it does not define", where, id));
            out.single.push_back({false, it->second, get_type_id(*sp, where)});
        } else {
            load_fail(fmt::format("a piece of the template of {} is neither Sequence nor SpecialToken", where));
        }
    }
}

std::int64_t token_pair_id(const json& j, const char* key, const std::string& where) {
    const json* m = member(j, key);
    if (!m || !m->is_array() || m->size() != 2 || !(*m)[0].is_string() || !(*m)[1].is_number_unsigned())
        load_fail(fmt::format("\"{}\" of {} must be [token, id]", key, where));
    return static_cast<std::int64_t>((*m)[1].get<std::uint64_t>());
}

void parse_post_processor(const json& j, const std::string& where, PostProcessor& out, int depth = 0) {
    if (depth > kMaxNesting) load_fail(fmt::format("{} is nested too deeply", where));
    std::string type = type_of(j, where);
    if (type == "TemplateProcessing") {
        out.single.clear();
        parse_template(j, where, out);
    } else if (type == "BertProcessing" || type == "RobertaProcessing") {
        out.single.clear();
        out.single.push_back({false, {token_pair_id(j, "cls", where)}, 0});
        out.single.push_back({true, {}, 0});
        out.single.push_back({false, {token_pair_id(j, "sep", where)}, 0});
    } else if (type == "ByteLevel") {
        // Offsets only.
    } else if (type == "Sequence") {
        const json& list = get_array(j, "processors", where);
        for (std::size_t k = 0; k < list.size(); ++k) {
            parse_post_processor(list[k], fmt::format("{}.processors[{}]", where, k), out, depth + 1);
        }
    } else {
        load_fail(fmt::format("unknown post_processor type \"{}\" ({})", type, where));
    }
}

// ---------------------------------------------------------------------------
// Added tokens

struct AddedToken {
    std::string content;
    bool single_word = false, lstrip = false, rstrip = false, normalized = false, special = false;
    bool operator==(const AddedToken&) const = default;
};

// Leftmost-longest matching of a fixed set of texts.
struct Matcher {
    ByteTrie trie;
    std::vector<std::int64_t> ids;  // per pattern: token id
    std::vector<std::size_t> token_index;

    // The leftmost, then longest, match at or after `from`.
    bool find(std::string_view s, std::size_t from, std::size_t& start, std::size_t& end, std::size_t& pattern) const {
        if (ids.empty()) return false;
        for (std::size_t p = from; p < s.size(); ++p) {
            std::int64_t node = 0;
            std::int64_t best = -1;
            std::size_t best_end = 0;
            for (std::size_t k = p; k < s.size(); ++k) {
                node = trie.child(static_cast<std::uint32_t>(node), static_cast<unsigned char>(s[k]));
                if (node < 0) break;
                std::int64_t v = trie.values[static_cast<std::size_t>(node)];
                if (v >= 0) {
                    best = v;
                    best_end = k + 1;
                }
            }
            if (best >= 0) {
                start = p;
                end = best_end;
                pattern = static_cast<std::size_t>(best);
                return true;
            }
        }
        return false;
    }
};

bool ends_with_word(std::string_view s) {
    if (s.empty()) return false;
    std::size_t at = s.size() - 1;
    while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
    return tok::is_word_char(next_char(s, at));
}

bool starts_with_word(std::string_view s) {
    if (s.empty()) return false;
    std::size_t i = 0;
    return tok::is_word_char(next_char(s, i));
}

struct Segment {
    std::string_view text;
    std::int64_t added_id;  // -1: ordinary text
};

}  // namespace

// ---------------------------------------------------------------------------

struct Tokenizer::Impl {
    std::string file_name;
    std::unique_ptr<Normalizer> normalizer;
    std::unique_ptr<PreTokenizer> pre_tokenizer;
    std::unique_ptr<Model> model;
    PostProcessor post;

    // Added tokens, kept as the reference keeps them: the special ones and
    // the others in two lists, and the token of each id.
    std::vector<AddedToken> special_tokens;
    std::vector<AddedToken> added_tokens;
    std::map<std::string, std::int64_t> added_ids;
    std::map<std::int64_t, AddedToken> added_by_id;
    Matcher raw_matcher;         // matched on the text as given
    Matcher normalized_matcher;  // matched on normalised text

    bool truncate = false;
    std::size_t truncation = 0;  // the limit when truncate is set (0 leaves nothing)
    bool truncate_left = false;
    bool padding = false;
    bool pad_left = false;
    std::size_t pad_fixed = 0;  // 0: to the longest of the batch
    std::size_t pad_multiple = 0;
    std::int64_t pad_id = 0;
    std::int64_t pad_type_id = 0;

    std::int64_t token_id(const std::string& content) const {
        auto it = added_ids.find(content);
        if (it != added_ids.end()) return it->second;
        return model->token_to_id(content);
    }

    void add_tokens(const std::vector<AddedToken>& tokens) {
        for (auto& t : tokens) {
            if (t.special && !t.content.empty()) {
                bool known = false;
                for (auto& s : special_tokens) known = known || s.content == t.content;
                if (!known) special_tokens.push_back(t);
            }
        }
        for (auto& t : tokens) {
            if (t.content.empty()) continue;
            // A token equal in every field is skipped; one that differs in a
            // flag replaces the earlier one under the same id.
            bool present = false;
            for (auto& [id, a] : added_by_id) present = present || a == t;
            if (present) continue;
            std::int64_t id = token_id(t.content);
            if (id < 0) {
                std::int64_t size = model->vocab_size();
                if (added_ids.empty()) {
                    id = size;
                } else {
                    std::int64_t max = -1;
                    for (auto& [c, i] : added_ids) max = std::max(max, i);
                    id = (max >= size || size == 0) ? max + 1 : size;
                }
            }
            added_ids[t.content] = id;
            added_by_id[id] = t;
            bool is_special = false;
            for (auto& s : special_tokens) is_special = is_special || s.content == t.content;
            if (!is_special) added_tokens.push_back(t);
        }
        refresh();
    }

    void refresh() {
        std::vector<std::string> raw, norm;
        raw_matcher.ids.clear();
        normalized_matcher.ids.clear();
        auto take = [&](const AddedToken& t) {
            std::int64_t id = token_id(t.content);
            if (id < 0) return;
            if (t.normalized) {
                std::string s = t.content;
                if (normalizer) normalizer->normalize(s);
                norm.push_back(s);
                normalized_matcher.ids.push_back(id);
            } else {
                raw.push_back(t.content);
                raw_matcher.ids.push_back(id);
            }
        };
        for (auto& t : special_tokens) take(t);
        for (auto& t : added_tokens) take(t);
        // For two patterns with the same text the first one wins, as in the
        // reference's automaton: keep the first by building in reverse order.
        auto build = [](Matcher& m, std::vector<std::string>& keys) {
            std::vector<std::string> rev(keys.rbegin(), keys.rend());
            std::vector<std::int64_t> ids(m.ids.rbegin(), m.ids.rend());
            m.ids = ids;
            m.trie.build(rev);
        };
        build(raw_matcher, raw);
        build(normalized_matcher, norm);
    }

    // Cuts `s` at the matches of `m`, applying the tokens' flags.
    void split_added(std::string_view s, const Matcher& m, std::vector<Segment>& out) const {
        if (s.empty() || m.ids.empty()) {
            if (!s.empty()) out.push_back({s, -1});
            return;
        }
        std::size_t offset = 0, from = 0, start = 0, end = 0, pattern = 0;
        while (m.find(s, from, start, end, pattern)) {
            from = end;
            std::int64_t id = m.ids[pattern];
            auto found = added_by_id.find(id);
            if (found == added_by_id.end()) continue;
            const AddedToken& t = found->second;
            if (t.single_word) {
                bool start_space = start == 0 || !ends_with_word(s.substr(0, start));
                bool stop_space = end == s.size() || !starts_with_word(s.substr(end));
                if (!start_space || !stop_space) continue;
            }
            if (t.lstrip) {
                std::size_t k = start;
                while (k > 0) {
                    std::size_t at = k - 1;
                    while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
                    std::size_t i = at;
                    if (!tok::is_whitespace(next_char(s, i))) break;
                    k = at;
                }
                start = std::max(k, offset);
            }
            if (t.rstrip) {
                std::size_t i = end;
                while (i < s.size()) {
                    std::size_t at = i;
                    if (!tok::is_whitespace(next_char(s, i))) {
                        i = at;
                        break;
                    }
                }
                end = i;
                from = end;
            }
            if (offset < start) out.push_back({s.substr(offset, start - offset), -1});
            out.push_back({s.substr(start, end - start), id});
            offset = end;
        }
        if (offset < s.size()) out.push_back({s.substr(offset), -1});
    }

    Status encode_one(std::string_view input, Encoding& enc) const {
        std::string text = tok::to_valid_utf8(input);
        std::vector<std::int64_t> ids;
        std::vector<Segment> raw;
        split_added(text, raw_matcher, raw);
        std::vector<Segment> pieces;
        std::vector<Word> words;
        for (const Segment& seg : raw) {
            if (seg.added_id >= 0) {
                ids.push_back(seg.added_id);
                continue;
            }
            bool at_start = seg.text.data() == text.data();
            std::string normalized(seg.text);
            if (normalizer) normalizer->normalize(normalized);
            pieces.clear();
            split_added(normalized, normalized_matcher, pieces);
            for (const Segment& p : pieces) {
                if (p.added_id >= 0) {
                    ids.push_back(p.added_id);
                    continue;
                }
                words.clear();
                words.push_back({std::string(p.text), at_start && p.text.data() == normalized.data()});
                if (pre_tokenizer) pre_tokenizer->pre_tokenize(words);
                for (const Word& w : words) {
                    Status st = model->tokenize(w.text, ids);
                    if (!st) return st;
                }
            }
        }
        // Truncate the text's own tokens so that, with the special tokens,
        // the sequence fits.
        std::size_t n_added = post.added();
        if (truncate) {
            std::size_t room = truncation > n_added ? truncation - n_added : 0;
            if (ids.size() > room) {
                if (truncate_left) ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(room));
                else ids.resize(room);
            }
        }
        enc.ids.clear();
        enc.type_ids.clear();
        if (post.single.empty()) {
            enc.ids = ids;
            enc.type_ids.assign(ids.size(), 0);
        } else {
            for (const TemplatePiece& p : post.single) {
                const auto& src = p.is_sequence ? ids : p.ids;
                enc.ids.insert(enc.ids.end(), src.begin(), src.end());
                enc.type_ids.insert(enc.type_ids.end(), src.size(), p.type_id);
            }
        }
        // Fewer room than special tokens: the whole sequence is cut as well.
        if (truncate && enc.ids.size() > truncation) {
            enc.ids.resize(truncation);
            enc.type_ids.resize(truncation);
        }
        enc.attention_mask.assign(enc.ids.size(), 1);
        return ok_status();
    }

    void pad(std::vector<Encoding>& encs) const {
        if (!padding) return;
        std::size_t target = pad_fixed;
        if (target == 0) {
            for (auto& e : encs) target = std::max(target, e.ids.size());
        }
        if (pad_multiple > 0 && target % pad_multiple != 0) target += pad_multiple - target % pad_multiple;
        for (auto& e : encs) {
            if (e.ids.size() >= target) continue;
            std::size_t n = target - e.ids.size();
            auto at = [&](std::vector<std::int64_t>& v) { return pad_left ? v.begin() : v.end(); };
            e.ids.insert(at(e.ids), n, pad_id);
            e.type_ids.insert(at(e.type_ids), n, pad_type_id);
            e.attention_mask.insert(at(e.attention_mask), n, 0);
        }
    }
};

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::~Tokenizer() = default;
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;

void Tokenizer::add_special_tokens(const std::vector<AddedTokenSpec>& tokens) {
    std::vector<AddedToken> list;
    for (auto& t : tokens) list.push_back({t.content, t.single_word, t.lstrip, t.rstrip, t.normalized, true});
    impl_->add_tokens(list);
}

void Tokenizer::set_truncation(std::size_t max_length) {
    impl_->truncate = true;
    impl_->truncation = max_length;
    impl_->truncate_left = false;
}

void Tokenizer::set_padding(std::int64_t pad_id, std::string pad_token) {
    (void)pad_token;  // only the id reaches the encodings
    impl_->padding = true;
    impl_->pad_left = false;
    impl_->pad_fixed = 0;
    impl_->pad_multiple = 0;
    impl_->pad_id = pad_id;
    impl_->pad_type_id = 0;
}

Result<std::vector<Encoding>> Tokenizer::encode_batch(const std::vector<std::string>& texts) const {
    try {
        std::vector<Encoding> out(texts.size());
        for (std::size_t i = 0; i < texts.size(); ++i) {
            Status st = impl_->encode_one(texts[i], out[i]);
            if (!st) return fail("Failed to tokenize text {} with {}: {}", i + 1, impl_->file_name, st.error());
        }
        impl_->pad(out);
        return out;
    } catch (const std::exception& e) {  // out of memory
        return fail("Failed to tokenize texts with {}: {}", impl_->file_name, e.what());
    }
}

Result<Encoding> Tokenizer::encode(std::string_view text) const {
    try {
        Encoding e;
        Status st = impl_->encode_one(text, e);
        if (!st) return fail("Failed to tokenize text with {}: {}", impl_->file_name, st.error());
        if (impl_->pad_fixed > 0 || impl_->pad_multiple > 0) {
            std::vector<Encoding> one(1);
            one[0] = std::move(e);
            impl_->pad(one);
            e = std::move(one[0]);
        }
        return e;
    } catch (const std::exception& e) {  // out of memory
        return fail("Failed to tokenize text with {}: {}", impl_->file_name, e.what());
    }
}

namespace {

// Decoders turn ids back into text, which this reader never does; their
// types are still checked so that a definition we do not understand fails.
void check_decoder(const json& j, const std::string& where, int depth = 0) {
    if (depth > kMaxNesting) load_fail(fmt::format("{} is nested too deeply", where));
    std::string type = type_of(j, where);
    static const char* known[] = {"ByteLevel", "WordPiece", "Metaspace", "BPEDecoder", "CTC",
                                  "Replace",   "Fuse",      "Strip",     "ByteFallback"};
    if (type == "Sequence") {
        const json& list = get_array(j, "decoders", where);
        for (std::size_t k = 0; k < list.size(); ++k) {
            check_decoder(list[k], fmt::format("{}.decoders[{}]", where, k), depth + 1);
        }
        return;
    }
    for (const char* k : known) {
        if (type == k) return;
    }
    load_fail(fmt::format("unknown decoder type \"{}\" ({})", type, where));
}

void parse_truncation(const json& j, Tokenizer::Impl& impl) {
    const std::string where = "truncation";
    if (!j.is_object()) load_fail("\"truncation\" must be an object or null");
    impl.truncate = true;
    impl.truncation = static_cast<std::size_t>(get_uint_or(j, "max_length", where, 512));
    impl.truncate_left = get_string_or(j, "direction", where, "Right") == "Left";
}

void parse_padding(const json& j, Tokenizer::Impl& impl) {
    const std::string where = "padding";
    if (!j.is_object()) load_fail("\"padding\" must be an object or null");
    impl.padding = true;
    impl.pad_left = get_string_or(j, "direction", where, "Right") == "Left";
    if (const json* s = member(j, "strategy")) {
        if (s->is_object()) {
            impl.pad_fixed = static_cast<std::size_t>(get_uint_or(*s, "Fixed", where, 0));
        } else if (!s->is_string() || s->get<std::string>() != "BatchLongest") {
            load_fail("\"strategy\" of padding must be BatchLongest or Fixed");
        }
    }
    impl.pad_multiple = static_cast<std::size_t>(get_uint_or(j, "pad_to_multiple_of", where, 0));
    impl.pad_id = get_uint_or(j, "pad_id", where, 0);
    impl.pad_type_id = get_uint_or(j, "pad_type_id", where, 0);
}

}  // namespace

Result<Tokenizer> load_tokenizer(std::string_view json_text, std::string_view file_name) {
    auto impl = std::make_unique<Tokenizer::Impl>();
    impl->file_name = std::string(file_name);
    try {
        DocumentReader reader;
        if (!json::sax_parse(json_text.begin(), json_text.end(), &reader)) load_fail(reader.error);
        const json& doc = reader.root;
        if (!doc.is_object()) load_fail("the document is not a JSON object");
        if (const json* n = member(doc, "normalizer")) impl->normalizer = parse_normalizer(*n, "normalizer");
        if (const json* p = member(doc, "pre_tokenizer")) impl->pre_tokenizer = parse_pre_tokenizer(*p, "pre_tokenizer");
        const json* m = member(doc, "model");
        if (!m) load_fail("it has no model");
        impl->model = parse_model(*m, "model", reader.vocab);
        if (const json* p = member(doc, "post_processor")) parse_post_processor(*p, "post_processor", impl->post);
        if (const json* d = member(doc, "decoder")) check_decoder(*d, "decoder");
        if (const json* t = member(doc, "truncation")) parse_truncation(*t, *impl);
        if (const json* p = member(doc, "padding")) parse_padding(*p, *impl);
        std::vector<AddedToken> tokens;
        if (const json* list = member(doc, "added_tokens")) {
            if (!list->is_array()) load_fail("\"added_tokens\" must be a list");
            for (std::size_t k = 0; k < list->size(); ++k) {
                const json& e = (*list)[k];
                std::string where = fmt::format("added_tokens[{}]", k);
                if (!e.is_object()) load_fail(fmt::format("{} must be an object", where));
                AddedToken t;
                t.content = get_string(e, "content", where);
                t.single_word = get_bool_or(e, "single_word", where, false);
                t.lstrip = get_bool_or(e, "lstrip", where, false);
                t.rstrip = get_bool_or(e, "rstrip", where, false);
                t.special = get_bool_or(e, "special", where, false);
                t.normalized = get_bool_or(e, "normalized", where, !t.special);
                tokens.push_back(std::move(t));
            }
        }
        impl->add_tokens(tokens);
    } catch (const LoadError& e) {
        return fail("Failed to load tokenizer {}: {}", file_name, e.message);
    } catch (const json::exception& e) {
        return fail("Failed to load tokenizer {}: {}", file_name, e.what());
    } catch (const std::exception& e) {
        return fail("Failed to load tokenizer {}: {}", file_name, e.what());
    }
    return Tokenizer(std::move(impl));
}

}  // namespace quorvel
