// Fuzz target: tokenizer definitions and texts from the fuzzer. The first
// byte chooses: odd, the input is a definition, loaded and, when it loads,
// run on a few texts; even, the input is a text for a fixed definition that
// uses most components.
#include <cstdint>
#include <string>

#include "quorvel/tokenizer.h"

namespace {

// A fixed definition that exercises added tokens matched before and after normalisation, a
// normaliser sequence, punctuation splitting with Metaspace, a template and a Unigram model.
const char* kDefinition = R"({
  "added_tokens": [
    {"id": 0, "content": "<s>", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},
    {"id": 1, "content": "</s>", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},
    {"id": 2, "content": "<unk>", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},
    {"id": 3, "content": "<mask>", "single_word": false, "lstrip": true, "rstrip": true, "normalized": false, "special": true},
    {"id": 4, "content": "word", "single_word": true, "lstrip": false, "rstrip": false, "normalized": true, "special": false}
  ],
  "normalizer": {"type": "Sequence", "normalizers": [
    {"type": "NFKC"}, {"type": "Lowercase"}, {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "},
    {"type": "StripAccents"}, {"type": "Strip", "strip_left": false, "strip_right": true}]},
  "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
    {"type": "Split", "pattern": {"Regex": "\\p{P}"}, "behavior": "Isolated", "invert": false},
    {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "first", "split": true}]},
  "post_processor": {"type": "TemplateProcessing",
    "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
               {"SpecialToken": {"id": "</s>", "type_id": 0}}],
    "special_tokens": {"<s>": {"id": "<s>", "ids": [0], "tokens": ["<s>"]},
                       "</s>": {"id": "</s>", "ids": [1], "tokens": ["</s>"]}}},
  "model": {"type": "Unigram", "unk_id": 2, "vocab": [
    ["<s>", 0.0], ["</s>", 0.0], ["<unk>", 0.0], ["<mask>", 0.0], ["word", -1.0],
    ["\u2581", -2.0], ["a", -3.0], ["\u2581a", -2.5], ["b", -3.0], ["ab", -2.0], ["\u65e5", -4.0],
    ["\u672c", -4.0], ["\u65e5\u672c", -3.0], [".", -3.0], ["\u2581\u65e5\u672c", -2.0]]}
})";

const quorvel::Tokenizer& fixed() {
    // Built once, on first use; a local static is initialised only once, even across threads. This
    // fixed definition must load, so a failure traps.
    static quorvel::Tokenizer t = [] {
        auto r = quorvel::load_tokenizer(kDefinition, "fuzz.json");
        if (!r) __builtin_trap();
        quorvel::Tokenizer tok = std::move(r).value();
        tok.add_special_tokens({{"<mask>", false, true, false, false}, {"NEW", true, false, true, true}});
        tok.set_truncation(16);
        tok.set_padding(0);
        return tok;
    }();
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte picks the mode, so an empty input has nothing to test.
    if (size == 0) return 0;
    std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1) {
        auto t = quorvel::load_tokenizer(input, "input.json");
        if (t) {
            t->set_truncation(8);
            t->set_padding(0);
            // The texts cover empty input, punctuation with double spaces, CJK, a four-byte
            // character and added-token strings. The result is ignored, so only crashes count.
            auto r = t->encode_batch({"", "Hello, world!  日本語のテキスト", "a\xF0\x9F\x98\x80 b", "<s> x </s>"});
            (void)r;
        }
    } else {
        // Batched with a short fixed text, so padding to the longest must make both the same
        // length, and truncation to 16 bounds the padded length too.
        auto r = fixed().encode_batch({input, "ab"});
        if (r && (*r)[0].ids.size() != (*r)[1].ids.size()) __builtin_trap();  // padded alike
        if (r && (*r)[0].ids.size() > 16) __builtin_trap();
    }
    return 0;
}
