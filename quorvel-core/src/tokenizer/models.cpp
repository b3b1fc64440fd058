// Models: WordPiece (greedy longest match), WordLevel (whole words), Unigram
// (the best-scoring segmentation over the vocabulary's trie) and BPE (merges
// by rank), each as the reference encodes, and the parser that builds them
// with the vocabulary collected while the document was read.
#include "tokenizer/models.h"

#include <algorithm>
#include <queue>
#include <unordered_map>
#include <utility>

#include "tokenizer/byte_trie.h"
#include "tokenizer/scratch.h"

namespace quorvel::tokenizer {

namespace {

using Vocab = std::unordered_map<std::string, std::int64_t>;

Vocab parse_vocab_object(const json& j, const std::string& where, const VocabData& data) {
    const json* v = member(j, "vocab");
    // Both views of the vocabulary must agree: the placeholder left in the tree and the streamed
    // data must both be objects.
    if (!v || !v->is_object() || data.kind != VocabData::Kind::Object)
        load_fail(fmt::format("\"vocab\" of {} must be an object", where));
    // The first malformed entry recorded while reading fails the load here, so a bad vocabulary is
    // reported only when a model reads it.
    if (!data.error.empty()) load_fail(data.error);
    Vocab vocab;
    vocab.reserve(data.entries.size());
    // A token listed twice keeps its last id.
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
        // Counts characters as bytes that are not UTF-8 continuation bytes (10xxxxxx): "héllo" is
        // 6 bytes but 5 characters.
        for (unsigned char c : word) chars += (c & 0xC0) != 0x80;
        // A word over the limit becomes the unknown token alone, without any piece being tried.
        if (chars > max_chars) return unk(ids);
        // Pieces pushed for this word start here, so they can be withdrawn if a later part finds
        // no match.
        std::size_t mark = ids.size();
        std::size_t start = 0;
        std::string sub;
        while (start < word.size()) {
            // Nothing longer than the longest entry can match, so the search
            // starts there (which also bounds the work on very long words).
            std::size_t end = word.size();
            // end then lies inside the word, so word[end] is a real byte; stepping back past
            // continuation bytes keeps the candidate from splitting a character.
            if (end - start > longest) {
                end = start + longest;
                while (end > start && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80) --end;
            }
            std::int64_t found = -1;
            while (start < end) {
                sub.clear();
                // Pieces after the first carry the prefix: with "##", "unaffable" can become "un",
                // "##aff", "##able".
                if (start > 0) sub = prefix;
                sub.append(word.substr(start, end - start));
                found = lookup(vocab, sub);
                if (found >= 0) break;
                // Drop the last character.
                std::size_t k = end - 1;
                while (k > start && (static_cast<unsigned char>(word[k]) & 0xC0) == 0x80) --k;
                // end lands on the lead byte of the last character, so the next candidate is one
                // character shorter; once end reaches start the search has failed.
                end = k;
            }
            if (found < 0) {
                // One unmatched part turns the whole word into a single unknown token, dropping
                // pieces found before it: "abz" with "a" and "##b" but no "##z" gives [unk].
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
    // The word either matches exactly or becomes the unknown token; it is never split.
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
        // best[i] holds the best segmentation of the first i bytes: its score, the start of its
        // last piece and that piece's id; start -1 means no path reaches i yet.
        best.assign(s.size() + 1, Node());
        ScratchRelease release(best);
        std::size_t pos = 0;
        // Starts are taken only at character boundaries, stepping by the length the lead byte
        // gives.
        while (pos < s.size()) {
            double here = best[pos].score;
            std::size_t mblen = char_len(static_cast<unsigned char>(s[pos]));
            bool has_single = false;
            std::int64_t node = 0;
            for (std::size_t k = pos; k < s.size(); ++k) {
                // Walks every piece beginning at pos in one pass down the trie; a node without a
                // value is only a prefix of some piece.
                node = trie.child(static_cast<std::uint32_t>(node), static_cast<unsigned char>(s[k]));
                if (node < 0) break;
                std::int64_t id = trie.values[static_cast<std::size_t>(node)];
                if (id < 0) continue;
                std::size_t end = k + 1;
                Node& target = best[end];
                double cand = here + scores[static_cast<std::size_t>(id)];
                // The strict > keeps the first candidate on a tie, which comes from the earliest
                // start, so the longest last piece wins.
                if (target.start < 0 || cand > target.score) {
                    target.score = cand;
                    target.start = static_cast<std::int64_t>(pos);
                    target.id = id;
                }
                if (end - pos == mblen) has_single = true;
            }
            // With no piece covering exactly this character, an unknown step over it is offered;
            // with min_score -12.5 that step scores -22.5, below any piece.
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
        // Unknown steps [5,6) and [4,5) before a piece [0,4) give the spans [0,4) and [4,6); spans
        // are gathered end first and emitted from the back.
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
            // The span's text is looked up again rather than taking the node's id, so a fused run
            // is checked as a whole and a repeated piece resolves to the id the trie keeps for it.
            std::int64_t id = trie.find(piece);
            if (id >= 0) {
                ids.push_back(id);
                continue;
            }
            // Byte fallback spells the span with one piece per byte, byte 0xE2 as "<0xE2>"; if any
            // byte lacks such a piece, the whole span becomes the unknown token instead.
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
    // Ids are positions in pieces, so the trie built from them also answers exact lookups.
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
        // With ignore_merges a word found whole in the vocabulary is returned as one id before any
        // splitting.
        if (ignore_merges) {
            std::int64_t id = lookup(vocab, std::string(w));
            if (id >= 0) {
                ids.push_back(id);
                return ok_status();
            }
        }
        // Symbols form a doubly linked list over the vector's indices; a merge keeps the left
        // symbol, gives it the merged id and marks the right one dead.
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
            std::size_t cl = char_len(static_cast<unsigned char>(w[i]));
            // Each UTF-8 character starts as one symbol; all but the first get the prefix and the
            // last gets the suffix, so with "##" and "</w>" the word "ab" starts as "a",
            // "##b</w>", and the word "a" as "a</w>".
            bool is_first = i == 0, is_last = i + cl >= w.size();
            s.clear();
            if (!is_first && has_prefix) s = prefix;
            s.append(w.substr(i, cl));
            if (is_last && has_suffix) s += suffix;
            i += cl;
            std::int64_t id = lookup(vocab, s);
            if (id >= 0) {
                // An unknown held back is emitted before the next symbol found in the vocabulary,
                // or at the end of the word.
                if (pending_unk) push(unk_id);
                pending_unk = false;
                push(id);
                continue;
            }
            // Byte fallback spells the symbol's whole text, prefix and suffix included, as
            // "<0xHH>" pieces, and is used only if every byte has one.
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
            // Without an unk_token a character covered neither way adds no symbol. With fuse_unk a
            // run of unknown characters yields one unknown token; without it each yields its own.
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
        // push linked each symbol to k+1, so the last one must be told it has no right neighbour.
        if (!syms.empty()) syms.back().next = -1;

        struct Cand {
            std::int64_t rank;
            std::int64_t pos;
            std::int64_t new_id;
            // This order makes the min-heap pop the lowest rank first and, on equal rank, the
            // leftmost pair.
            bool operator>(const Cand& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
        };
        std::priority_queue<Cand, std::vector<Cand>, std::greater<Cand>> queue;
        auto merge_of = [&](std::int64_t a, std::int64_t b) -> const std::pair<std::int64_t, std::int64_t>* {
            auto it = merges.find({a, b});
            return it == merges.end() ? nullptr : &it->second;
        };
        // Every adjacent pair with a merge is queued once up front; later merges queue only the
        // pairs they create.
        for (std::size_t k = 0; k + 1 < syms.size(); ++k) {
            if (auto m = merge_of(syms[k].id, syms[k + 1].id)) queue.push({m->first, static_cast<std::int64_t>(k), m->second});
        }
        while (!queue.empty()) {
            Cand top = queue.top();
            queue.pop();
            Sym& cur = syms[static_cast<std::size_t>(top.pos)];
            // Entries go stale when their symbol was absorbed or its right neighbour changed. With
            // "a a a" and (a, a) at rank 0, position 0 merges first, and the entry at position 1
            // is then skipped because that symbol is dead.
            if (!cur.alive || cur.next < 0) continue;
            Sym& right = syms[static_cast<std::size_t>(cur.next)];
            auto m = merge_of(cur.id, right.id);
            if (!m || m->second != top.new_id) continue;
            cur.id = top.new_id;
            right.alive = false;
            cur.next = right.next;
            if (cur.next >= 0) syms[static_cast<std::size_t>(cur.next)].prev = top.pos;
            // The merged symbol forms new pairs with both neighbours, each queued under its left
            // symbol's index.
            if (cur.prev >= 0) {
                if (auto pm = merge_of(syms[static_cast<std::size_t>(cur.prev)].id, cur.id))
                    queue.push({pm->first, cur.prev, pm->second});
            }
            if (cur.next >= 0) {
                if (auto nm = merge_of(cur.id, syms[static_cast<std::size_t>(cur.next)].id))
                    queue.push({nm->first, top.pos, nm->second});
            }
        }
        // Index order is word order, since merges only remove symbols and never move them.
        for (auto& sym : syms) {
            if (sym.alive) ids.push_back(sym.id);
        }
        return ok_status();
    }
    std::int64_t token_to_id(const std::string& t) const override { return lookup(vocab, t); }
    std::int64_t vocab_size() const override { return static_cast<std::int64_t>(vocab.size()); }
};

}  // namespace

std::unique_ptr<Model> parse_model(const json& j, const std::string& where, VocabData& data) {
    if (!j.is_object()) load_fail(fmt::format("{} must be an object", where));
    std::string type = get_string_or(j, "type", where, "");
    // An empty "type" is treated like a missing one; the checks run in this order, so a definition
    // with merges is BPE whatever its vocab looks like.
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
        // Measured in bytes over the keys, since the search cap in tokenize works in bytes.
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
        // The lists are moved out of data; a piece's id is its position in them.
        m->pieces = std::move(data.pieces);
        m->scores = std::move(data.scores);
        m->min_score = m->scores.empty() ? 0.0 : *std::min_element(m->scores.begin(), m->scores.end());
        m->trie.build(m->pieces);
        const json* unk = member(j, "unk_id");
        if (unk) {
            if (!unk->is_number_unsigned()) load_fail(fmt::format("\"unk_id\" of {} must be a non-negative integer", where));
            m->unk_id = static_cast<std::int64_t>(unk->get<std::uint64_t>());
            // unk_id must index an existing piece, so tokenize can emit it without further checks.
            if (m->unk_id >= static_cast<std::int64_t>(m->pieces.size()))
                load_fail(fmt::format("\"unk_id\" of {} is outside the vocabulary", where));
        }
        m->byte_fallback = get_bool_or(j, "byte_fallback", where, false);
        return m;
    }
    if (type == "BPE") {
        auto m = std::make_unique<BpeModel>();
        m->vocab = parse_vocab_object(j, where, data);
        // unk_token is optional here, unlike WordPiece and WordLevel, and has_unk records whether
        // it was given.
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
        // rank is the entry's position in the list, counting every entry; lower ranks merge first.
        std::int64_t rank = 0;
        for (const json& e : merges) {
            std::string a, b;
            if (e.is_string()) {
                std::string s = e.get<std::string>();
                // The string form splits at the first space: "a b c" gives "a" and "b c".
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
            // The merged token is a followed by b with b's prefix removed: with prefix "##", "un"
            // and "##able" merge into "unable". All three must be in the vocabulary.
            std::int64_t ia = lookup(m->vocab, a), ib = lookup(m->vocab, b), im = lookup(m->vocab, a + (m->has_prefix && b.rfind(m->prefix, 0) == 0 ? b.substr(m->prefix.size()) : b));
            if (ia < 0 || ib < 0 || im < 0) load_fail(fmt::format("merge \"{} {}\" of {} uses a token outside the vocabulary", a, b, where));
            // emplace leaves an existing pair alone, so a pair listed twice keeps its first, lower
            // rank.
            m->merges.emplace(std::make_pair(ia, ib), std::make_pair(rank, im));
            ++rank;
        }
        return m;
    }
    load_fail(fmt::format("unknown model type \"{}\" ({})", type, where));
}

}  // namespace quorvel::tokenizer
