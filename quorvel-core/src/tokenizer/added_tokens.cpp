// Added tokens: the matcher that finds them (leftmost, then longest, as the
// reference's automaton does), the ids they get when added, and the cutting
// of a text at them with each token's single_word, lstrip and rstrip flags.
#include "tokenizer/added_tokens.h"

#include <algorithm>

namespace quorvel::tokenizer {

// For each start position from `from` on, the trie is walked byte by byte as far as it matches,
// keeping the last node that ends a pattern. The first start with any match wins, with its longest
// match. With patterns "ab" and "abc" over "xabcd", p=0 fails and p=1 returns 1..4 as "abc".
bool Matcher::find(std::string_view s, std::size_t from, std::size_t& start, std::size_t& end, std::size_t& pattern) const {
    if (ids.empty()) return false;
    for (std::size_t p = from; p < s.size(); ++p) {
        std::int64_t node = 0;
        std::int64_t best = -1;
        std::size_t best_end = 0;
        for (std::size_t k = p; k < s.size(); ++k) {
            node = trie.child(static_cast<std::uint32_t>(node), static_cast<unsigned char>(s[k]));
            if (node < 0) break;
            // A negative value means no pattern ends at this node, so the walk keeps going in
            // search of a longer match.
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

namespace {

// Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte of the last character
// before testing it.
bool ends_with_word(std::string_view s) {
    if (s.empty()) return false;
    std::size_t at = s.size() - 1;
    while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
    return is_word_char(next_char(s, at));
}

bool starts_with_word(std::string_view s) {
    if (s.empty()) return false;
    std::size_t i = 0;
    return is_word_char(next_char(s, i));
}

}  // namespace

// An id already given by add comes before the model's vocabulary, and a negative id means neither
// knows the content.
std::int64_t AddedVocabulary::token_id(const std::string& content, const Model& model) const {
    auto it = added_ids_.find(content);
    if (it != added_ids_.end()) return it->second;
    return model.token_to_id(content);
}

void AddedVocabulary::add(const std::vector<AddedToken>& tokens, const Model& model, const Normalizer* normalizer) {
    for (auto& t : tokens) {
        // Special tokens are gathered first, without duplicate contents, so that the loop below
        // can keep them out of added_tokens_.
        if (t.special && !t.content.empty()) {
            bool known = false;
            for (auto& s : special_tokens_) known = known || s.content == t.content;
            if (!known) special_tokens_.push_back(t);
        }
    }
    for (auto& t : tokens) {
        if (t.content.empty()) continue;
        // A token equal in every field is skipped; one that differs in a
        // flag replaces the earlier one under the same id.
        bool present = false;
        for (auto& [id, a] : added_by_id_) present = present || a == t;
        if (present) continue;
        std::int64_t id = token_id(t.content, model);
        // The first new id is vocab_size. After that it is max+1 when added ids already reach past
        // the vocabulary, else vocab_size. For vocab 100 with {100} taken, the next is 101. If
        // only model ids such as 5 are recorded, the next is 100.
        if (id < 0) {
            std::int64_t size = model.vocab_size();
            if (added_ids_.empty()) {
                id = size;
            } else {
                std::int64_t max = -1;
                for (auto& [c, i] : added_ids_) max = std::max(max, i);
                id = (max >= size || size == 0) ? max + 1 : size;
            }
        }
        added_ids_[t.content] = id;
        added_by_id_[id] = t;
        bool is_special = false;
        for (auto& s : special_tokens_) is_special = is_special || s.content == t.content;
        if (!is_special) added_tokens_.push_back(t);
    }
    // Both matchers are rebuilt after every add, so they always reflect all tokens added so far.
    refresh(model, normalizer);
}

void AddedVocabulary::refresh(const Model& model, const Normalizer* normalizer) {
    std::vector<std::string> raw, norm;
    raw_matcher_.ids.clear();
    normalized_matcher_.ids.clear();
    auto take = [&](const AddedToken& t) {
        std::int64_t id = token_id(t.content, model);
        if (id < 0) return;
        // Normalized tokens are matched against normalized text, so their content goes through the
        // same normalizer before entering the trie.
        if (t.normalized) {
            std::string s = t.content;
            if (normalizer) normalizer->normalize(s);
            norm.push_back(s);
            normalized_matcher_.ids.push_back(id);
        } else {
            raw.push_back(t.content);
            raw_matcher_.ids.push_back(id);
        }
    };
    for (auto& t : special_tokens_) take(t);
    for (auto& t : added_tokens_) take(t);
    // For two patterns with the same text the first one wins, as in the
    // reference's automaton: keep the first by building in reverse order.
    auto build = [](Matcher& m, std::vector<std::string>& keys) {
        std::vector<std::string> rev(keys.rbegin(), keys.rend());
        std::vector<std::int64_t> ids(m.ids.rbegin(), m.ids.rend());
        // The ids are reversed along with the keys, so a pattern index from the trie still picks
        // the matching id.
        m.ids = ids;
        m.trie.build(rev);
    };
    build(raw_matcher_, raw);
    build(normalized_matcher_, norm);
}

void AddedVocabulary::split(std::string_view s, Stage stage, std::vector<Segment>& out) const {
    const Matcher& m = stage == Stage::Raw ? raw_matcher_ : normalized_matcher_;
    // Empty input yields no segments, and with no patterns the whole text becomes a single
    // unmatched segment.
    if (s.empty() || m.ids.empty()) {
        if (!s.empty()) out.push_back({s, -1});
        return;
    }
    std::size_t offset = 0, from = 0, start = 0, end = 0, pattern = 0;
    while (m.find(s, from, start, end, pattern)) {
        // `from` moves past the match before any check, so a match skipped by `continue` resumes
        // the search after it instead of finding it again.
        from = end;
        std::int64_t id = m.ids[pattern];
        auto found = added_by_id_.find(id);
        // A match whose id has no recorded token is left in the surrounding unmatched text.
        if (found == added_by_id_.end()) continue;
        const AddedToken& t = found->second;
        if (t.single_word) {
            // A single-word token is kept only when the characters on both sides are not word
            // characters, so "a<tok>" is rejected.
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
                if (!is_whitespace(next_char(s, i))) break;
                k = at;
            }
            // The whitespace taken by lstrip never reaches back before `offset`, so text already
            // emitted is not taken again.
            start = std::max(k, offset);
        }
        if (t.rstrip) {
            std::size_t i = end;
            while (i < s.size()) {
                std::size_t at = i;
                if (!is_whitespace(next_char(s, i))) {
                    // next_char has already moved past the non-whitespace character, so `i` is
                    // reset to leave that character outside the token.
                    i = at;
                    break;
                }
            }
            end = i;
            // The next search starts after the whitespace that rstrip absorbed.
            from = end;
        }
        // Any text between the previous segment and this match is emitted first, with id -1.
        if (offset < start) out.push_back({s.substr(offset, start - offset), -1});
        out.push_back({s.substr(start, end - start), id});
        offset = end;
    }
    // Whatever follows the last match is emitted as one unmatched segment.
    if (offset < s.size()) out.push_back({s.substr(offset), -1});
}

}  // namespace quorvel::tokenizer
