// What the tokenizer's tests reach beyond its contract.
#pragma once

#include <string_view>

#include "quorvel/result.h"
#include "quorvel/tokenizer.h"

namespace quorvel {

// Encodes one text as encode_batch encodes each of its texts (special tokens
// added), padded only to a fixed length or multiple; the error names no text
// number.
Result<Encoding> encode_text(const Tokenizer& tokenizer, std::string_view text);

}  // namespace quorvel
