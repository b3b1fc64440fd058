// Reading a tokenizer definition: the field readers that fail the load with a
// message naming the field and the component, and the streaming reader of the
// document that keeps the model's vocabulary out of the JSON tree.
#include "tokenizer/definition.h"

namespace quorvel::tokenizer {

// Declared [[noreturn]], so each reader below can check and fail in one line and then use the
// value knowing the check held.
void load_fail(std::string message) { throw LoadError{std::move(message)}; }

// Returns null alike for a non-object, a missing key and JSON null, so {"truncation": null} reads
// as no truncation and the _or readers give their fallback for it.
const json* member(const json& j, const char* key) {
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    return &*it;
}

std::string get_string(const json& j, const char* key, const std::string& where) {
    const json* m = member(j, key);
    if (!m || !m->is_string()) load_fail(fmt::format("\"{}\" of {} must be a string", key, where));
    return m->get<std::string>();
}

std::string get_string_or(const json& j, const char* key, const std::string& where, std::string fallback) {
    const json* m = member(j, key);
    if (!m) return fallback;
    // A present value of the wrong type, such as "direction": 1, fails instead of falling back.
    if (!m->is_string()) load_fail(fmt::format("\"{}\" of {} must be a string", key, where));
    return m->get<std::string>();
}

bool get_bool_or(const json& j, const char* key, const std::string& where, bool fallback) {
    const json* m = member(j, key);
    if (!m) return fallback;
    if (!m->is_boolean()) load_fail(fmt::format("\"{}\" of {} must be true or false", key, where));
    return m->get<bool>();
}

std::int64_t get_uint_or(const json& j, const char* key, const std::string& where, std::int64_t fallback) {
    const json* m = member(j, key);
    if (!m) return fallback;
    // nlohmann keeps non-negative integer literals as unsigned, so -1, 2.5 and "3" all fail here.
    if (!m->is_number_unsigned()) load_fail(fmt::format("\"{}\" of {} must be a non-negative integer", key, where));
    return static_cast<std::int64_t>(m->get<std::uint64_t>());
}

const json& get_array(const json& j, const char* key, const std::string& where) {
    const json* m = member(j, key);
    if (!m || !m->is_array()) load_fail(fmt::format("\"{}\" of {} must be a list", key, where));
    return *m;
}

void read_sequence(const json& j, const char* key, const std::string& where,
                   const std::function<void(const json& part, const std::string& part_where)>& read_part) {
    const json& list = get_array(j, key, where);
    // Places nest: where "normalizer", key "normalizers" and k 2 give "normalizer.normalizers[2]",
    // whose own parts become "normalizer.normalizers[2].normalizers[0]".
    for (std::size_t k = 0; k < list.size(); ++k) read_part(list[k], fmt::format("{}.{}[{}]", where, key, k));
}

std::string type_of(const json& j, const std::string& where) {
    if (!j.is_object()) load_fail(fmt::format("{} must be an object", where));
    return get_string(j, "type", where);
}

std::shared_ptr<Regex> compile_or_fail(const std::string& pattern, const std::string& where) {
    auto r = Regex::compile(pattern);
    if (!r) load_fail(fmt::format("{}: {}", where, r.error()));
    return std::move(r).value();
}

void parse_pattern(const json& j, const std::string& where, std::string& literal, std::shared_ptr<Regex>& regex) {
    const json* p = member(j, "pattern");
    if (!p || !p->is_object()) load_fail(fmt::format("\"pattern\" of {} must be an object", where));
    // "String" is tried first, so an object holding both keys is read as a literal; only one of
    // the two outputs is written.
    if (const json* s = member(*p, "String")) {
        if (!s->is_string()) load_fail(fmt::format("\"pattern\" of {} must hold a string", where));
        literal = s->get<std::string>();
    } else if (const json* r = member(*p, "Regex")) {
        if (!r->is_string()) load_fail(fmt::format("\"pattern\" of {} must hold a string", where));
        regex = compile_or_fail(r->get<std::string>(), where);
    } else {
        load_fail(fmt::format("\"pattern\" of {} must be String or Regex", where));
    }
}

namespace {

// Builds the JSON tree from the parser's events, except inside model.vocab,
// whose entries go straight into plain lists.
class DocumentReader : public nlohmann::json_sax<json> {
public:
    json root;
    VocabData vocab;
    std::string error;

