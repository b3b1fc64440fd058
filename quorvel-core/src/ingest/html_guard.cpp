#include "ingest/html_guard.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace quorvel::ingest {

namespace {

constexpr std::size_t kMaxOpenElements = 256;
constexpr std::size_t kMaxOpenFormatting = 16;
constexpr std::string_view kEmptyComment = "<!---->";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

enum class Kind {
    kNesting,     // stays open until closed: counts towards the depth
    kFormatting,  // the same, and enters the list of active formatting elements
    kFlat,        // void, or closed by the next of its kind: never deepens
    kRawText,     // content up to its own end tag is text, never tags
    kNoscript,    // raw text whose content is dropped
    kPlaintext,   // everything after it is text
};

Kind kind_of(std::string_view name) {
    static const std::unordered_map<std::string_view, Kind> kinds = [] {
        std::unordered_map<std::string_view, Kind> k;
        for (std::string_view n : {"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike",
                                   "strong", "tt", "u"}) {
            k[n] = Kind::kFormatting;
        }
        // Void elements; and those that the next of their kind (or the
        // parser, outside their context) closes or ignores.
        for (std::string_view n : {"area", "base", "br", "col", "embed", "hr", "img", "input", "keygen", "link",
                                   "meta", "param", "source", "track", "wbr", "basefont", "bgsound", "frame",
                                   "image", "html", "head", "body", "frameset", "p", "li", "dd", "dt", "option",
                                   "optgroup", "rb", "rp", "rt", "rtc", "tr", "td", "th", "tbody", "thead",
                                   "tfoot", "colgroup", "caption"}) {
            k[n] = Kind::kFlat;
        }
        for (std::string_view n : {"script", "style", "xmp", "iframe", "noembed", "noframes", "textarea", "title"}) {
            k[n] = Kind::kRawText;
        }
        k["noscript"] = Kind::kNoscript;
        k["plaintext"] = Kind::kPlaintext;
        return k;
    }();
    auto it = kinds.find(name);
    return it == kinds.end() ? Kind::kNesting : it->second;
}

struct Tag {
    std::size_t begin = 0;  // the "<"
    std::size_t end = 0;    // after the ">"
    std::string name;       // lower-case
    bool end_tag = false;
    bool self_closing = false;
};

// Reads the tag whose "<" is at `at` (followed by a letter, or "/" and a
// letter) the way the tokenizer does: attribute values in quotes may hold
// ">". False when the input ends inside the tag, which the tokenizer drops.
bool read_tag(std::string_view html, std::size_t at, Tag& tag) {
    const std::size_t n = html.size();
    std::size_t j = at + 1;
    tag = Tag{};
    tag.begin = at;
    if (html[j] == '/') {
        tag.end_tag = true;
        ++j;
    }
    while (j < n && !is_space(html[j]) && html[j] != '/' && html[j] != '>') tag.name.push_back(lower(html[j++]));
    for (;;) {
        while (j < n && (is_space(html[j]) || html[j] == '/')) {
            if (html[j] == '/' && j + 1 < n && html[j + 1] == '>') tag.self_closing = true;
            ++j;
        }
        if (j >= n) return false;
        if (html[j] == '>') {
            tag.end = j + 1;
            return true;
        }
        ++j;  // the first character of a name, which may be "="
        while (j < n && !is_space(html[j]) && html[j] != '/' && html[j] != '>' && html[j] != '=') ++j;
        while (j < n && is_space(html[j])) ++j;
        if (j < n && html[j] == '=') {
            ++j;
            while (j < n && is_space(html[j])) ++j;
            if (j < n && (html[j] == '"' || html[j] == '\'')) {
                std::size_t close = html.find(html[j], j + 1);
                if (close == std::string_view::npos) return false;
                j = close + 1;
            } else {
                while (j < n && !is_space(html[j]) && html[j] != '>') ++j;
            }
        }
    }
}

// Where the end tag of a raw text element named `name` begins, searching
// from `from`; npos when the text runs to the end of the input.
std::size_t find_end_tag(std::string_view html, std::size_t from, std::string_view name) {
    for (;;) {
        std::size_t at = html.find("</", from);
        if (at == std::string_view::npos) return at;
        std::size_t j = at + 2;
        bool same = j + name.size() <= html.size();
        for (std::size_t k = 0; same && k < name.size(); ++k) same = lower(html[j + k]) == name[k];
        j += name.size();
        if (same && (j == html.size() || is_space(html[j]) || html[j] == '/' || html[j] == '>')) return at;
        from = at + 2;
    }
}

class Guard {
public:
    explicit Guard(std::string_view html) : html_(html) {}

