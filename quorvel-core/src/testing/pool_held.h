// PoolHeld: while one lives, every thread of a worker pool is held by a job
// that waits to be let go, as when other work (an ingest's embedding batches)
// keeps them all busy. Work started meanwhile must finish without them.
// Header-only.
#pragma once

#include <cstddef>
#include <latch>

#include "base/worker_pool.h"

namespace quorvel::testing {

class PoolHeld {
public:
    // Returns once every thread of the pool runs one of the holding jobs.
    explicit PoolHeld(WorkerPool& pool = shared_worker_pool())
        : started_(static_cast<std::ptrdiff_t>(pool.size())), holders_(pool) {
        for (std::size_t i = 0; i < pool.size(); ++i) {
            holders_.submit([this] {
                started_.count_down();
                release_.wait();
            });
        }
        started_.wait();
    }
    ~PoolHeld() {
        release_.count_down();
        holders_.wait();
    }
    PoolHeld(const PoolHeld&) = delete;
    PoolHeld& operator=(const PoolHeld&) = delete;

private:
    std::latch started_;
    std::latch release_{1};
    JobGroup holders_;
};

}  // namespace quorvel::testing
