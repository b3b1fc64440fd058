// WorkerPool: the core's one set of worker threads, shared by everything that
// spreads work over processors (embedding batches, the search's scan, the
// index loader). JobGroup: the jobs of one caller, submitted to a pool and
// waited for together.
//
// A wait never needs a free pool thread: JobGroup::wait runs the group's jobs
// that no pool thread has started yet on the waiting thread itself, and
// blocks only while a pool thread is running one of them. So a group finishes even while every
// pool thread is busy with other work (a search during an ingest), when a job
// waits for a group of its own, and when the system started no pool thread.
//
// Threads: submit and wait may be called from any thread, jobs included; one
// group belongs to the thread that made it (submit from its jobs is fine).
// A group's jobs start in the order they were submitted (several may run at
// once). Jobs must not throw (the process ends if one does): they catch what
// they expect.
// Failure: a pool that cannot start all its threads runs with fewer, down to
// none (then every job runs in the wait of its group).
// Locks: the pool's one mutex comes last in the system's lock order
// (quorvel-ui/src/commands/state.h): no job runs while it is held.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"

namespace quorvel {

class WorkerPool {
public:
    // Starts up to `threads` threads (fewer when the system refuses more).
    explicit WorkerPool(std::size_t threads);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    // Runs the jobs still queued, then ends the threads.
    ~WorkerPool();

    // The number of threads that started.
    std::size_t size() const { return threads_.size(); }

private:
    friend class JobGroup;
    // A group's jobs not started yet and the number running. Shared with the
    // queue's tickets, which may outlive the group. Its fields are guarded by
    // the pool's mutex_, which an annotation here cannot name (the state
    // holds no pool), so only the comment says so.
    struct GroupState {
        std::deque<std::function<void()>> waiting;
        std::size_t running = 0;
        std::condition_variable changed;  // waited on with mutex_
    };

    void work() EXCLUDES(mutex_);

    Mutex mutex_;
    std::condition_variable queued_;  // waited on with mutex_
    // One ticket per submitted job, in submission order. A pool thread takes
    // the oldest and starts the oldest waiting job of that ticket's group; a
    // ticket whose job a waiter ran already is dropped.
    std::deque<std::shared_ptr<GroupState>> tickets_ GUARDED_BY(mutex_);
    bool stopping_ GUARDED_BY(mutex_) = false;
    // Unguarded: filled by the constructor before any job is submitted and
    // never changed until the destructor, so it is read without the mutex.
    std::vector<std::thread> threads_;
};

// The process-wide pool: one thread per logical processor, started on first
// use and never destroyed (threads still running at exit must find it).
WorkerPool& shared_worker_pool();

class JobGroup {
public:
    explicit JobGroup(WorkerPool& pool = shared_worker_pool());
    JobGroup(const JobGroup&) = delete;
    JobGroup& operator=(const JobGroup&) = delete;
    // Waits for the group's jobs.
    ~JobGroup();

    void submit(std::function<void()> job) EXCLUDES(pool_.mutex_);
    // Returns once every job submitted so far has finished, running those not
    // yet started on this thread.
    void wait() EXCLUDES(pool_.mutex_);

private:
    WorkerPool& pool_;
    std::shared_ptr<WorkerPool::GroupState> state_;
};

}  // namespace quorvel