    bool null() override { return value(json(nullptr)); }
    bool boolean(bool v) override { return value(json(v)); }
    bool number_integer(number_integer_t v) override { return value(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return value(json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return value(json(v)); }
    bool string(string_t& v) override {
        // Inside the vocabulary a string fits only as the first field of a list entry; anywhere
        // else, including as an id in the object form, it marks the entry bad. True is returned
        // either way, so parsing goes on and the recorded error fails the load later, in the model
        // parser.
        if (vdepth_ > 0) {
            if (vocab.kind == VocabData::Kind::List && vdepth_ == 2 && fields_ == 0) {
                piece_ = std::move(v);
                fields_ = 1;
            } else {
                vocab_bad();
            }
            return true;
        }
        return value(json(std::move(v)));
    }
    bool binary(binary_t&) override { return value(json(nullptr)); }

    bool start_object(std::size_t) override {
        // No object belongs inside the vocabulary, but vdepth_ still rises so that the matching
        // end_object brings it back down.
        if (vdepth_ > 0) {
            ++vdepth_;
            vocab_bad();
            return true;
        }
        if (at_vocab()) return enter_vocab(VocabData::Kind::Object, json::object());
        stack_.push_back(insert(json::object()));
        return true;
    }
    bool key(string_t& k) override {
        if (vdepth_ > 0) {
            vkey_ = std::move(k);
            return true;
        }
        key_ = std::move(k);
        // Only keys of the root object are recorded, so at_vocab takes "vocab" under "model" and
        // not a "vocab" nested in another component.
        if (stack_.size() == 1) top_key_ = key_;
        return true;
    }
    bool end_object() override { return end(); }
    bool start_array(std::size_t) override {
        if (vdepth_ > 0) {
            ++vdepth_;
            if (vocab.kind == VocabData::Kind::List && vdepth_ == 2) {
                fields_ = 0;
                entry_bad_ = false;
            } else {
                vocab_bad();
            }
            return true;
        }
        if (at_vocab()) return enter_vocab(VocabData::Kind::List, json::array());
        stack_.push_back(insert(json::array()));
        return true;
    }
    bool end_array() override { return end(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        // Returning false makes sax_parse stop and return false; read_definition then fails the
        // load with this text.
        error = e.what();
        return false;
    }

private:
    std::vector<json*> stack_;
    std::string key_;      // the pending key of the object on top
    std::string top_key_;  // the key of the top-level member being read
    int vdepth_ = 0;       // nesting inside model.vocab (1: the vocabulary itself)
    std::size_t fields_ = 0;
    bool entry_bad_ = false;
    std::string piece_;
    std::string vkey_;

    bool at_vocab() const {
        // Two on the stack means the root and the value under "model"; the is_object test keeps a
        // stale key_ of "vocab", left by an inner object, from matching when "model" is a list.
        return stack_.size() == 2 && top_key_ == "model" && stack_.back()->is_object() && key_ == "vocab";
    }

    bool enter_vocab(VocabData::Kind kind, json placeholder) {
        // The placeholder goes into the tree but not onto stack_, so parse_model still finds
        // model.vocab of the right kind while every event inside it takes the vocabulary branch.
        insert(std::move(placeholder));
        vocab = VocabData();
        vocab.kind = kind;
        vdepth_ = 1;
        return true;
    }

    void vocab_bad() {
        entry_bad_ = true;
        // Only the first fault is kept; since all earlier entries were then good, pieces.size() is
        // its index: with entries 0 and 1 kept, a bad third entry reads "entry 2".
        if (!vocab.error.empty()) return;
        if (vocab.kind == VocabData::Kind::List) {
            vocab.error = fmt::format("entry {} of the vocab of model must be [piece, score]", vocab.pieces.size());
        } else {
            vocab.error = fmt::format("the id of \"{}\" in model must be a non-negative integer", vkey_);
        }
    }

    bool end() {
        if (vdepth_ > 0) {
            if (vocab.kind == VocabData::Kind::List && vdepth_ == 2) {
                // An entry is kept only with exactly two fields and no fault, so ["a"] and ["a",
                // 1, 2] are both rejected.
                if (fields_ == 2 && !entry_bad_) {
                    vocab.pieces.push_back(std::move(piece_));
                    vocab.scores.push_back(score_);
                } else {
                    vocab_bad();
                }
            }
            // At zero the vocabulary itself has closed; nothing was pushed for it, so stack_ is
            // left as it was.
            --vdepth_;
            return true;
        }
        if (!stack_.empty()) stack_.pop_back();
        return true;
    }

    double score_ = 0;

    bool value(json v) {
        if (vdepth_ > 0) {
            if (vocab.kind == VocabData::Kind::List && vdepth_ == 2 && fields_ == 1 && v.is_number()) {
                score_ = v.get<double>();
                fields_ = 2;
            } else if (vocab.kind == VocabData::Kind::Object && vdepth_ == 1 && v.is_number_unsigned()) {
                vocab.entries.emplace_back(std::move(vkey_), static_cast<std::int64_t>(v.get<std::uint64_t>()));
            } else {
                vocab_bad();
            }
            return true;
        }
        insert(std::move(v));
        return true;
    }

    // Puts a value where the reader stands; returns where it went.
    json* insert(json v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        json* top = stack_.back();
        if (top->is_object()) {
            // A repeated key reuses its slot, so the later member replaces the earlier one.
            json& slot = (*top)[key_];
            slot = std::move(v);
            return &slot;
        }
        // Growing the top may move its earlier elements, but those are already closed and off
        // stack_; each container below the top takes no new element until the top closes.
        top->push_back(std::move(v));
        return &top->back();
    }
};

}  // namespace

json read_definition(std::string_view text, VocabData& vocab) {
    DocumentReader reader;
    if (!json::sax_parse(text.begin(), text.end(), &reader)) load_fail(reader.error);
    // Without a model.vocab the kind stays None, which the model parsers reject.
    vocab = std::move(reader.vocab);
    return std::move(reader.root);
}

}  // namespace quorvel::tokenizer
