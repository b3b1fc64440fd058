/*
 * Checks the conversation records: creation and stamping, the JSON writer's exact output against
 * what nlohmann writes for the same tree, round trips through conversation_from_json, the reader's
 * object and array forms, and its refusals with their exact messages and positions. Truncated and
 * randomly mutated documents must be refused with a position rather than read or crash. The last
 * test drives JsonReader by hand to pin down its order of calls, its number kinds and its offsets.
 * Each test builds its own Conversation, so no state is shared between them.
 */
#include "quorvel/records.h"
#include "quorvel/clock.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "records/records_testing.h"

namespace quorvel {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// The id is kept as given. The expected compact text fixes the field order (id, title, summary,
// messages, created_at, updated_at), writes an absent title and summary as null, and puts no
// blanks anywhere.
TEST(Records, NewConversationIsEmptyAndStampedOnce) {
    Conversation c = new_conversation("20260101_120000");
    EXPECT_EQ(c.created_at, c.updated_at);
    EXPECT_TRUE(c.messages.empty());
    EXPECT_EQ(conversation_to_json(c),
              R"({"id":"20260101_120000","title":null,"summary":null,"messages":[],"created_at":")" +
                  c.created_at + R"(","updated_at":")" + c.updated_at + R"("})");
}

// Fixed stamps of "100" show whether add_message touched created_at. updated_at is only bounded by
// two clock reads taken around the calls, because the clock may tick between them.
TEST(Records, AddMessageStampsUpdateAndKeepsTheRest) {
    Conversation c = new_conversation("s");
    c.created_at = "100";
    c.updated_at = "100";
    c.title = "t";
    std::string before = now_unix_seconds();
    add_message(c, Message{"user", "hello", "42"});
    add_message(c, Message{"assistant", "hi", "43"});
    std::string after = now_unix_seconds();
    EXPECT_EQ(c.created_at, "100");
    EXPECT_GE(std::stoull(c.updated_at), std::stoull(before));
    EXPECT_LE(std::stoull(c.updated_at), std::stoull(after));
    ASSERT_EQ(c.messages.size(), 2u);
    EXPECT_EQ(c.messages[0], (Message{"user", "hello", "42"}));
    EXPECT_EQ(c.messages[1].created_at, "43");
    EXPECT_EQ(c.title, "t");
    EXPECT_FALSE(c.summary.has_value());
}

TEST(Records, PrettyFormIsTheHistoryFileLayout) {
    Conversation c;
    c.id = "20250517_093015";
    c.title = "今日の天気";
    c.messages = {{"user", "a\"b\\c\n\t\b\f\r\x01\x1f\x7f/é", "1747474215"},
                  {"assistant", "晴れ", "1747474216"}};
    c.created_at = "1747474215";
    c.updated_at = "1747474216";
    EXPECT_EQ(conversation_to_json(c, 2),
              "{\n"
              "  \"id\": \"20250517_093015\",\n"
              "  \"title\": \"今日の天気\",\n"
              "  \"summary\": null,\n"
              "  \"messages\": [\n"
              "    {\n"
              "      \"role\": \"user\",\n"
              "      \"content\": \"a\\\"b\\\\c\\n\\t\\b\\f\\r\\u0001\\u001f\x7f/é\",\n"
              "      \"created_at\": \"1747474215\"\n"
              "    },\n"
              "    {\n"
              "      \"role\": \"assistant\",\n"
              "      \"content\": \"晴れ\",\n"
              "      \"created_at\": \"1747474216\"\n"
              "    }\n"
              "  ],\n"
              "  \"created_at\": \"1747474215\",\n"
              "  \"updated_at\": \"1747474216\"\n"
              "}");

    // An empty message list is written as [] with no line break inside it. A present but empty
    // summary is "" rather than null.
    Conversation empty;
    empty.id = "x";
    empty.summary = "";
    EXPECT_EQ(conversation_to_json(empty, 2),
              "{\n  \"id\": \"x\",\n  \"title\": null,\n  \"summary\": \"\",\n  \"messages\": [],\n"
              "  \"created_at\": \"\",\n  \"updated_at\": \"\"\n}");
    // A single message is always written in the compact form, whatever layout history files use.
    EXPECT_EQ(message_to_json(Message{"user", "x", "1"}), R"({"role":"user","content":"x","created_at":"1"})");
}

