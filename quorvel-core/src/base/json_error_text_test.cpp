#include "base/json_error_text.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

namespace quorvel {
namespace {

// The embedder and the chat client each stripped the tag with a copy of their
// own: the client took off any leading "[...] ", the embedder only the
// parser's "[json.exception...] ". The rows where they disagreed keep the
// embedder's reading; the client only ever passes the parser's messages.
TEST(JsonErrorText, StripsOnlyTheParsersTag) {
    struct Case {
        std::string what;
        std::string text;
    };
    const Case cases[] = {
        {"[json.exception.parse_error.101] parse error at line 1, column 2: syntax error",
         "parse error at line 1, column 2: syntax error"},
        {"[json.exception.type_error.302] type must be string, but is null", "type must be string, but is null"},
        // Only the first "] " ends the tag.
        {"[json.exception.parse_error.101] last read: '[] '", "last read: '[] '"},
        {"[json.exception.parse_error.101]", "[json.exception.parse_error.101]"},
        {"[json.exception.parse_error.101]no space", "[json.exception.parse_error.101]no space"},
        {"", ""},
        {"no tag] at all", "no tag] at all"},
        // Where the two copies differed: another tag stays.
        {"[other] text", "[other] text"},
        {"[] text", "[] text"},
        {"[json] text", "[json] text"},
    };
    for (const Case& c : cases) EXPECT_EQ(json_error_text(c.what), c.text) << c.what;
}

// Every message the parser throws carries its tag, so both callers see the
// text they saw before.
TEST(JsonErrorText, EveryParserExceptionLosesItsTag) {
    auto text_of = [](auto&& throwing) -> std::string {
        try {
            throwing();
        } catch (const nlohmann::json::exception& e) {
            const std::string what = e.what();
            EXPECT_EQ(what.rfind("[json.exception.", 0), 0u) << what;
            return json_error_text(what);
        }
        ADD_FAILURE() << "no exception";
        return "";
    };
    using nlohmann::json;
    EXPECT_EQ(text_of([] { json j = json::parse("{"); }),
              "parse error at line 1, column 2: syntax error while parsing object key - unexpected end of input; "
              "expected string literal");
    EXPECT_EQ(text_of([] { (void)json(nullptr).get<std::string>(); }), "type must be string, but is null");
    EXPECT_EQ(text_of([] { (void)json::array().at(3); }), "array index 3 is out of range");
    EXPECT_EQ(text_of([] { (void)json::object().at("k"); }), "key 'k' not found");
}

}  // namespace
}  // namespace quorvel