    std::optional<std::string> run() {
        const std::size_t n = html_.size();
        std::size_t i = 0;
        while (i < n) {
            const std::size_t lt = html_.find('<', i);
            bound_references(i, lt == std::string_view::npos ? n : lt);
            if (lt == std::string_view::npos || lt + 1 >= n) break;
            const char c = html_[lt + 1];
            if (is_alpha(c) || (c == '/' && lt + 2 < n && is_alpha(html_[lt + 2]))) {
                Tag tag;
                if (!read_tag(html_, lt, tag)) break;
                i = tag.end_tag ? end_tag(tag) : start_tag(tag);
            } else if (html_.compare(lt, 4, "<!--") == 0) {
                i = comment_end(lt);
            } else if (c == '!' || c == '?' || c == '/') {
                // A document type, a bogus comment, or "</>": up to ">".
                const std::size_t gt = html_.find('>', lt + 2);
                i = gt == std::string_view::npos ? n : gt + 1;
            } else {
                i = lt + 1;
            }
        }
        if (!changed_) return std::nullopt;
        out_.append(html_.substr(copied_));
        return std::move(out_);
    }

private:
    struct Open {
        std::string name;
        bool kept;
        bool closed;  // a rewritten element whose end tag was rewritten too
    };

    void replace(std::size_t begin, std::size_t end, std::string_view with) {
        out_.append(html_.substr(copied_, begin - copied_));
        out_.append(with);
        copied_ = end;
        changed_ = true;
    }

    // Writes the number of each numeric character reference in [begin, end)
    // that passes U+10FFFF as the first number past it, which the parser
    // reads as U+FFFD, as the standard says for them all. The parser reads
    // the digits into 32 bits, so a longer number wraps around to whatever
    // character is left ("&#x100000041;" came out as "A").
    void bound_references(std::size_t begin, std::size_t end) {
        const std::string_view text = html_.substr(0, end);
        std::size_t at = begin;
        while ((at = text.find("&#", at)) != std::string_view::npos) {
            std::size_t j = at + 2;
            const bool hex = j < end && (text[j] == 'x' || text[j] == 'X');
            if (hex) ++j;
            const std::size_t digits = j;
            std::uint32_t value = 0;
            bool past = false;
            for (int d; j < end && (d = digit_value(text[j], hex)) >= 0; ++j) {
                if (!past) {
                    value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
                    past = value > 0x10FFFF;
                }
            }
            if (past) replace(digits, j, hex ? "110000" : "1114112");
            at = j;
        }
    }

