// Conversation records, their JSON writer and their reader.
#include "quorvel/clock.h"
#include "quorvel/records.h"

#include <algorithm>
#include <array>
#include <functional>
#include <span>

#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "quorvel/text_util.h"
#include "base/record_errors.h"
#include "records/records_testing.h"

namespace quorvel {

Conversation new_conversation(std::string id) {
    Conversation c;
    c.id = std::move(id);
    c.created_at = now_unix_seconds();
    c.updated_at = c.created_at;
    return c;
}

void add_message(Conversation& conversation, Message message) {
    conversation.updated_at = now_unix_seconds();
    conversation.messages.push_back(std::move(message));
}

Conversation clone_conversation(const Conversation& conversation) { return conversation; }

std::vector<Message> clone_messages(const std::vector<Message>& messages) { return messages; }

namespace {

nlohmann::ordered_json message_json(const Message& m) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["role"] = m.role;
    j["content"] = m.content;
    j["created_at"] = m.created_at;
    return j;
}

nlohmann::ordered_json conversation_json(const Conversation& c) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = c.id;
    j["title"] = c.title ? nlohmann::ordered_json(*c.title) : nlohmann::ordered_json(nullptr);
    j["summary"] = c.summary ? nlohmann::ordered_json(*c.summary) : nlohmann::ordered_json(nullptr);
    nlohmann::ordered_json messages = nlohmann::ordered_json::array();
    for (const Message& m : c.messages) messages.push_back(message_json(m));
    j["messages"] = std::move(messages);
    j["created_at"] = c.created_at;
    j["updated_at"] = c.updated_at;
    return j;
}

// The JSON form written straight into one string, as the JSON library
// writes it (compact, or pretty-printed with `indent` blanks per level) but
// without building its tree first: a long conversation is one pass over its
// text and one allocation. Only for text that is valid UTF-8; the library
// replaces the bytes of other text.

bool all_valid_utf8(const Message& m) {
    return is_valid_utf8(m.role) && is_valid_utf8(m.content) && is_valid_utf8(m.created_at);
}

bool all_valid_utf8(const Conversation& c) {
    if (!is_valid_utf8(c.id) || !is_valid_utf8(c.created_at) || !is_valid_utf8(c.updated_at)) return false;
    if ((c.title && !is_valid_utf8(*c.title)) || (c.summary && !is_valid_utf8(*c.summary))) return false;
    for (const Message& m : c.messages) {
        if (!all_valid_utf8(m)) return false;
    }
    return true;
}

void append_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t plain = 0;  // start of the run not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.substr(plain, i - plain));
        plain = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xf];
        }
    }
    out.append(text.substr(plain));
    out += '"';
}

void append_optional(std::string& out, const std::optional<std::string>& text) {
    if (text) append_string(out, *text);
    else out += "null";
}

// Where the library puts line breaks and blanks: none in the compact form
// (indent < 0); otherwise a line break and `indent` blanks per level before
// every member and element and before the closing bracket, and a blank after
// each key's colon.
struct Layout {
    int indent;
    void line(std::string& out, int level) const {
        if (indent < 0) return;
        out += '\n';
        out.append(static_cast<std::size_t>(indent * level), ' ');
    }
    void key(std::string& out, int level, std::string_view name, bool first) const {
        if (!first) out += ',';
        line(out, level);
        out += '"';
        out += name;
        out += indent < 0 ? "\":" : "\": ";
    }
};

void append_message(std::string& out, const Message& m, const Layout& layout, int level) {
    out += '{';
    layout.key(out, level + 1, "role", true);
    append_string(out, m.role);
    layout.key(out, level + 1, "content", false);
    append_string(out, m.content);
    layout.key(out, level + 1, "created_at", false);
    append_string(out, m.created_at);
    layout.line(out, level);
    out += '}';
}

// Room for the text: the strings plus their keys, quotes and layout (escapes
// may still grow it).
std::size_t text_size(const Message& m, int indent) {
    return m.role.size() + m.content.size() + m.created_at.size() + 48 + 8 * static_cast<std::size_t>(std::max(indent, 0));
}

