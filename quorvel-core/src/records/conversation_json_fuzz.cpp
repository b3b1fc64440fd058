// libFuzzer target: the JSON reader under the history files.
// - Any bytes are walked value by value with the reader; it must agree with
//   nlohmann's parser on which texts are JSON (except where it is stricter by
//   design: a byte order mark, nesting past its limit; and nlohmann takes a
//   NUL byte for the end of the text), and every refusal names its line and
//   column.
// - The same bytes are read as a conversation; one that reads must come back
//   unchanged from its own JSON forms, compact and as history files write it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "quorvel/records.h"

namespace {

using quorvel::JsonReader;

bool names_position(const std::string& message) { return message.find(" at line ") != std::string::npos; }

// Reads one value and everything in it; every other scalar through
// describe_value, which has its own way through numbers and strings.
quorvel::Status walk(JsonReader& r, std::size_t& count) {
    auto kind = r.peek();
    QUORVEL_RETURN_IF_ERROR(kind);
    ++count;
    switch (*kind) {
        case JsonReader::Kind::Object: {
            if (auto s = r.begin_object(); !s) return s;
            for (;;) {
                auto key = r.next_key();
                QUORVEL_RETURN_IF_ERROR(key);
                if (!*key) return quorvel::ok_status();
                if (auto s = walk(r, count); !s) return s;
            }
        }
        case JsonReader::Kind::Array: {
            if (auto s = r.begin_array(); !s) return s;
            for (;;) {
                auto more = r.next_element();
                QUORVEL_RETURN_IF_ERROR(more);
                if (!*more) return quorvel::ok_status();
                if (auto s = walk(r, count); !s) return s;
            }
        }
        default: break;
    }
    if (count % 2 == 0) {
        auto d = r.describe_value();
        QUORVEL_RETURN_IF_ERROR(d);
        return quorvel::ok_status();
    }
    switch (*kind) {
        case JsonReader::Kind::String: {
            auto v = r.read_string();
            return v ? quorvel::ok_status() : std::move(v).take_error();
        }
        case JsonReader::Kind::Number: {
            auto v = r.read_number();
            return v ? quorvel::ok_status() : std::move(v).take_error();
        }
        case JsonReader::Kind::Boolean: {
            auto v = r.read_boolean();
            return v ? quorvel::ok_status() : std::move(v).take_error();
        }
        default: return r.read_null();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    JsonReader reader(text);
    std::size_t count = 0;
    quorvel::Status walked = walk(reader, count);
    if (walked) walked = reader.finish();
    if (!walked && !names_position(walked.error())) __builtin_trap();
    const bool comparable = text.substr(0, 3) != "\xEF\xBB\xBF" && text.find('\0') == std::string_view::npos &&
                            (walked || !walked.error().starts_with("recursion limit exceeded"));
    if (comparable && walked.ok() != nlohmann::json::accept(text.begin(), text.end())) __builtin_trap();

    auto conversation = quorvel::conversation_from_json(text);
    if (!conversation) {
        if (!names_position(conversation.error())) __builtin_trap();
        return 0;
    }
    for (int indent : {-1, 2}) {
        auto again = quorvel::conversation_from_json(quorvel::conversation_to_json(*conversation, indent));
        if (!again || *again != *conversation) __builtin_trap();
    }
    return 0;
}
