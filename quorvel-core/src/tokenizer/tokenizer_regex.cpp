// Oniguruma regexes of the tokenizer (kept apart from ICU: both headers
// define UChar). The system's Oniguruma has older Unicode tables than the
// reference's, so property classes, \w and \d are spelt out as explicit
// classes from the generated tables before a pattern is compiled.
#include <mutex>

#include <fmt/format.h>
#include <oniguruma.h>

#include "tokenizer/tokenizer_text.h"
#include "tokenizer/unicode_tables.h"

namespace quorvel::tokenizer {

namespace {

std::once_flag onig_once;

// The set as a bracketed class of code point ranges; a class nested in
// another class is a union there, so this serves inside brackets as well.
void append_class(std::string& out, const ucd::RangeSet& set, bool negate) {
    out += negate ? "[^" : "[";
    for (std::size_t k = 0; k < set.count; ++k) {
        char32_t lo = set.ranges[2 * k], hi = set.ranges[2 * k + 1];
        fmt::format_to(std::back_inserter(out), "\\x{{{:X}}}", static_cast<std::uint32_t>(lo));
        if (hi != lo) fmt::format_to(std::back_inserter(out), "-\\x{{{:X}}}", static_cast<std::uint32_t>(hi));
    }
    out += ']';
}

bool loose_equals(std::string_view name, std::string_view lower) {
    if (name.size() != lower.size()) return false;
    for (std::size_t k = 0; k < name.size(); ++k) {
        if ((name[k] | 0x20) != lower[k]) return false;
    }
    return true;
}

// Outside brackets a class of its own; the engine does not case-fold a
// property there under (?i), so neither may the explicit class.
void append_atom(std::string& out, const ucd::RangeSet& set, bool negate, int depth) {
    if (depth == 0) out += "(?-i:";
    append_class(out, set, negate);
    if (depth == 0) out += ')';
}

// Replaces \p{Name}, \P{Name}, \p{^Name}, [:name:], [:^name:], \w, \W, \d
// and \D by explicit classes; everything else, property names the tables
// lack included, stays for Oniguruma.
std::string spell_out_classes(std::string_view p) {
    std::string out;
    out.reserve(p.size());
    std::size_t i = 0;
    int depth = 0;  // of brackets
    while (i < p.size()) {
        if (depth > 0 && p.compare(i, 2, "[:") == 0) {
            std::size_t close = p.find(":]", i + 2);
            if (close != std::string_view::npos) {
                std::string_view name = p.substr(i + 2, close - i - 2);
                bool negate = !name.empty() && name[0] == '^';
                if (negate) name.remove_prefix(1);
                const ucd::RangeSet* set = loose_equals(name, "punct") ? &ucd::kPosixPunct : regex_property(name);
                if (set) {
                    append_class(out, *set, negate);
                    i = close + 2;
                    continue;
                }
            }
        }
        if (p[i] != '\\' || i + 1 >= p.size()) {
            if (p[i] == '[') ++depth;
            if (p[i] == ']' && depth > 0) --depth;
            out.push_back(p[i++]);
            continue;
        }
        char e = p[i + 1];
        if (e == 'w' || e == 'W' || e == 'd' || e == 'D') {
            const ucd::RangeSet& word = depth > 0 ? ucd::kRegexWordInClass : ucd::kRegexWord;
            append_atom(out, e == 'w' || e == 'W' ? word : ucd::kRegexDigit, e == 'W' || e == 'D', depth);
            i += 2;
            continue;
        }
        if ((e == 'p' || e == 'P') && i + 2 < p.size() && p[i + 2] == '{') {
            std::size_t close = p.find('}', i + 3);
            if (close != std::string_view::npos) {
                std::string_view name = p.substr(i + 3, close - i - 3);
                bool negate = e == 'P';
                if (!name.empty() && name[0] == '^') {
                    negate = !negate;
                    name.remove_prefix(1);
                }
                // \p{Word} holds a few Latin-1 characters more outside
                // brackets, as \w does.
                const ucd::RangeSet* set =
                    depth == 0 && loose_equals(name, "word") ? &ucd::kRegexWord : regex_property(name);
                if (set) {
                    append_atom(out, *set, negate, depth);
                    i = close + 1;
                    continue;
                }
            }
        }
        out.append(p.substr(i, 2));
        i += 2;
    }
    return out;
}

}  // namespace

Result<std::shared_ptr<Regex>> Regex::compile(std::string_view pattern) {
    std::call_once(onig_once, [] {
        OnigEncoding encs[] = {ONIG_ENCODING_UTF8};
        onig_initialize(encs, 1);
        // A pattern that backtracks without end gives up instead of hanging
        // (a search that gives up ends the matching there).
        onig_set_retry_limit_in_search(100000000UL);
    });
    std::shared_ptr<Regex> r(new Regex());
    regex_t* reg = nullptr;
    OnigErrorInfo einfo;
    std::string spelt = spell_out_classes(pattern);
    auto start = reinterpret_cast<const OnigUChar*>(spelt.data());
    int rc = onig_new(&reg, start, start + spelt.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                      ONIG_SYNTAX_DEFAULT, &einfo);
    if (rc != ONIG_NORMAL) {
        OnigUChar msg[ONIG_MAX_ERROR_MESSAGE_LEN];
        onig_error_code_to_str(msg, rc, &einfo);
        return fail("invalid regex \"{}\": {}", pattern, reinterpret_cast<const char*>(msg));
    }
    r->reg_ = reg;
    return r;
}

Regex::~Regex() {
    if (reg_) onig_free(static_cast<regex_t*>(reg_));
}

void Regex::find_all(std::string_view text, std::vector<std::pair<std::size_t, std::size_t>>& out) const {
    out.clear();
    auto reg = static_cast<regex_t*>(reg_);
    auto str = reinterpret_cast<const OnigUChar*>(text.data());
    auto end = str + text.size();
    OnigRegion* region = onig_region_new();
    std::size_t pos = 0;
    bool have_last = false;
    std::size_t last_match_end = 0;
    while (pos <= text.size()) {
        onig_region_clear(region);
        int r = onig_search(reg, str, end, str + pos, end, region, ONIG_OPTION_NONE);
        if (r < 0) break;
        auto s = static_cast<std::size_t>(region->beg[0]);
        auto e = static_cast<std::size_t>(region->end[0]);
        if (s == e && have_last && last_match_end == e) {
            // No empty match right after the previous one: step one character.
            pos += pos < text.size() ? char_len(static_cast<unsigned char>(text[pos])) : 1;
            continue;
        }
        pos = e;
        have_last = true;
        last_match_end = e;
        out.emplace_back(s, e);
    }
    onig_region_free(region, 1);
}

}  // namespace quorvel::tokenizer