std::string write_conversation(const Conversation& c, int indent) {
    const Layout layout{indent};
    std::size_t size = c.id.size() + c.created_at.size() + c.updated_at.size() + 128 + 8 * static_cast<std::size_t>(std::max(indent, 0));
    if (c.title) size += c.title->size();
    if (c.summary) size += c.summary->size();
    for (const Message& m : c.messages) size += text_size(m, indent);
    std::string out;
    out.reserve(size);
    out += '{';
    layout.key(out, 1, "id", true);
    append_string(out, c.id);
    layout.key(out, 1, "title", false);
    append_optional(out, c.title);
    layout.key(out, 1, "summary", false);
    append_optional(out, c.summary);
    layout.key(out, 1, "messages", false);
    out += '[';
    for (std::size_t i = 0; i < c.messages.size(); ++i) {
        if (i > 0) out += ',';
        layout.line(out, 2);
        append_message(out, c.messages[i], layout, 2);
    }
    if (!c.messages.empty()) layout.line(out, 1);
    out += ']';
    layout.key(out, 1, "created_at", false);
    append_string(out, c.created_at);
    layout.key(out, 1, "updated_at", false);
    append_string(out, c.updated_at);
    layout.line(out, 0);
    out += '}';
    return out;
}

// A message's compact form, appended.
void append_compact_message(std::string& out, const Message& m) {
    if (all_valid_utf8(m)) append_message(out, m, Layout{-1}, 0);
    else out += message_json(m).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string conversation_to_json(const Conversation& conversation, int indent) {
    if (all_valid_utf8(conversation)) return write_conversation(conversation, indent);
    return conversation_json(conversation).dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string message_to_json(const Message& message) {
    std::string out;
    out.reserve(text_size(message, -1));
    append_compact_message(out, message);
    return out;
}

std::string messages_to_json(const std::vector<Message>& messages) {
    std::size_t size = 2 + messages.size() + 8;  // and room for a caller's envelope
    for (const Message& m : messages) size += text_size(m, -1);
    std::string out;
    out.reserve(size);
    out += '[';
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (i > 0) out += ',';
        append_compact_message(out, messages[i]);
    }
    out += ']';
    return out;
}

// ---- Reading ----

namespace {

constexpr std::string_view kExpectString = "a string";
constexpr std::string_view kExpectSequence = "a sequence";
constexpr std::string_view kExpectConversation = "struct Conversation";
constexpr std::string_view kExpectConversationArray = "struct Conversation with 6 elements";
constexpr std::string_view kExpectMessage = "struct Message";
constexpr std::string_view kExpectMessageArray = "struct Message with 3 elements";

// The next value, which must be a string.
Result<std::string> read_text(JsonReader& r) {
    auto kind = r.peek();
    QUORVEL_RETURN_IF_ERROR(kind);
    if (*kind == JsonReader::Kind::String) return r.read_string();
    std::size_t at = r.token_offset();
    auto described = r.describe_value();
    QUORVEL_RETURN_IF_ERROR(described);
    return r.error_at(at, invalid_type(*described, kExpectString));
}

// The next value, which must be null (none) or a string.
Result<std::optional<std::string>> read_optional_text(JsonReader& r) {
    auto kind = r.peek();
    QUORVEL_RETURN_IF_ERROR(kind);
    if (*kind == JsonReader::Kind::Null) {
        QUORVEL_RETURN_IF_ERROR(r.read_null());
        return std::optional<std::string>();
    }
    auto text = read_text(r);
    QUORVEL_RETURN_IF_ERROR(text);
    return std::optional<std::string>(std::move(*text));
}

// A value of the wrong kind for a record or list.
Error wrong_kind(JsonReader& r, std::string_view expected) {
    std::size_t at = r.token_offset();
    auto described = r.describe_value();
    QUORVEL_RETURN_IF_ERROR(described);
    return r.error_at(at, invalid_type(*described, expected));
}

// One field of a record's JSON form: its key, and whether the object form
// must have it.
struct FieldName {
    std::string_view key;
    bool required;
};

// The two JSON forms of one record: an object (members in any order,
// unknown ones skipped, each field once, every required one present) or an
// array of all its fields in order. `read_field(i)` reads the value of field
// i at the reader's position; an error there ends the record.
Status read_record(JsonReader& r, std::span<const FieldName> fields, std::string_view expect_object,
                   std::string_view expect_array, const std::function<Status(std::size_t)>& read_field) {
    auto kind = r.peek();
    QUORVEL_RETURN_IF_ERROR(kind);
    if (*kind == JsonReader::Kind::Array) {
        QUORVEL_RETURN_IF_ERROR(r.begin_array());
        for (std::size_t i = 0; i < fields.size(); ++i) {
            auto more = r.next_element();
            QUORVEL_RETURN_IF_ERROR(more);
            if (!*more) return r.error_at(r.token_offset(), invalid_length(i, expect_array));
            QUORVEL_RETURN_IF_ERROR(read_field(i));
        }
        return r.end_array();
    }
    if (*kind != JsonReader::Kind::Object) return wrong_kind(r, expect_object);

    QUORVEL_RETURN_IF_ERROR(r.begin_object());
    std::vector<bool> seen(fields.size(), false);
    while (true) {
        auto key = r.next_key();
        QUORVEL_RETURN_IF_ERROR(key);
        if (!*key) break;
        std::size_t index = fields.size();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (**key == fields[i].key) index = i;
        }
        if (index == fields.size()) {
            QUORVEL_RETURN_IF_ERROR(r.skip_value());
            continue;
        }
        if (seen[index]) return r.error_at(r.token_offset(), duplicate_field(fields[index].key));
        seen[index] = true;
        QUORVEL_RETURN_IF_ERROR(read_field(index));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].required && !seen[i]) return r.error_at(r.token_offset(), missing_field(fields[i].key));
    }
    return {};
}

