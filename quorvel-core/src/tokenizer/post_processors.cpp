// Post-processors: TemplateProcessing, BertProcessing, RobertaProcessing,
// ByteLevel (offsets only, so nothing to do) and Sequence, read into the one
// template of a single sequence.
#include "tokenizer/post_processors.h"

#include <map>

namespace quorvel::tokenizer {

namespace {

// Only the single-sequence template is read. Each piece is either the input itself (the flag true)
// or the ids of a named special token, and each carries a type id that defaults to 0.
void parse_template(const json& j, const std::string& where, PostProcessor& out) {
    std::map<std::string, std::vector<std::int64_t>> specials;
    if (const json* st = member(j, "special_tokens")) {
        if (!st->is_object()) load_fail(fmt::format("\"special_tokens\" of {} must be an object", where));
        for (auto it = st->begin(); it != st->end(); ++it) {
            std::string w = fmt::format("special token \"{}\" of {}", it.key(), where);
            const json& ids = get_array(*it, "ids", w);
            std::vector<std::int64_t> v;
            for (const json& id : ids) {
                // Ids must be non-negative JSON integers; they are stored as int64.
                if (!id.is_number_unsigned()) load_fail(fmt::format("the ids of {} must be non-negative integers", w));
                v.push_back(static_cast<std::int64_t>(id.get<std::uint64_t>()));
            }
            // A token is stored under its own "id" field when present, and under its key
            // otherwise; a later entry with the same name replaces an earlier one.
            specials[get_string_or(*it, "id", w, it.key())] = v;
        }
    }
    const json& single = get_array(j, "single", where);
    for (const json& p : single) {
        if (const json* seq = member(p, "Sequence")) {
            out.single.push_back({true, {}, get_uint_or(*seq, "type_id", where, 0)});
        } else if (const json* sp = member(p, "SpecialToken")) {
            std::string id = get_string(*sp, "id", where);
            auto it = specials.find(id);
            // A template that names a token missing from special_tokens fails the load here rather
            // than at tokenize time.
            if (it == specials.end()) load_fail(fmt::format("the template of {} uses \"{}\", which it does not define", where, id));
            out.single.push_back({false, it->second, get_uint_or(*sp, "type_id", where, 0)});
        } else {
            load_fail(fmt::format("a piece of the template of {} is neither Sequence nor SpecialToken", where));
        }
    }
}

// The member must be exactly [string, non-negative integer]; only the integer is returned, and the
// token text is checked but not used.
std::int64_t token_pair_id(const json& j, const char* key, const std::string& where) {
    const json* m = member(j, key);
    if (!m || !m->is_array() || m->size() != 2 || !(*m)[0].is_string() || !(*m)[1].is_number_unsigned())
        load_fail(fmt::format("\"{}\" of {} must be [token, id]", key, where));
    return static_cast<std::int64_t>((*m)[1].get<std::uint64_t>());
}

}  // namespace

void parse_post_processor(const json& j, const std::string& where, PostProcessor& out, int depth) {
    if (depth > kMaxNesting) load_fail(fmt::format("{} is nested too deeply", where));
    std::string type = type_of(j, where);
    if (type == "TemplateProcessing") {
        // Clearing first means that within a Sequence, the last part that sets a template replaces
        // any earlier one.
        out.single.clear();
        parse_template(j, where, out);
    } else if (type == "BertProcessing" || type == "RobertaProcessing") {
        out.single.clear();
        // Builds cls, then the input, then sep, all with type id 0, so the result matches a
        // template of the same three pieces.
        out.single.push_back({false, {token_pair_id(j, "cls", where)}, 0});
        out.single.push_back({true, {}, 0});
        out.single.push_back({false, {token_pair_id(j, "sep", where)}, 0});
    } else if (type == "ByteLevel") {
        // Offsets only.
    } else if (type == "Sequence") {
        // Every part writes into the same out, so parts that only touch offsets leave the template
        // set by an earlier part as it is.
        read_sequence(j, "processors", where, [&](const json& part, const std::string& part_where) {
            parse_post_processor(part, part_where, out, depth + 1);
        });
    } else {
        load_fail(fmt::format("unknown post_processor type \"{}\" ({})", type, where));
    }
}

}  // namespace quorvel::tokenizer
