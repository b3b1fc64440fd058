// Loading a tokenizer definition: the document read, each component built
// by the parser of its kind, the decoder's type checked, the definition's
// own truncation, padding and added tokens taken over. Any failure becomes
// one error naming the file and the cause.
#include "tokenizer/tokenizer_impl.h"

namespace quorvel {

using namespace tokenizer;

namespace {

// Decoders turn ids back into text, which this reader never does; their
// types are still checked so that a definition we do not understand fails.
void check_decoder(const json& j, const std::string& where, int depth = 0) {
    // depth counts Sequence levels; failing past kMaxNesting bounds the recursion that a deeply
    // nested document would cause.
    if (depth > kMaxNesting) load_fail(fmt::format("{} is nested too deeply", where));
    std::string type = type_of(j, where);
    static const char* known[] = {"ByteLevel", "WordPiece", "Metaspace", "BPEDecoder", "CTC",
                                  "Replace",   "Fuse",      "Strip",     "ByteFallback"};
    // A Sequence is accepted only if each of its parts is; its own type needs no entry in the
    // list.
    if (type == "Sequence") {
        read_sequence(j, "decoders", where, [&](const json& part, const std::string& part_where) {
            check_decoder(part, part_where, depth + 1);
        });
        return;
    }
    for (const char* k : known) {
        if (type == k) return;
    }
    load_fail(fmt::format("unknown decoder type \"{}\" ({})", type, where));
}

void parse_truncation(const json& j, Tokenizer::Impl& impl) {
    const std::string where = "truncation";
    // A null truncation never reaches here, since member treats it as absent; any object switches
    // truncation on.
    if (!j.is_object()) load_fail("\"truncation\" must be an object or null");
    impl.truncate = true;
    impl.truncation = static_cast<std::size_t>(get_uint_or(j, "max_length", where, 512));
    // Only the exact string "Left" truncates from the left; any other direction, "left" included,
    // means right.
    impl.truncate_left = get_string_or(j, "direction", where, "Right") == "Left";
}

void parse_padding(const json& j, Tokenizer::Impl& impl) {
    const std::string where = "padding";
    if (!j.is_object()) load_fail("\"padding\" must be an object or null");
    impl.padding = true;
    impl.pad_left = get_string_or(j, "direction", where, "Right") == "Left";
    // The strategy is either {"Fixed": n}, which sets pad_fixed (0 when "Fixed" is missing), or
    // the string "BatchLongest", which leaves pad_fixed untouched.
    if (const json* s = member(j, "strategy")) {
        if (s->is_object()) {
            impl.pad_fixed = static_cast<std::size_t>(get_uint_or(*s, "Fixed", where, 0));
        } else if (!s->is_string() || s->get<std::string>() != "BatchLongest") {
            load_fail("\"strategy\" of padding must be BatchLongest or Fixed");
        }
    }
    impl.pad_multiple = static_cast<std::size_t>(get_uint_or(j, "pad_to_multiple_of", where, 0));
    impl.pad_id = get_uint_or(j, "pad_id", where, 0);
    impl.pad_type_id = get_uint_or(j, "pad_type_id", where, 0);
}

}  // namespace

// Components are read in the order later ones need: the normalizer and the model exist before the
// added tokens, whose ids are looked up in the model and whose texts are normalised with that
// normalizer.
Result<Tokenizer> load_tokenizer(std::string_view json_text, std::string_view file_name) {
    auto impl = std::make_unique<Tokenizer::Impl>();
    impl->file_name = std::string(file_name);
    try {
        VocabData vocab;
        const json doc = read_definition(json_text, vocab);
        if (!doc.is_object()) load_fail("the document is not a JSON object");
        if (const json* n = member(doc, "normalizer")) impl->normalizer = parse_normalizer(*n, "normalizer");
        if (const json* p = member(doc, "pre_tokenizer")) impl->pre_tokenizer = parse_pre_tokenizer(*p, "pre_tokenizer");
        const json* m = member(doc, "model");
        if (!m) load_fail("it has no model");
        // parse_model takes the lists collected while reading, moving them out for a Unigram
        // model.
        impl->model = parse_model(*m, "model", vocab);
        if (const json* p = member(doc, "post_processor")) parse_post_processor(*p, "post_processor", impl->post);
        // The decoder is only checked; nothing is built from it.
        if (const json* d = member(doc, "decoder")) check_decoder(*d, "decoder");
        if (const json* t = member(doc, "truncation")) parse_truncation(*t, *impl);
        if (const json* p = member(doc, "padding")) parse_padding(*p, *impl);
        std::vector<AddedToken> tokens;
        if (const json* list = member(doc, "added_tokens")) {
            if (!list->is_array()) load_fail("\"added_tokens\" must be a list");
            for (std::size_t k = 0; k < list->size(); ++k) {
                const json& e = (*list)[k];
                std::string where = fmt::format("added_tokens[{}]", k);
                if (!e.is_object()) load_fail(fmt::format("{} must be an object", where));
                AddedToken t;
                t.content = get_string(e, "content", where);
                t.single_word = get_bool_or(e, "single_word", where, false);
                t.lstrip = get_bool_or(e, "lstrip", where, false);
                t.rstrip = get_bool_or(e, "rstrip", where, false);
                t.special = get_bool_or(e, "special", where, false);
                // "normalized" defaults to the opposite of "special", so special tokens match the
                // raw text and the others the normalised text unless the entry says otherwise.
                t.normalized = get_bool_or(e, "normalized", where, !t.special);
                tokens.push_back(std::move(t));
            }
        }
        impl->added.add(tokens, *impl->model, impl->normalizer.get());
    } catch (const LoadError& e) {
        return fail("Failed to load tokenizer {}: {}", file_name, e.message);
    } catch (const json::exception& e) {
        return fail("Failed to load tokenizer {}: {}", file_name, e.what());
    } catch (const std::exception& e) {
        return fail("Failed to load tokenizer {}: {}", file_name, e.what());
    }
    // Reached only when every step above succeeded; on failure the partly built impl is freed by
    // its unique_ptr.
    return Tokenizer(std::move(impl));
}

}  // namespace quorvel