constexpr std::array<FieldName, 3> kMessageFields = {{{"role", true}, {"content", true}, {"created_at", true}}};

Result<Message> read_message(JsonReader& r) {
    Message m;
    std::string* fields[] = {&m.role, &m.content, &m.created_at};
    Status st = read_record(r, kMessageFields, kExpectMessage, kExpectMessageArray, [&](std::size_t i) -> Status {
        auto text = read_text(r);
        QUORVEL_RETURN_IF_ERROR(text);
        *fields[i] = std::move(*text);
        return {};
    });
    QUORVEL_RETURN_IF_ERROR(st);
    return m;
}

// Reads the message list at the reader's position (an array of message
// objects or three-string arrays).
Result<std::vector<Message>> deserialize_messages(JsonReader& reader) {
    auto kind = reader.peek();
    QUORVEL_RETURN_IF_ERROR(kind);
    if (*kind != JsonReader::Kind::Array) return wrong_kind(reader, kExpectSequence);
    QUORVEL_RETURN_IF_ERROR(reader.begin_array());
    std::vector<Message> messages;
    while (true) {
        auto more = reader.next_element();
        QUORVEL_RETURN_IF_ERROR(more);
        if (!*more) break;
        auto message = read_message(reader);
        QUORVEL_RETURN_IF_ERROR(message);
        messages.push_back(std::move(*message));
    }
    return messages;
}

// Conversation fields in declaration order; title and summary may be absent (none).
enum Field { kId, kTitle, kSummary, kMessages, kCreatedAt, kUpdatedAt, kFieldCount };
constexpr std::array<FieldName, kFieldCount> kConversationFields = {{{"id", true},
                                                                     {"title", false},
                                                                     {"summary", false},
                                                                     {"messages", true},
                                                                     {"created_at", true},
                                                                     {"updated_at", true}}};

Status read_field(JsonReader& r, Field field, Conversation& c) {
    switch (field) {
        case kId:
        case kCreatedAt:
        case kUpdatedAt: {
            auto text = read_text(r);
            QUORVEL_RETURN_IF_ERROR(text);
            std::string& target = field == kId ? c.id : field == kCreatedAt ? c.created_at : c.updated_at;
            target = std::move(*text);
            return {};
        }
        case kTitle:
        case kSummary: {
            auto text = read_optional_text(r);
            QUORVEL_RETURN_IF_ERROR(text);
            (field == kTitle ? c.title : c.summary) = std::move(*text);
            return {};
        }
        case kMessages: {
            auto messages = deserialize_messages(r);
            QUORVEL_RETURN_IF_ERROR(messages);
            c.messages = std::move(*messages);
            return {};
        }
        case kFieldCount: break;
    }
    return {};
}

Result<Conversation> read_conversation(JsonReader& r) {
    Conversation c;
    Status st = read_record(r, kConversationFields, kExpectConversation, kExpectConversationArray,
                            [&](std::size_t i) { return read_field(r, static_cast<Field>(i), c); });
    QUORVEL_RETURN_IF_ERROR(st);
    return c;
}

}  // namespace

Result<Conversation> conversation_from_json(std::string_view text) {
    JsonReader reader(text);
    auto conversation = read_conversation(reader);
    if (!conversation) return conversation;
    QUORVEL_RETURN_IF_ERROR(reader.finish());
    return conversation;
}

}  // namespace quorvel