// 0xff in the id and a lone 0xe9 are not valid UTF-8, so each is written as U+FFFD (EF BF BD).
// Reading the text back gives the replaced text, not the original bytes.
TEST(Records, InvalidUtf8IsWrittenAsReplacementCharacters) {
    Conversation c;
    c.id = "a\xff" "b";
    c.messages = {{"user", "caf\xe9", "1"}};
    std::string json = conversation_to_json(c);
    EXPECT_NE(json.find("\"a\xEF\xBF\xBD" "b\""), std::string::npos) << json;
    auto back = conversation_from_json(json);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->messages[0].content, "caf\xEF\xBF\xBD");
}

// Both forms are exactly what the JSON library writes for the record's tree
// (the forms replies and history files had), for every ASCII character and
// for text beyond it.
TEST(Records, JsonFormsAreTheJsonLibrarysForEveryCharacter) {
    // The cases are empty text, ASCII, multi-byte text, a four-byte emoji, U+2028, DEL, and quote,
    // backslash and slash. Then come every ASCII byte in one string and each control character
    // followed by 'x'.
    std::vector<std::string> texts = {"", "plain", "日本語の本文", "é😀\u2028", "\x7f", "a\"b\\c/d"};
    std::string every_ascii;
    for (int c = 0; c < 128; ++c) every_ascii += static_cast<char>(c);
    texts.push_back(every_ascii);
    for (int c = 0; c < 0x20; ++c) texts.push_back(std::string(1, static_cast<char>(c)) + "x");

    // Builds the same tree by hand and dumps it the library's way. The direct writer must match it
    // byte for byte; indent 0 still gives line breaks, but no blanks.
    const auto library_form = [](const Conversation& c, int indent = -1) {
        nlohmann::ordered_json j = nlohmann::ordered_json::object();
        j["id"] = c.id;
        j["title"] = c.title ? nlohmann::ordered_json(*c.title) : nlohmann::ordered_json(nullptr);
        j["summary"] = c.summary ? nlohmann::ordered_json(*c.summary) : nlohmann::ordered_json(nullptr);
        j["messages"] = nlohmann::ordered_json::array();
        for (const Message& m : c.messages) {
            j["messages"].push_back(nlohmann::ordered_json{{"role", m.role}, {"content", m.content}, {"created_at", m.created_at}});
        }
        j["created_at"] = c.created_at;
        j["updated_at"] = c.updated_at;
        return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string& t = texts[i];
        SCOPED_TRACE(i);
        Conversation c;
        c.id = t;
        c.title = t;
        // Only even cases get a summary, so both a null and a string summary are compared.
        if (i % 2 == 0) c.summary = t + t;
        c.messages = {{t, t, t}, {"assistant", t + "!", "1"}};
        c.created_at = t;
        c.updated_at = t;
        for (int indent : {-1, 0, 2, 4}) EXPECT_EQ(conversation_to_json(c, indent), library_form(c, indent)) << indent;
        // The expected message is cut from a one-message conversation's compact form, from the "{"
        // after "[" through the "}" before "]".
        const std::string message = library_form(Conversation{"", std::nullopt, std::nullopt, {c.messages[0]}, "", ""});
        const std::size_t open = message.find("[{");
        EXPECT_EQ(message_to_json(c.messages[0]), message.substr(open + 1, message.rfind("}]") - open));
        const std::string list = library_form(c, -1);
        // Adding 11 skips the 11 characters of "\"messages\":", so list_open lands on the "[". The
        // length then runs through the "]" before ",\"created_at\"".
        const std::size_t list_open = list.find("\"messages\":[") + 11;
        EXPECT_EQ(messages_to_json(c.messages), list.substr(list_open, list.rfind("],\"created_at\"") + 1 - list_open));
    }
    EXPECT_EQ(messages_to_json({}), "[]");
    // A default Conversation has every string empty and both optionals absent.
    Conversation none;
    for (int indent : {-1, 0, 2}) EXPECT_EQ(conversation_to_json(none, indent), library_form(none, indent)) << indent;
}

