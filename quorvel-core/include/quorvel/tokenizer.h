// Tokenizer: a reader of tokenizer definitions (tokenizer.json) that encodes
// texts exactly as the reference implementation does.
//
// Built once (load_tokenizer + configuration calls), then immutable:
// encode_batch is const and may be called from several threads at once.
// Every failure is an Error with one message naming the file and the cause.
//
// Understood components: normalizers BertNormalizer, Precompiled, Replace,
// NFC/NFD/NFKC/NFKD, Lowercase, StripAccents, Strip, Nmt, Prepend, ByteLevel,
// Sequence; pre-tokenizers BertPreTokenizer, Metaspace (both forms),
// Whitespace, WhitespaceSplit, Split, Punctuation, Digits,
// CharDelimiterSplit, ByteLevel, Sequence; models WordPiece, Unigram, BPE,
// WordLevel; post-processors TemplateProcessing, BertProcessing,
// RobertaProcessing, ByteLevel, Sequence. Any other type fails the load.
// Texts that are not valid UTF-8 are read with U+FFFD for each bad sequence.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/result.h"

namespace quorvel {

struct Encoding {
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> attention_mask;
    std::vector<std::int64_t> type_ids;
};

// A special token added on top of the definition's own added tokens.
struct AddedTokenSpec {
    std::string content;
    bool single_word = false;
    bool lstrip = false;
    bool rstrip = false;
    bool normalized = false;
};

class Tokenizer {
public:
    ~Tokenizer();
    Tokenizer(Tokenizer&&) noexcept;
    Tokenizer& operator=(Tokenizer&&) noexcept;

    // Adds special tokens (in the given order). A text already known keeps
    // its id (vocabulary or added token); a token equal in every field to
    // one already added changes nothing, one that differs in a flag takes
    // over that text's flags. New texts get the next ids after the vocabulary.
    void add_special_tokens(const std::vector<AddedTokenSpec>& tokens);
    // Cut every sequence (special tokens included) to at most max_length,
    // dropping tokens from the end of the text (and, for a limit below the
    // number of special tokens, from the end of the sequence; a limit of 0
    // leaves every sequence empty). Replaces the definition's own truncation.
    void set_truncation(std::size_t max_length);
    // Pad each batch at the end to its longest sequence with pad_id, type id 0
    // and attention 0. Replaces the definition's own padding.
    void set_padding(std::int64_t pad_id);

    // Encodes with the definition's post-processing (special tokens added).
    Result<std::vector<Encoding>> encode_batch(const std::vector<std::string>& texts) const;

    // The tokenizer's state, defined beside its sources (tokenizer/tokenizer_impl.h).
    struct Impl;
    // For the tokenizer's own sources: Impl is complete only there.
    const Impl& impl() const { return *impl_; }

private:
    explicit Tokenizer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    friend Result<Tokenizer> load_tokenizer(std::string_view, std::string_view);
};

// Parses a tokenizer definition. `file_name` only serves the error messages;
// an unknown component type fails with a message naming the file and the type.
Result<Tokenizer> load_tokenizer(std::string_view json_text, std::string_view file_name);

}  // namespace quorvel
