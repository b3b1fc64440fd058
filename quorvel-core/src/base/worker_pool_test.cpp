#include "base/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "testing/pool_held.h"
#include "testing/threads_refused.h"

namespace quorvel {
namespace {

TEST(WorkerPool, GroupWaitsForEveryJobAndRunsTheUnstartedOnesItself) {
    for (std::size_t threads : {0, 1, 4}) {
        SCOPED_TRACE(threads);
        WorkerPool pool(threads);
        EXPECT_EQ(pool.size(), threads);
        std::vector<int> done(200, 0);
        std::atomic<int> on_caller{0};
        const auto caller = std::this_thread::get_id();
        JobGroup group(pool);
        for (std::size_t i = 0; i < done.size(); ++i) {
            group.submit([&, i] {
                done[i] = 1;
                if (std::this_thread::get_id() == caller) ++on_caller;
            });
        }
        group.wait();
        EXPECT_EQ(std::count(done.begin(), done.end(), 1), 200);
        if (threads == 0) EXPECT_EQ(on_caller.load(), 200);
    }
}

// Every pool thread held by another group's jobs (say, an ingest's embedding
// batches): a search's group must still finish, on its own thread.
TEST(WorkerPool, GroupFinishesWhileEveryPoolThreadIsBusy) {
    WorkerPool pool(2);
    testing::PoolHeld held(pool);
    int sum = 0;
    JobGroup group(pool);
    for (int i = 1; i <= 10; ++i) group.submit([&sum, i] { sum += i; });
    group.wait();
    EXPECT_EQ(sum, 55);
}

// Jobs that wait for groups of their own, more of them than there are
// threads, down to several levels: nobody waits for a job nobody can start.
TEST(WorkerPool, JobsWaitingForTheirOwnGroupsDoNotDeadlock) {
    WorkerPool pool(2);
    std::atomic<int> leaves{0};
    std::function<void(int)> spread = [&](int depth) {
        if (depth == 0) {
            ++leaves;
            return;
        }
        JobGroup inner(pool);
        for (int i = 0; i < 4; ++i) inner.submit([&, depth] { spread(depth - 1); });
        inner.wait();
    };
    spread(4);
    EXPECT_EQ(leaves.load(), 256);
}

// Jobs submitted by a job join the group; the wait covers them too.
TEST(WorkerPool, WaitCoversJobsSubmittedByJobs) {
    WorkerPool pool(3);
    std::atomic<int> count{0};
    JobGroup group(pool);
    for (int i = 0; i < 8; ++i) {
        group.submit([&] {
            ++count;
            group.submit([&] { ++count; });
        });
    }
    group.wait();
    EXPECT_EQ(count.load(), 16);
}

TEST(WorkerPool, APoolWhoseThreadsCannotStartRunsJobsInTheWait) {
    std::unique_ptr<WorkerPool> pool;
    {
        testing::ThreadsRefused refused;
        pool = std::make_unique<WorkerPool>(4);
    }
    EXPECT_EQ(pool->size(), 0u);
    int sum = 0;
    JobGroup group(*pool);
    for (int i = 1; i <= 4; ++i) group.submit([&sum, i] { sum += i; });
    group.wait();
    EXPECT_EQ(sum, 10);
}

}  // namespace
}  // namespace quorvel