// An empty title, a negative stamp, a zero-padded stamp and "not a number" as a message time must
// all come back unchanged. The reader keeps these fields as text and never parses them.
TEST(Records, RoundTripKeepsEveryField) {
    Conversation c;
    c.id = "20250517_093015";
    c.title = "";
    c.summary = "要約 \"quoted\"\n";
    c.messages = {{"user", "こんにちは\t😀", "not a number"}, {"tool", "", ""}};
    c.created_at = "-5";
    c.updated_at = "0001";
    for (int indent : {-1, 0, 2, 4}) {
        auto back = conversation_from_json(conversation_to_json(c, indent));
        ASSERT_TRUE(back.ok()) << back.error();
        EXPECT_EQ(*back, c);
    }
    // An absent title must come back absent, not as "".
    Conversation none;
    none.id = "x";
    auto back = conversation_from_json(conversation_to_json(none, 2));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, none);
    EXPECT_FALSE(back->title.has_value());
}

TEST(Records, ReadsObjectAndArrayForms) {
    // Members in any order, unknown members of any shape skipped, optional ones absent.
    auto loose = conversation_from_json(
        " \r\n\t{\"updated_at\":\"2\",\"extra\":{\"a\":[1,2.5e3,{\"b\":null}],\"id\":5},\"messages\":"
        "[{\"created_at\":\"1\",\"content\":\"c\\u00e9\\ud83d\\ude00\\/\",\"role\":\"user\",\"Role\":7}],"
        "\"created_at\":\"1\",\"extra\":true,\"id\":\"s\"}\n");
    ASSERT_TRUE(loose.ok()) << loose.error();
    EXPECT_EQ(loose->id, "s");
    EXPECT_FALSE(loose->title.has_value());
    EXPECT_FALSE(loose->summary.has_value());
    ASSERT_EQ(loose->messages.size(), 1u);
    // The surrogate pair decodes to one four-byte UTF-8 character, and "\/" decodes to "/".
    EXPECT_EQ(loose->messages[0], (Message{"user", "cé😀/", "1"}));

    auto nulls = conversation_from_json(
        R"({"id":"s","title":null,"summary":null,"messages":[],"created_at":"1","updated_at":"2"})");
    ASSERT_TRUE(nulls.ok()) << nulls.error();
    EXPECT_FALSE(nulls->title.has_value());
    auto empty_title = conversation_from_json(
        R"({"id":"s","title":"","messages":[],"created_at":"1","updated_at":"2"})");
    ASSERT_TRUE(empty_title.ok()) << empty_title.error();
    EXPECT_EQ(empty_title->title, "");

    // The array form lists all six fields in order. Each message inside it may be either a
    // three-string array or an object.
    auto arrays = conversation_from_json(R"(["s", "t", null, [["user","u","1"], {"role":"assistant","content":"a","created_at":"2"}], "1", "2"])");
    ASSERT_TRUE(arrays.ok()) << arrays.error();
    EXPECT_EQ(arrays->title, "t");
    EXPECT_FALSE(arrays->summary.has_value());
    ASSERT_EQ(arrays->messages.size(), 2u);
    EXPECT_EQ(arrays->messages[0], (Message{"user", "u", "1"}));
    EXPECT_EQ(arrays->messages[1], (Message{"assistant", "a", "2"}));
    EXPECT_EQ(arrays->updated_at, "2");
}

