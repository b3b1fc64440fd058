/*
 * Tests that a new conversation has no messages, equal creation and update stamps, and null title
 * and summary in its JSON.
 */
#include "quorvel/records.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(Records, NewConversationIsEmptyAndStampedOnce) {
    Conversation c = new_conversation("20260101_120000");
    EXPECT_EQ(c.created_at, c.updated_at);
    EXPECT_TRUE(c.messages.empty());
    // Timestamps are spliced in from the object, so only the key order and fixed values are
    // checked.
    EXPECT_EQ(conversation_to_json(c),
              R"({"id":"20260101_120000","title":null,"summary":null,"messages":[],"created_at":")" +
                  c.created_at + R"(","updated_at":")" + c.updated_at + R"("})");
}

}  // namespace
}  // namespace quorvel
