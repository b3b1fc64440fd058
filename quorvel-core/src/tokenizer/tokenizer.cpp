// The tokenizer pipeline, in the reference's order for one text:
//   1. cut the raw text at added tokens that are matched before normalisation;
//   2. normalise each remaining piece, then cut it at the normalised added tokens;
//   3. pre-tokenise each remaining piece into words;
//   4. turn each word into ids with the vocabulary model;
//   5. truncate, add the post-processor's special tokens, pad the batch.
// Only ids, attention mask and type ids are produced, so no offsets are kept.
#include "tokenizer/tokenizer_impl.h"
#include "tokenizer/tokenizer_testing.h"

#include <algorithm>

namespace quorvel {

using tokenizer::AddedVocabulary;
using tokenizer::Segment;
using tokenizer::TemplatePiece;
using tokenizer::Word;

Status Tokenizer::Impl::encode_one(std::string_view input, Encoding& enc) const {
    // Invalid UTF-8 is made valid first, so every later step can walk characters.
    std::string text = tokenizer::to_valid_utf8(input);
    std::vector<std::int64_t> ids;
    std::vector<Segment> raw;
    // Raw-stage added tokens are cut out before normalisation. Their ids go straight into ids,
    // bypassing the normaliser, the pre-tokeniser and the model.
    added.split(text, AddedVocabulary::Stage::Raw, raw);
    std::vector<Segment> pieces;
    std::vector<Word> words;
    for (const Segment& seg : raw) {
        if (seg.added_id >= 0) {
            ids.push_back(seg.added_id);
            continue;
        }
        // Segments are views into text, so this pointer test tells whether the segment starts the
        // original text; that feeds the word's first flag.
        bool at_start = seg.text.data() == text.data();
        std::string normalized(seg.text);
        if (normalizer) normalizer->normalize(normalized);
        pieces.clear();
        added.split(normalized, AddedVocabulary::Stage::Normalized, pieces);
        for (const Segment& p : pieces) {
            if (p.added_id >= 0) {
                ids.push_back(p.added_id);
                continue;
            }
            words.clear();
            // A word is first only if its piece starts both the normalised segment and the
            // original text.
            words.push_back({std::string(p.text), at_start && p.text.data() == normalized.data()});
            if (pre_tokenizer) pre_tokenizer->pre_tokenize(words);
            for (const Word& w : words) {
                Status st = model->tokenize(w.text, ids);
                // A model failure ends this text with the model's status.
                if (!st) return st;
            }
        }
    }
    // Truncate the text's own tokens so that, with the special tokens,
    // the sequence fits.
    std::size_t n_added = post.added();
    if (truncate) {
        // Room for the text's own ids: truncation 16 with a template that adds two gives 14. Of 20
        // ids, the first 14 are kept, or the last 14 when truncating left.
        std::size_t room = truncation > n_added ? truncation - n_added : 0;
        if (ids.size() > room) {
            if (truncate_left) ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(room));
            else ids.resize(room);
        }
    }
    enc.ids.clear();
    enc.type_ids.clear();
    // Without a template the ids go out unchanged, all with type id 0.
    if (post.single.empty()) {
        enc.ids = ids;
        enc.type_ids.assign(ids.size(), 0);
    } else {
        for (const TemplatePiece& p : post.single) {
            // The sequence piece inserts the text's ids and every other piece its special ids;
            // each id gets its piece's type id.
            const auto& src = p.is_sequence ? ids : p.ids;
            enc.ids.insert(enc.ids.end(), src.begin(), src.end());
            enc.type_ids.insert(enc.type_ids.end(), src.size(), p.type_id);
        }
    }
    // Less room than special tokens: the whole sequence is cut as well.
    if (truncate && enc.ids.size() > truncation) {
        // For example, truncation 1 with a two-token template leaves room 0, so only the first
        // special token survives.
        enc.ids.resize(truncation);
        enc.type_ids.resize(truncation);
    }
    // Every token is real here; pad adds the zeros.
    enc.attention_mask.assign(enc.ids.size(), 1);
    return ok_status();
}

