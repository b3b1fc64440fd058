// Pre-tokenizers: BertPreTokenizer, Metaspace (both forms), Whitespace,
// WhitespaceSplit, Split, Punctuation, Digits, CharDelimiterSplit, ByteLevel
// and Sequence, the splitting by a pattern with the reference's delimiter
// behaviours that they share, and the parser that builds them.
#include "tokenizer/pre_tokenizers.h"

#include <algorithm>
#include <string_view>

#include "tokenizer/normalizers.h"

namespace quorvel::tokenizer {

namespace {

// Splitting by a pattern, with the reference's delimiter behaviours.

enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// Names must match exactly, case included. Any other string goes to load_fail with the name and
// the location, so a bad behaviour is caught while loading rather than while encoding.
Behavior parse_behavior(const std::string& s, const std::string& where) {
    if (s == "Removed") return Behavior::Removed;
    if (s == "Isolated") return Behavior::Isolated;
    if (s == "MergedWithPrevious") return Behavior::MergedWithPrevious;
    if (s == "MergedWithNext") return Behavior::MergedWithNext;
    if (s == "Contiguous") return Behavior::Contiguous;
    load_fail(fmt::format("unknown split behavior \"{}\" in {}", s, where));
}

// A half-open byte range [start, end) of the text being split. The match functions cover the whole
// text with these in order, so gaps and matches alternate and their ends meet; apply_behavior then
// reuses the flag with the second meaning given beside it.
struct Span {
    std::size_t start;
    std::size_t end;
    bool flag;  // is a match; after applying the behaviour: to be removed
};

// Matches of a per-character predicate: each matching character is a match.
template <typename Pred>
void char_matches(std::string_view s, Pred pred, std::vector<Span>& out) {
    // Cleared first because callers reuse one vector for every word. An empty text gets one empty
    // gap, which apply_behavior drops, so an empty word yields no pieces.
    out.clear();
    if (s.empty()) {
        out.push_back({0, 0, false});
        return;
    }
    std::size_t last = 0, i = 0;
    while (i < s.size()) {
        std::size_t at = i;
        // next_char moves i past one UTF-8 character, so at and i bound that character and every
        // span lies on character boundaries.
        char32_t c = next_char(s, i);
        // For "a,,b" with a comma predicate: gap [0,1), matches [1,2) and [2,3), gap [3,4). Each
        // comma is its own match, and only Contiguous joins such neighbours later.
        if (pred(c)) {
            if (last < at) out.push_back({last, at, false});
            out.push_back({at, i, true});
            last = i;
        }
    }
    // The gap after the last match, if any text is left.
    if (s.size() > last) out.push_back({last, s.size(), false});
}

void regex_matches(std::string_view s, const Regex& re, std::vector<Span>& out) {
    out.clear();
    if (s.empty()) {
        out.push_back({0, 0, false});
        return;
    }
    std::vector<std::pair<std::size_t, std::size_t>> found;
    // find_all yields non-overlapping matches in ascending order, so the gaps are the stretches
    // between them. For example, "a b" with the pattern " " gives gap [0,1), match [1,2), gap
    // [2,3). An empty match becomes an empty span, which never survives as a piece itself.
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
    // An empty literal matches nothing, so the whole text is left as one gap.
    if (!lit.empty()) {
        std::size_t pos = 0;
        // Searching resumes after each match, so matches never overlap: "aaa" with "aa" gives
        // match [0,2) and gap [2,3).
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
    // splits holds the pieces after the behaviour, its flag now meaning "drop". Every case walks
    // the spans in text order (MergedWithNext backwards, then reversed), so the pieces come out in
    // order.
    std::vector<Span> splits;
    switch (b) {
        case Behavior::Isolated:
            // Isolated keeps matches and gaps alike, each as a separate piece.
            for (auto& x : m) splits.push_back({x.start, x.end, false});
            break;
        case Behavior::Removed:
            // Removed keeps the flags as they are, so every match is dropped below and only the
            // gaps remain.
            splits = m;
            break;
        case Behavior::Contiguous: {
            bool prev = false;
            for (auto& x : m) {
                // Neighbours with the same flag are joined, so runs of single-character matches
                // become one piece: digit matches over "a12b" give a, 12, b. prev starts false and
                // splits is empty, so the first span is always pushed.
                if (x.flag == prev && !splits.empty()) splits.back().end = x.end;
                else splits.push_back({x.start, x.end, false});
                prev = x.flag;
            }
            break;
        }
        case Behavior::MergedWithPrevious: {
            bool prev = false;
            for (auto& x : m) {
                // A match directly after a gap is appended to that gap. A match at the start or
                // after another match stands alone, so "a,,b" with comma matches gives "a,", ",",
                // "b".
                if (x.flag && !prev && !splits.empty()) splits.back().end = x.end;
                else splits.push_back({x.start, x.end, false});
                prev = x.flag;
            }
            break;
        }
        case Behavior::MergedWithNext: {
            bool prev = false;
            // The same rule mirrored: walking backwards, a match directly before a gap is
            // prepended to it by moving that piece's start. "▁a▁b" with ▁ matches gives ▁a, ▁b,
            // and the reverse below restores text order.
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
        // Pieces marked for removal and empty ones are left out. The rest are views into s.
        if (!x.flag && x.end > x.start) out.push_back(s.substr(x.start, x.end - x.start));
    }
}

// Runs `split` on every word and keeps the non-empty pieces.
template <typename SplitFn>
void split_words(std::vector<Word>& words, SplitFn split) {
    // Builds the new word list apart and moves it in at the end, since one word may become many.
    // The splitter must return views into its argument, because a piece keeps first only if its
    // pointer is the word's first byte.
    std::vector<Word> out;
    out.reserve(words.size() * 2);
    std::vector<std::string_view> pieces;
    for (auto& w : words) {
        pieces.clear();
        split(std::string_view(w.text), pieces);
        for (auto p : pieces) {
            // Guards against any splitter that yields empty pieces.
            if (p.empty()) continue;
            out.push_back({std::string(p), w.first && p.data() == w.text.data()});
        }
    }
    words = std::move(out);
}

// The four ASCII ranges are every printable ASCII character that is neither a letter, a digit nor
// a space, so symbols such as $ or + count here whatever is_punctuation says.
bool is_bert_punc(char32_t c) {
    return (c < 0x80 && ((c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
                         (c >= 0x7B && c <= 0x7E))) ||
           is_punctuation(c);
}

struct BertPreTokenizer : PreTokenizer {
    // Two passes in order: whitespace characters are removed, then each punctuation character is
    // isolated, so "Hi, you!" gives Hi , you !. Both passes share m, which char_matches clears
    // each time.
    void pre_tokenize(std::vector<Word>& words) const override {
        std::vector<Span> m;
        split_words(words, [&](std::string_view s, std::vector<std::string_view>& out) {
            char_matches(s, is_whitespace, m);
            apply_behavior(s, m, Behavior::Removed, out);
        });
        split_words(words, [&](std::string_view s, std::vector<std::string_view>& out) {
            char_matches(s, is_bert_punc, m);
            apply_behavior(s, m, Behavior::Isolated, out);
        });
    }
};

struct WhitespaceSplitPreTokenizer : PreTokenizer {
    // Each whitespace character is a removed match, so a run of them leaves only empty gaps, which
    // are dropped: "a  b" gives a, b.
    void pre_tokenize(std::vector<Word>& words) const override {
        std::vector<Span> m;
        split_words(words, [&](std::string_view s, std::vector<std::string_view>& out) {
            char_matches(s, is_whitespace, m);
            apply_behavior(s, m, Behavior::Removed, out);
        });
    }
};

struct PunctuationPreTokenizer : PreTokenizer {
    Behavior behavior = Behavior::Isolated;
    // Each punctuation character is a match of its own, so a run such as "..." stays one piece
    // under Contiguous but gives three under Isolated.
    void pre_tokenize(std::vector<Word>& words) const override {
        std::vector<Span> m;
        split_words(words, [&](std::string_view s, std::vector<std::string_view>& out) {
            char_matches(s, is_bert_punc, m);
            apply_behavior(s, m, behavior, out);
        });
    }
};

// \w+|[^\w\s]+ (the pieces are the matches), as runs of one kind: word
// characters, whitespace (dropped) and anything else. The reference runs
// this pattern in another regex engine than Split patterns, whose \w also
// holds the joiners.
struct WhitespacePreTokenizer : PreTokenizer {
    void pre_tokenize(std::vector<Word>& words) const override {
        split_words(words, [](std::string_view s, std::vector<std::string_view>& out) {
            std::size_t i = 0, start = 0;
            int kind = -1;  // 0 word, 1 whitespace, 2 other
            while (i < s.size()) {
                std::size_t at = i;
                char32_t c = next_char(s, i);
                int k = is_word_char(c) ? 0 : is_whitespace(c) ? 1 : 2;
                // A piece ends wherever the kind changes. Word and other runs are emitted,
                // whitespace runs are not: "Hi, there!!" gives Hi , there !!. kind starts at -1,
                // so the first character only opens a run.
                if (k != kind) {
                    if (kind == 0 || kind == 2) out.push_back(s.substr(start, at - start));
                    start = at;
                    kind = k;
                }
            }
            // Emits the last run, unless it was whitespace or the text was empty.
            if (kind == 0 || kind == 2) out.push_back(s.substr(start));
        });
    }
};

struct CharDelimiterPreTokenizer : PreTokenizer {
    char32_t delimiter = U' ';
    void pre_tokenize(std::vector<Word>& words) const override {
        std::vector<Span> m;
        // Copied out so the predicate can capture it by value.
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
        auto is_digit = [](char32_t c) { return is_numeric(c); };
        split_words(words, [&](std::string_view s, std::vector<std::string_view>& out) {
            char_matches(s, is_digit, m);
            // Without individual, digit runs are joined: "ab123c" gives ab, 123, c. With it, the
            // digits come out as 1, 2, 3 apiece.
            apply_behavior(s, m, individual ? Behavior::Isolated : Behavior::Contiguous, out);
        });
    }
};

// Regex (or literal) split; also serves Whitespace (\w+|[^\w\s]+, inverted).
struct SplitPreTokenizer : PreTokenizer {
    std::string literal;
    std::shared_ptr<Regex> regex;
    Behavior behavior = Behavior::Isolated;
    bool invert = false;
    void pre_tokenize(std::vector<Word>& words) const override {
        std::vector<Span> m;
        split_words(words, [&](std::string_view s, std::vector<std::string_view>& out) {
            // A compiled regex takes precedence; without one the literal is searched.
            if (regex) regex_matches(s, *regex, m);
            else literal_matches(s, literal, m);
            if (invert) {
                // Inverting swaps gaps and matches before the behaviour runs: \d+ with Removed on
                // "ab12cd" normally keeps ab and cd, but inverted keeps only 12.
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
            // Works on bytes: only the single-byte space is replaced, and no multi-byte UTF-8
            // character contains that byte, so everything else is copied intact.
            for (char c : w.text) {
                if (c == ' ') r += replacement;
                else r.push_back(c);
            }
            bool starts = r.compare(0, replacement.size(), replacement) == 0;
            // Prepends only when the word does not already start with the replacement, and under
            // First only for the word at the start of the original text. Under Always, "hello
            // world" becomes ▁hello▁world and an empty word becomes the replacement alone.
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
            // Each replacement starts a new piece, joined to the text after it: ▁hello▁world gives
            // ▁hello, ▁world.
            apply_behavior(s, m, Behavior::MergedWithNext, out);
        });
    }
};

struct ByteLevelPreTokenizer : PreTokenizer {
    bool add_prefix_space = true;
    bool use_regex = true;
    std::shared_ptr<Regex> regex;
    void pre_tokenize(std::vector<Word>& words) const override {
        std::vector<Span> m;
        for (auto& w : words) {
            // Every word, not only the first, gets a leading space when it lacks one; an empty
            // word becomes a single space.
            if (add_prefix_space && (w.text.empty() || w.text[0] != ' ')) w.text.insert(0, " ");
        }
        if (use_regex) {
            split_words(words, [&](std::string_view s, std::vector<std::string_view>& out) {
                regex_matches(s, *regex, m);
                // Isolated keeps both the pattern's matches and the gaps, so no text is lost.
                apply_behavior(s, m, Behavior::Isolated, out);
            });
        }
        // Runs after the split, so the pattern sees the text's real characters rather than their
        // byte mapping.
        for (auto& w : words) w.text = byte_level_encode(w.text);
    }
};

struct SequencePreTokenizer : PreTokenizer {
    std::vector<std::unique_ptr<PreTokenizer>> parts;
    void pre_tokenize(std::vector<Word>& words) const override {
        // Each part works on the words the previous one left.
        for (auto& p : parts) p->pre_tokenize(words);
    }
};

// Contractions, then runs of letters, of digits and of other characters, each optionally led by
// one space, then whitespace. \s+(?!\S) stops before the last space of a run that precedes a word,
// leaving that space to start the word: "a   b" gives a, two spaces, " b".
const char* kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

}  // namespace

std::unique_ptr<PreTokenizer> parse_pre_tokenizer(const json& j, const std::string& where, int depth) {
    // Sequence parses its parts with depth + 1, so this bounds the nesting and the recursion of
    // loading.
    if (depth > kMaxNesting) load_fail(fmt::format("{} is nested too deeply", where));
    std::string type = type_of(j, where);
    if (type == "BertPreTokenizer") return std::make_unique<BertPreTokenizer>();
    if (type == "WhitespaceSplit") return std::make_unique<WhitespaceSplitPreTokenizer>();
    if (type == "Whitespace") return std::make_unique<WhitespacePreTokenizer>();
    if (type == "Punctuation") {
        auto p = std::make_unique<PunctuationPreTokenizer>();
        // Here behavior is optional, with Isolated as the default; Split below requires it.
        p->behavior = parse_behavior(get_string_or(j, "behavior", where, "Isolated"), where);
        return p;
    }
    if (type == "CharDelimiterSplit") {
        auto p = std::make_unique<CharDelimiterPreTokenizer>();
        std::string d = get_string(j, "delimiter", where);
        std::size_t i = 0;
        // Exactly one UTF-8 character: the length its lead byte announces must be the whole
        // string, so "ab" fails while a two-byte "é" passes.
        if (d.empty() || char_len(static_cast<unsigned char>(d[0])) != d.size())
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
        // parse_pattern sets either the literal or the regex, and pre_tokenize picks between them.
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
            // Checks the key itself, since scheme already holds the default "always" when the key
            // is absent.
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
        // Compiled even when use_regex is false; a compile failure fails the load.
        p->regex = compile_or_fail(kByteLevelPattern, where);
        return p;
    }
    if (type == "Sequence") {
        auto p = std::make_unique<SequencePreTokenizer>();
        read_sequence(j, "pretokenizers", where, [&](const json& part, const std::string& part_where) {
            // Each part is parsed with its own path for the error messages and one more level of
            // depth.
            p->parts.push_back(parse_pre_tokenizer(part, part_where, depth + 1));
        });
        return p;
    }
    // Any type name not handled above ends the load here.
    load_fail(fmt::format("unknown pre_tokenizer type \"{}\" ({})", type, where));
}

}  // namespace quorvel::tokenizer
