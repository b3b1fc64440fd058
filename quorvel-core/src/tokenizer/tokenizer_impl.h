// The state behind a Tokenizer: the components a definition describes, its
// added tokens, and the truncation and padding in force. Filled by
// load_tokenizer and the configuration calls, then only read, so encoding may
// run on several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/tokenizer.h"
#include "tokenizer/added_tokens.h"
#include "tokenizer/models.h"
#include "tokenizer/normalizers.h"
#include "tokenizer/post_processors.h"
#include "tokenizer/pre_tokenizers.h"

namespace quorvel {

struct Tokenizer::Impl {
    std::string file_name;
    std::unique_ptr<tokenizer::Normalizer> normalizer;
    std::unique_ptr<tokenizer::PreTokenizer> pre_tokenizer;
    std::unique_ptr<tokenizer::Model> model;
    tokenizer::PostProcessor post;
    tokenizer::AddedVocabulary added;

    bool truncate = false;
    std::size_t truncation = 0;  // the limit when truncate is set (0 leaves nothing)
    bool truncate_left = false;
    bool padding = false;
    bool pad_left = false;
    std::size_t pad_fixed = 0;  // 0: to the longest of the batch
    std::size_t pad_multiple = 0;
    std::int64_t pad_id = 0;
    std::int64_t pad_type_id = 0;

    // One text through the whole pipeline but the padding.
    Status encode_one(std::string_view input, Encoding& enc) const;
    // Pads the encodings of one batch, if padding is set.
    void pad(std::vector<Encoding>& encs) const;
};

}  // namespace quorvel