void Tokenizer::Impl::pad(std::vector<Encoding>& encs) const {
    if (!padding) return;
    // A fixed length wins; otherwise the target is the longest encoding of the batch.
    std::size_t target = pad_fixed;
    if (target == 0) {
        for (auto& e : encs) target = std::max(target, e.ids.size());
    }
    // Rounds up to the multiple: a longest of 13 with multiple 8 gives 16.
    if (pad_multiple > 0 && target % pad_multiple != 0) target += pad_multiple - target % pad_multiple;
    for (auto& e : encs) {
        // Longer encodings are left as they are, so padding never cuts.
        if (e.ids.size() >= target) continue;
        std::size_t n = target - e.ids.size();
        // All three vectors are padded on the same side, so ids, type ids and mask stay aligned.
        auto at = [&](std::vector<std::int64_t>& v) { return pad_left ? v.begin() : v.end(); };
        e.ids.insert(at(e.ids), n, pad_id);
        e.type_ids.insert(at(e.type_ids), n, pad_type_id);
        e.attention_mask.insert(at(e.attention_mask), n, 0);
    }
}

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because unique_ptr must see the full type to delete it.
Tokenizer::~Tokenizer() = default;
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;

void Tokenizer::add_special_tokens(const std::vector<AddedTokenSpec>& tokens) {
    std::vector<tokenizer::AddedToken> list;
    for (auto& t : tokens) list.push_back({t.content, t.single_word, t.lstrip, t.rstrip, t.normalized, true});
    // get() passes null when the definition has no normaliser.
    impl_->added.add(list, *impl_->model, impl_->normalizer.get());
}

void Tokenizer::set_truncation(std::size_t max_length) {
    // Turning truncation on also resets the side to the right.
    impl_->truncate = true;
    impl_->truncation = max_length;
    impl_->truncate_left = false;
}

void Tokenizer::set_padding(std::int64_t pad_id) {
    // Resets every padding option: right side, longest of the batch, no multiple, type id 0.
    impl_->padding = true;
    impl_->pad_left = false;
    impl_->pad_fixed = 0;
    impl_->pad_multiple = 0;
    impl_->pad_id = pad_id;
    impl_->pad_type_id = 0;
}

Result<std::vector<Encoding>> Tokenizer::encode_batch(const std::vector<std::string>& texts) const {
    try {
        std::vector<Encoding> out(texts.size());
        for (std::size_t i = 0; i < texts.size(); ++i) {
            Status st = impl_->encode_one(texts[i], out[i]);
            // The first failing text stops the batch; its number is reported counting from 1.
            if (!st) return fail("Failed to tokenize text {} with {}: {}", i + 1, impl_->file_name, st.error());
        }
        // Padding runs only after every text is encoded, since the target may depend on all the
        // lengths.
        impl_->pad(out);
        return out;
    } catch (const std::exception& e) {  // out of memory
        return fail("Failed to tokenize texts with {}: {}", impl_->file_name, e.what());
    }
}

Result<Encoding> encode_text(const Tokenizer& tokenizer, std::string_view text) {
    const Tokenizer::Impl& impl = tokenizer.impl();
    try {
        Encoding e;
        Status st = impl.encode_one(text, e);
        if (!st) return fail("Failed to tokenize text with {}: {}", impl.file_name, st.error());
        // Padding a lone text to the longest would change nothing, so pad runs only for a fixed
        // length or a multiple.
        if (impl.pad_fixed > 0 || impl.pad_multiple > 0) {
            std::vector<Encoding> one(1);
            one[0] = std::move(e);
            impl.pad(one);
            e = std::move(one[0]);
        }
        return e;
    } catch (const std::exception& e) {  // out of memory
        return fail("Failed to tokenize text with {}: {}", impl.file_name, e.what());
    }
}

}  // namespace quorvel
