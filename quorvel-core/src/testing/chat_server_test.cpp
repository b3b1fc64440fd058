// The loopback servers themselves: scripted replies in order, requests recorded.
#include "testing/chat_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

namespace quorvel::testing {
namespace {

// The two pushed replies are used in order, and the third request finds the queue empty, so it
// gets the default fallback, a 500. The double slash in the first target shows that the path is
// recorded exactly as sent.
TEST(ChatServerTest, AnswersInOrderAndRecordsRequests) {
    ChatServer server;
    server.push(plain_reply("one"));
    server.push(stream_reply({"a", "b"}));
    httplib::Client client("127.0.0.1", server.port());
    auto r1 = client.Post("/v1//chat/completions", httplib::Headers{{"X-Test", "1"}}, "{\"q\":1}", "application/json");
    ASSERT_TRUE(r1);
    EXPECT_EQ(r1->status, 200);
    EXPECT_EQ(r1->body, completion_json("one"));
    auto r2 = client.Post("/chat/completions", "{}", "application/json");
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->get_header_value("Content-Type"), "text/event-stream");
    // With `done` left at true, stream_reply adds the [DONE] event after one event per content.
    EXPECT_EQ(r2->body, sse_event(chunk_json("a")) + sse_event(chunk_json("b")) + "data: [DONE]\n\n");
    auto r3 = client.Post("/chat/completions", "{}", "application/json");
    ASSERT_TRUE(r3);
    EXPECT_EQ(r3->status, 500);

    // The request answered by the fallback is recorded too, so there are three.
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/v1//chat/completions");
    // Header names are compared without case, so "x-test" finds the "X-Test" header that was sent.
    EXPECT_EQ(reqs[0].header("x-test").value_or(""), "1");
    EXPECT_EQ(reqs[0].body, "{\"q\":1}");
}

TEST(ChatServerTest, CutStreamEndsTheConnectionEarly) {
    ChatServer server;
    // With no [DONE] and a cut after the pieces, the chunked body never ends properly, so
    // httplib's Post returns no result.
    ScriptedReply r = stream_reply({"a"}, false);
    r.cut_after_pieces = true;
    server.push(r);
    httplib::Client client("127.0.0.1", server.port());
    auto res = client.Post("/chat/completions", "{}", "application/json");
    EXPECT_FALSE(res);
}

TEST(RawServerTest, SendsItsBytesAndCloses) {
    // These bytes form a complete response with a two-byte body, so the client reads "hi", and
    // exactly one connection is counted.
    RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi");
    httplib::Client client("127.0.0.1", server.port());
    auto res = client.Post("/x", "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "hi");
    EXPECT_EQ(server.connection_count(), 1u);
}

}  // namespace
}  // namespace quorvel::testing