TEST(Records, ReaderRefusesWithTheFirstFaultAndItsPosition) {
    struct Case {
        std::string json;
        std::string error;
    };
    const std::string tail = R"("created_at":"1","updated_at":"1"})";
    // Worked positions: in {"id":"a","title":5, the 5 is the 19th character, hence column 19. A
    // missing field is reported at the object's closing brace (column 41 in the second case). A
    // duplicate is reported at the repeated key (column 24 is the second "title").
    // 18446744073709551615 stays an integer and one more becomes floating point. The nesting case
    // fails at column 133, which is the 128th '[' after the five characters of {"x":.
    const std::vector<Case> cases = {
        // Records and their fields.
        {R"({"id":"a","title":5,"messages":[],)" + tail,
         "invalid type: integer `5`, expected a string at line 1 column 19"},
        {R"({"id":"a","messages":[],"updated_at":"1"})", "missing field `created_at` at line 1 column 41"},
        {R"({"title":"t","created_at":"1","updated_at":"1"})", "missing field `id` at line 1 column 47"},
        {R"({"id":"a","messages":[{"role":"u","role":"v","content":"c","created_at":"1"}],)" + tail,
         "duplicate field `role` at line 1 column 35"},
        {R"({"id":"a","title":null,"title":"t","messages":[],)" + tail, "duplicate field `title` at line 1 column 24"},
        {R"({"id":"a","messages":null,)" + tail, "invalid type: null, expected a sequence at line 1 column 22"},
        {R"({"id":"a","messages":"a\"b\\",)" + tail,
         R"(invalid type: string "a\"b\\", expected a sequence at line 1 column 22)"},
        {R"({"id":"a","messages":{},)" + tail, "invalid type: map, expected a sequence at line 1 column 22"},
        {R"({"id":"a","messages":[["user","x"]],)" + tail,
         "invalid length 2, expected struct Message with 3 elements at line 1 column 34"},
        {R"({"id":"a","messages":[["user","x","1","extra"]],)" + tail, "trailing characters at line 1 column 38"},
        {R"({"id":"a","messages":[1],)" + tail, "invalid type: integer `1`, expected struct Message at line 1 column 23"},
        {R"({"id":"a","messages":[{"Role":"u","content":"c","created_at":"1"}],)" + tail,
         "missing field `role` at line 1 column 65"},
        {R"({"id":"a","messages":[{"role":"u","content":7,"created_at":"1"}],)" + tail,
         "invalid type: integer `7`, expected a string at line 1 column 45"},
        {R"(["a",null,null,[],"1"])", "invalid length 5, expected struct Conversation with 6 elements at line 1 column 22"},
        {R"([])", "invalid length 0, expected struct Conversation with 6 elements at line 1 column 2"},
        {R"(["a",null,null,[],"1","2","3"])", "trailing characters at line 1 column 26"},
        {R"(["a",null,false,[],"1","2"])", "invalid type: boolean `false`, expected a string at line 1 column 11"},
        {"\"x\"", "invalid type: string \"x\", expected struct Conversation at line 1 column 1"},
        {"5.0", "invalid type: floating point `5.0`, expected struct Conversation at line 1 column 1"},
        {"-12", "invalid type: integer `-12`, expected struct Conversation at line 1 column 1"},
        {"true", "invalid type: boolean `true`, expected struct Conversation at line 1 column 1"},
        {"null", "invalid type: null, expected struct Conversation at line 1 column 1"},
        {"{\n  \"id\": \"a\",\n  \"updated_at\": 1e2\n}", "invalid type: floating point `100.0`, expected a string at line 3 column 17"},
        {R"({"id":-0.0})", "invalid type: floating point `-0.0`, expected a string at line 1 column 7"},
        {R"({"id":18446744073709551615})", "invalid type: integer `18446744073709551615`, expected a string at line 1 column 7"},
        {R"({"id":18446744073709551616})", "invalid type: floating point `18446744073709552000.0`, expected a string at line 1 column 7"},
        {R"({"id":-9223372036854775808})", "invalid type: integer `-9223372036854775808`, expected a string at line 1 column 7"},
        {"{\"id\":\"日本\",\"title\":[1]}", "invalid type: sequence, expected a string at line 1 column 20"},
        // Malformed text.
        {"", "EOF while parsing a value at line 1 column 1"},
        {"  \n ", "EOF while parsing a value at line 2 column 2"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {R"(["a",null,null,[],"1","2"] x)", "trailing characters at line 1 column 28"},
        {R"({"id":"a",})", "trailing comma at line 1 column 11"},
        {R"({"x":[[],]})", "trailing comma at line 1 column 10"},
        {R"({"id" "a"})", "expected `:` at line 1 column 7"},
        {R"({id:"a"})", "key must be a string at line 1 column 2"},
        {R"({"id":"a" "title":null})", "expected `,` or `}` at line 1 column 11"},
        {R"({"id":"a)", "EOF while parsing a string at line 1 column 9"},
        {R"({"id":"a")", "EOF while parsing an object at line 1 column 10"},
        {"{\"id\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
        {R"({"id":"\q"})", "invalid escape at line 1 column 8"},
        {R"({"id":"\ud800"})", "lone leading surrogate in hex escape at line 1 column 8"},
        {R"({"id":"\udc00"})", "lone trailing surrogate in hex escape at line 1 column 8"},
        {R"({"id":"\u12G4"})", "invalid escape at line 1 column 8"},
        {"{\"id\":\"\xff\"}", "invalid unicode code point at line 1 column 8"},
        {"{\"id\":\"\xed\xa0\x80\"}", "invalid unicode code point at line 1 column 8"},
        {R"({"id":01})", "invalid number at line 1 column 8"},
        {R"({"id":1.})", "invalid number at line 1 column 9"},
        {R"({"id":-})", "invalid number at line 1 column 8"},
        {R"({"id":1e400})", "number out of range at line 1 column 7"},
        {R"({"id":nul})", "expected value at line 1 column 7"},
        {R"({"id":tru)", "EOF while parsing a value at line 1 column 10"},
        {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
        {"{\"x\":" + std::string(200, '['), "recursion limit exceeded at line 1 column 133"},
    };
    // Only the first fault is reported, so each message is compared whole.
    for (const Case& c : cases) {
        auto result = conversation_from_json(c.json);
        ASSERT_FALSE(result.ok()) << c.json;
        EXPECT_EQ(result.error(), c.error) << c.json;
    }
}

// The content holds quotes and a literal backslash before 'u', so some cuts end inside an escape
// sequence.
TEST(Records, ReaderSurvivesEveryTruncationOfAValidDocument) {
    Conversation c;
    c.id = "20250517_093015";
    c.title = "タイトル";
    c.messages = {{"user", "q \"x\" \\u", "1"}, {"assistant", "a", "2"}};
    c.created_at = "1";
    c.updated_at = "2";
    const std::string json = conversation_to_json(c, 2);
    // n starts at 0, so the empty text is included; every proper prefix must be refused.
    for (std::size_t n = 0; n < json.size(); ++n) {
        auto result = conversation_from_json(json.substr(0, n));
        EXPECT_FALSE(result.ok()) << n;
    }
    // The uncut text reads, so each refusal above comes from the cut alone.
    EXPECT_TRUE(conversation_from_json(json).ok());
}

TEST(Records, ReaderSurvivesMutatedDocuments) {
    Conversation c;
    c.id = "20250517_093015";
    c.title = "t";
    c.messages = {{"user", "q\u00e9", "1"}, {"assistant", "a", "2"}};
    c.created_at = "1";
    c.updated_at = "2";
    const std::string json = conversation_to_json(c, 2);
    // A fixed seed makes the 5000 rounds the same on every run. Only the upper 24 bits are
    // returned, because the low bits of this kind of generator repeat with a short period.
    std::uint32_t state = 777;
    auto next = [&state]() {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    // The alphabet holds JSON punctuation, letters that start literals and escapes, number
    // characters, whitespace, a UTF-8 lead byte without its continuation, and 0xff, so the edits
    // reach every part of the grammar.
    const std::string alphabet = "[]{}:,\"\\ntfu0-.e9 \n\xe6\xff";
    for (int round = 0; round < 5000; ++round) {
        std::string doc = json;
        // Each round makes one to four edits: replace one byte, erase one to eight bytes, or
        // insert one byte.
        int edits = 1 + static_cast<int>(next() % 4);
        for (int e = 0; e < edits && !doc.empty(); ++e) {
            std::size_t at = next() % doc.size();
            char ch = alphabet[next() % alphabet.size()];
            switch (next() % 3) {
                case 0: doc[at] = ch; break;
                case 1: doc.erase(at, 1 + next() % 8); break;
                default: doc.insert(at, 1, ch); break;
            }
        }
        auto result = conversation_from_json(doc);
        // A mutation may still leave valid JSON, so success is allowed. Only a refusal that names
        // no position fails the test.
        if (!result.ok()) ASSERT_NE(result.error().find(" at line "), std::string::npos) << doc;
    }
}

// Calls begin_object and begin_array directly, without peek. next_element and next_key give false
// or none at a closing bracket, and finish succeeds when only whitespace follows.
TEST(JsonReader, WalksValuesInTextOrder) {
    JsonReader r(R"( {"a": [true, false, null, -1, 2, 0.5, "s"], "b": {}} )");
    ASSERT_TRUE(r.begin_object().ok());
    auto key = r.next_key();
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(**key, "a");
    ASSERT_TRUE(r.begin_array().ok());
    ASSERT_TRUE(*r.next_element());
    EXPECT_TRUE(*r.read_boolean());
    ASSERT_TRUE(*r.next_element());
    EXPECT_FALSE(*r.read_boolean());
    ASSERT_TRUE(*r.next_element());
    EXPECT_TRUE(r.read_null().ok());
    ASSERT_TRUE(*r.next_element());
    auto n = r.read_number();
    // The number kind follows the text: -1 is Signed, 2 is read as unsigned, and 0.5 is float.
    EXPECT_EQ(n->type, JsonReader::Number::Type::Signed);
    EXPECT_EQ(n->signed_value, -1);
    ASSERT_TRUE(*r.next_element());
    EXPECT_EQ(r.read_number()->unsigned_value, 2u);
    ASSERT_TRUE(*r.next_element());
    EXPECT_EQ(r.read_number()->float_value, 0.5);
    ASSERT_TRUE(*r.next_element());
    auto kind = r.peek();
    EXPECT_EQ(*kind, JsonReader::Kind::String);
    // token_offset is a 0-based byte offset that counts the leading blank; the quote of "s" is
    // byte 39.
    EXPECT_EQ(r.token_offset(), 39u);
    EXPECT_EQ(*r.read_string(), "s");
    EXPECT_FALSE(*r.next_element());
    key = r.next_key();
    EXPECT_EQ(**key, "b");
    // skip_value passes over the whole {} value, so the next next_key meets the outer object's
    // end.
    EXPECT_TRUE(r.skip_value().ok());
    key = r.next_key();
    ASSERT_TRUE(key.ok());
    EXPECT_FALSE(key->has_value());
    EXPECT_TRUE(r.finish().ok());

    JsonReader lines("a\n日本x");
    EXPECT_EQ(lines.line_column(8).line, 2u);
    EXPECT_EQ(lines.line_column(8).column, 3u);
}

}  // namespace
}  // namespace quorvel