    static int digit_value(char c, bool hex) {
        if (c >= '0' && c <= '9') return c - '0';
        if (!hex) return -1;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    std::size_t comment_end(std::size_t lt) const {
        // "<!-->" and "<!--->" close at once.
        if (html_.compare(lt, 5, "<!-->") == 0) return lt + 5;
        if (html_.compare(lt, 6, "<!--->") == 0) return lt + 6;
        // "--!>" closes a comment too; it is looked for only before the
        // first "-->", so that each comment costs its own length.
        const std::size_t a = html_.find("-->", lt + 4);
        const std::string_view before = html_.substr(0, a == std::string_view::npos ? html_.size() : a);
        const std::size_t b = before.find("--!>", lt + 4);
        if (b != std::string_view::npos) return b + 4;
        return a == std::string_view::npos ? html_.size() : a + 3;
    }

    // Returns where reading goes on.
    std::size_t start_tag(const Tag& tag) {
        const Kind kind = kind_of(tag.name);
        switch (kind) {
            case Kind::kRawText: {
                std::size_t end = find_end_tag(html_, tag.end, tag.name);
                if (end == std::string_view::npos) end = html_.size();
                // Only these two decode references in their text.
                if (tag.name == "title" || tag.name == "textarea") bound_references(tag.end, end);
                return end;
            }
            case Kind::kNoscript: {
                std::size_t end = find_end_tag(html_, tag.end, tag.name);
                if (end == std::string_view::npos) end = html_.size();
                if (end > tag.end) replace(tag.end, end, "");
                return end;
            }
            case Kind::kPlaintext:
                return html_.size();
            case Kind::kFlat:
                // Outside a table the parser ignores cell tags.
                if (is_cell(tag.name) && in_table()) {
                    close_cell();
                    in_cell_ = true;
                    cell_base_ = stack_.size();
                }
                return tag.end;
            case Kind::kNesting:
            case Kind::kFormatting:
                break;
        }
        if (tag.self_closing) return tag.end;
        const bool formatting = kind == Kind::kFormatting;
        // A new a or nobr first closes the open one of its kind.
        if (formatting && (tag.name == "a" || tag.name == "nobr")) forget_formatting(tag.name);
        const bool keep =
            kept_depth_ < kMaxOpenElements && (!formatting || formatting_open_ < kMaxOpenFormatting);
        if (keep) {
            ++kept_depth_;
            if (formatting) {
                ++formatting_open_;
                ++formatting_by_name_[tag.name];
                if (in_cell_) ++cell_formatting_[tag.name];
            }
        } else {
            replace(tag.begin, tag.end, kEmptyComment);
        }
        open_at_[tag.name].push_back(stack_.size());
        stack_.push_back(Open{tag.name, keep, false});
        return tag.end;
    }

    std::size_t end_tag(const Tag& tag) {
        if (is_cell(tag.name) || tag.name == "tr" || tag.name == "tbody" || tag.name == "thead" ||
            tag.name == "tfoot" || tag.name == "table") {
            close_cell();
            if (tag.name == "table") in_cell_ = false;
        }
        auto it = open_at_.find(tag.name);
        if (it == open_at_.end() || it->second.empty()) {
            // A formatting element closed on the way by another end tag stays
            // in the parser's list until its own end tag.
            if (kind_of(tag.name) == Kind::kFormatting) forget_formatting(tag.name);
            return tag.end;
        }
        const std::size_t at = it->second.back();
        if (!stack_[at].kept) {
            replace(tag.begin, tag.end, kEmptyComment);
            stack_[at].closed = true;
            it->second.pop_back();
            while (!stack_.empty() && stack_.back().closed) stack_.pop_back();
            return tag.end;
        }
        pop_to(at);
        if (kind_of(tag.name) == Kind::kFormatting) forget_formatting(tag.name);
        return tag.end;
    }

    // Closes every element from position `at` of the stack on.
    void pop_to(std::size_t at) {
        while (stack_.size() > at) {
            const Open& top = stack_.back();
            if (!top.closed) {
                open_at_[top.name].pop_back();
                if (top.kept) --kept_depth_;
            }
            stack_.pop_back();
        }
    }

    bool in_table() const {
        auto it = open_at_.find("table");
        return it != open_at_.end() && !it->second.empty() && stack_[it->second.back()].kept;
    }

    static bool is_cell(const std::string& name) { return name == "td" || name == "th" || name == "caption"; }

    void forget_formatting(const std::string& name, std::size_t count = 1) {
        auto it = formatting_by_name_.find(name);
        if (it == formatting_by_name_.end()) return;
        count = std::min(count, it->second);
        it->second -= count;
        formatting_open_ -= count;
        auto cell = cell_formatting_.find(name);
        if (cell != cell_formatting_.end()) cell->second -= std::min(count, cell->second);
    }

    // A cell, or a caption, begins with a marker in the list of active
    // formatting elements; when it closes, the elements opened in it close
    // and those after the marker leave the list.
    void close_cell() {
        if (!in_cell_) return;
        std::unordered_map<std::string, std::size_t> closing;
        closing.swap(cell_formatting_);
        for (const auto& [name, count] : closing) forget_formatting(name, count);
        pop_to(std::min(cell_base_, stack_.size()));
    }

    std::string_view html_;
    std::string out_;
    std::size_t copied_ = 0;
    bool changed_ = false;

    // The elements this pass takes as open, innermost last, and where the
    // open ones of each name stand in it.
    std::vector<Open> stack_;
    std::unordered_map<std::string, std::vector<std::size_t>> open_at_;
    std::size_t kept_depth_ = 0;
    // Formatting elements kept and not closed by their own end tag: what the
    // parser's list of active formatting elements may hold at most.
    std::size_t formatting_open_ = 0;
    std::unordered_map<std::string, std::size_t> formatting_by_name_;
    // Those of them opened inside the current table cell.
    bool in_cell_ = false;
    std::size_t cell_base_ = 0;  // the stack's size when the cell opened
    std::unordered_map<std::string, std::size_t> cell_formatting_;
};

}  // namespace

std::optional<std::string> guard_html(std::string_view html) { return Guard(html).run(); }

}  // namespace quorvel::ingest
