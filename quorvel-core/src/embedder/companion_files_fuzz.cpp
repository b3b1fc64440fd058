// libFuzzer target: the companion files of a model folder. One input holds
// config.json, special_tokens_map.json and tokenizer_config.json, separated
// by lines "=====", read as a model build reads them with a fixed small
// tokenizer definition. Whatever they hold, the build fails with a message or
// gives a tokenizer that encodes texts: padded alike, and cut at
// "model_max_length" (at most 512) tokens.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "embedder/companions.h"
#include "testing/fuzz_parts.h"

namespace {

const char* kDefinition = R"({
  "added_tokens": [
    {"id": 0, "content": "[PAD]", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},
    {"id": 1, "content": "[UNK]", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},
    {"id": 2, "content": "[CLS]", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},
    {"id": 3, "content": "[SEP]", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true}
  ],
  "normalizer": {"type": "BertNormalizer", "clean_text": true, "handle_chinese_chars": true,
                 "strip_accents": null, "lowercase": true},
  "pre_tokenizer": {"type": "BertPreTokenizer"},
  "post_processor": {"type": "TemplateProcessing",
    "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
               {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
    "special_tokens": {"[CLS]": {"id": "[CLS]", "ids": [2], "tokens": ["[CLS]"]},
                       "[SEP]": {"id": "[SEP]", "ids": [3], "tokens": ["[SEP]"]}}},
  "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
            "max_input_chars_per_word": 100,
            "vocab": {"[PAD]": 0, "[UNK]": 1, "[CLS]": 2, "[SEP]": 3, "[MASK]": 4, "the": 5, "model": 6,
                      "word": 7, "##s": 8, "a": 9, "b": 10, "\u65e5": 11, "\u672c": 12, ".": 13, "<s>": 14}}
})";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = quorvel::testing::split_fuzz_parts(
        std::string_view(reinterpret_cast<const char*>(data), size), 3);
    if (parts.size() != 3) return 0;
    auto tokenizer = quorvel::embedder::build_tokenizer(
        kDefinition, "tokenizer.json", std::string(parts[0]), "config.json", std::string(parts[1]),
        "special_tokens_map.json", std::string(parts[2]), "tokenizer_config.json");
    if (!tokenizer) return 0;
    std::string long_text;
    for (int i = 0; i < 300; ++i) long_text += "a b ";
    auto encoded = tokenizer->encode_batch({"", "The models word [MASK] a b", "日本. <s> [PAD][CLS] ab##s", long_text});
    if (!encoded) return 0;
    for (const auto& e : *encoded) {
        if (e.ids.size() != (*encoded)[0].ids.size() || e.ids.size() > 512) __builtin_trap();
    }
    return 0;
}
