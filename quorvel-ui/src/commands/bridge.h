// The seam between the command bodies and the window.
//
// The commands see only these three things: a Reply to answer a request, an
// EventSink to send events to the page, and a TaskRunner to start work off
// the main thread. The window implements them on GTK's main loop; the tests
// implement them with plain threads and captured values.
//
// Reply: answered exactly once. It may be answered from any thread; if it is
// dropped unanswered (a task that ended early), it answers with an error so
// the page never waits forever. EventSink::emit may be called from any thread
// and keeps the order of the calls. TaskRunner::spawn may be called from any
// thread; its destructor waits for every task it started.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace quorvel::ui {

// The answer to one page request: a JSON text when ok, else an error text.
struct CommandOutcome {
    bool ok = false;
    std::string text;
};

class Reply {
public:
    using Sender = std::function<void(CommandOutcome)>;

    explicit Reply(Sender send) : send_(std::move(send)) {}
    Reply(Reply&& other) noexcept : send_(std::move(other.send_)) { other.send_ = nullptr; }
    Reply& operator=(Reply&&) = delete;
    Reply(const Reply&) = delete;
    ~Reply() {
        if (send_) send_(CommandOutcome{false, "Command ended without an answer"});
    }

    void ok(std::string json) { answer(CommandOutcome{true, std::move(json)}); }
    void err(std::string text) { answer(CommandOutcome{false, std::move(text)}); }

private:
    void answer(CommandOutcome outcome) {
        if (!send_) return;  // answered already
        Sender send = std::move(send_);
        send_ = nullptr;
        send(std::move(outcome));
    }
    Sender send_;
};

class EventSink {
public:
    virtual ~EventSink() = default;
    // `payload_json` is a complete JSON value.
    virtual void emit(std::string_view name, std::string payload_json) = 0;
};

// The asynchronous runtime of the commands: every task gets its own thread,
// so a long ingestion or a slow model server never keeps another task waiting.
// A task whose thread the system cannot start is dropped without running:
// what it holds is released at once (a Reply answers with its error), and
// nothing waits for it.
class TaskRunner {
public:
    TaskRunner() = default;
    TaskRunner(const TaskRunner&) = delete;
    ~TaskRunner() { join_all(); }

    void spawn(std::function<void()> body) {
        std::function<void()> unstarted;
        {
            std::lock_guard lock(mutex_);
            reap_locked();
            // The body waits in its slot, so that a failed start leaves it here.
            auto slot = tasks_.emplace(tasks_.end());
            slot->body = std::move(body);
            try {
                slot->thread = std::thread([this, slot] { run(slot); });
                ++running_;
                return;
            } catch (const std::system_error&) {
                unstarted = std::move(slot->body);
                tasks_.erase(slot);
            }
        }
        // Released outside the lock: a Reply it holds answers from here.
        unstarted = nullptr;
    }

    // Blocks until every task started so far has finished.
    void wait_idle() {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return running_ == 0; });
    }

    void join_all() {
        wait_idle();
        std::lock_guard lock(mutex_);
        reap_locked();
    }

private:
    struct Task {
        std::thread thread;
        std::function<void()> body;
    };
    using Slot = std::list<Task>::iterator;

    void run(Slot slot) {
        slot->body();
        slot->body = nullptr;  // what the task holds goes before it counts as finished
        std::lock_guard lock(mutex_);
        finished_.push_back(slot);
        --running_;
        idle_.notify_all();
    }

    // Joins the threads of finished tasks, so that their stacks are freed.
    void reap_locked() {
        for (Slot slot : finished_) {
            if (slot->thread.joinable()) slot->thread.join();
            tasks_.erase(slot);
        }
        finished_.clear();
    }

    std::mutex mutex_;
    std::condition_variable idle_;
    std::list<Task> tasks_;
    std::vector<Slot> finished_;
    int running_ = 0;
};

}  // namespace quorvel::ui
