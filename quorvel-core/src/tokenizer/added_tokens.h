// Added tokens: texts cut out of the input whole, each given its own id,
// before the rest is normalised and split into words (the definition's own
// added tokens and the special tokens the caller adds). Filled while loading
// and configuring, then only read: split is const and may run on several
// threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/byte_trie.h"
#include "tokenizer/models.h"
#include "tokenizer/normalizers.h"

namespace quorvel::tokenizer {

struct AddedToken {
    std::string content;
    bool single_word = false, lstrip = false, rstrip = false, normalized = false, special = false;
    bool operator==(const AddedToken&) const = default;
};

// A piece of the input after cutting at added tokens.
struct Segment {
    std::string_view text;
    std::int64_t added_id;  // -1: ordinary text
};

// Leftmost-longest matching of a fixed set of texts.
struct Matcher {
    ByteTrie trie;
    std::vector<std::int64_t> ids;  // per pattern: token id

    // The leftmost, then longest, match at or after `from`.
    bool find(std::string_view s, std::size_t from, std::size_t& start, std::size_t& end, std::size_t& pattern) const;
};

// The added tokens, kept as the reference keeps them: the special ones and
// the others in two lists, and the token of each id.
class AddedVocabulary {
public:
    // Adds tokens in the given order. A text already known keeps its id (in
    // the vocabulary of `model` or among the added tokens); a token equal in
    // every field to one already added changes nothing, one that differs in
    // a flag takes over that text's flags; new texts get the next ids after
    // the vocabulary. Tokens matched on normalised text are normalised with
    // `normalizer` (none: as they are).
    void add(const std::vector<AddedToken>& tokens, const Model& model, const Normalizer* normalizer);

    // Which text the tokens are matched on: as given (before normalisation)
    // or normalised, as each token's `normalized` flag says.
    enum class Stage { Raw, Normalized };
    // Cuts `s` at the tokens matched at `stage`, applying the tokens' flags,
    // and appends the pieces to `out` in order.
    void split(std::string_view s, Stage stage, std::vector<Segment>& out) const;

private:
    std::int64_t token_id(const std::string& content, const Model& model) const;
    // Rebuilds both matchers from the two lists.
    void refresh(const Model& model, const Normalizer* normalizer);

    std::vector<AddedToken> special_tokens_;
    std::vector<AddedToken> added_tokens_;
    std::map<std::string, std::int64_t> added_ids_;
    std::map<std::int64_t, AddedToken> added_by_id_;
    Matcher raw_matcher_;         // matched on the text as given
    Matcher normalized_matcher_;  // matched on normalised text
};

}  // namespace quorvel::tokenizer
