#include "base/worker_pool.h"

#include <system_error>
#include <utility>

namespace quorvel {

namespace {

// Runs a job; noexcept so that a job that throws ends the process at once
// instead of leaving its group's count of running jobs wrong.
void run_job(std::function<void()>& job) noexcept { job(); }

}  // namespace

WorkerPool::WorkerPool(std::size_t threads) {
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        try {
            threads_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            break;  // no more threads to be had: the waiters do the rest
        }
    }
}

WorkerPool::~WorkerPool() {
    {
        MutexLock<Mutex> lock(mutex_);
        stopping_ = true;
    }
    queued_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void WorkerPool::work() {
    MutexLock<Mutex> lock(mutex_);
    while (true) {
        while (tickets_.empty() && !stopping_) mutex_.wait(queued_);
        if (tickets_.empty()) return;
        std::shared_ptr<GroupState> group = std::move(tickets_.front());
        tickets_.pop_front();
        if (group->waiting.empty()) continue;  // its waiter ran the job already
        std::function<void()> job = std::move(group->waiting.front());
        group->waiting.pop_front();
        ++group->running;
        mutex_.unlock();
        run_job(job);
        job = nullptr;  // what the job holds goes before its group hears of the end
        mutex_.lock();
        --group->running;
        group->changed.notify_all();
    }
}

WorkerPool& shared_worker_pool() {
    static WorkerPool* pool = [] {
        const unsigned n = std::thread::hardware_concurrency();
        return new WorkerPool(n == 0 ? 1 : n);
    }();
    return *pool;
}

JobGroup::JobGroup(WorkerPool& pool) : pool_(pool), state_(std::make_shared<WorkerPool::GroupState>()) {}

JobGroup::~JobGroup() { wait(); }

void JobGroup::submit(std::function<void()> job) {
    {
        MutexLock<Mutex> lock(pool_.mutex_);
        state_->waiting.push_back(std::move(job));
        // Without threads nobody would take the tickets: the wait runs all.
        if (!pool_.threads_.empty()) pool_.tickets_.push_back(state_);
        // A waiter of this group (when a job submits more) may take it too.
        state_->changed.notify_all();
    }
    pool_.queued_.notify_one();
}

void JobGroup::wait() {
    MutexLock<Mutex> lock(pool_.mutex_);
    while (true) {
        if (!state_->waiting.empty()) {
            std::function<void()> job = std::move(state_->waiting.front());
            state_->waiting.pop_front();
            ++state_->running;
            pool_.mutex_.unlock();
            run_job(job);
            job = nullptr;
            pool_.mutex_.lock();
            --state_->running;
            continue;
        }
        if (state_->running == 0) return;
        pool_.mutex_.wait(state_->changed);
    }
}

}  // namespace quorvel
