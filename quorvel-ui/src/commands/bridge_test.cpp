#include "commands/bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "testing/threads_refused.h"

namespace quorvel::ui {
namespace {

// A task the system gives no thread is dropped: its reply answers with an
// error at once, nothing waits for it, and later tasks run as before.
TEST(TaskRunner, TaskWhoseThreadCannotStartAnswersAndLeavesNothingWaiting) {
    std::mutex mutex;
    std::vector<CommandOutcome> answers;
    auto reply_to = [&] {
        return std::make_shared<Reply>([&](CommandOutcome o) {
            std::lock_guard lock(mutex);
            answers.push_back(std::move(o));
        });
    };
    std::atomic<int> ran{0};
    TaskRunner tasks;
    {
        testing::ThreadsRefused refused;
        auto reply = reply_to();
        tasks.spawn([reply, &ran] {
            ++ran;
            reply->ok("{}");
        });
    }
    EXPECT_EQ(ran.load(), 0);
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_FALSE(answers[0].ok);
        EXPECT_EQ(answers[0].text, "Command ended without an answer");
    }
    tasks.wait_idle();  // returns: the dropped task is not counted

    auto reply = reply_to();
    tasks.spawn([reply, &ran] {
        ++ran;
        reply->ok("{}");
    });
    reply.reset();
    tasks.wait_idle();
    EXPECT_EQ(ran.load(), 1);
    std::lock_guard lock(mutex);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_TRUE(answers[1].ok);
}

}  // namespace
}  // namespace quorvel::ui
