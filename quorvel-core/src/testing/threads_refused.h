// ThreadsRefused: while one lives, every thread this process starts with the
// default attributes (std::thread, and so every pool and runner of ours)
// fails to start, as when the system has no threads or memory left: the
// default stack size is set beyond any address space. Threads given a stack
// size of their own are not affected. Header-only.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <stdexcept>

namespace quorvel::testing {

class ThreadsRefused {
public:
    ThreadsRefused() {
        if (pthread_getattr_default_np(&saved_) != 0) throw std::runtime_error("pthread_getattr_default_np failed");
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        const bool set = pthread_attr_setstacksize(&huge, std::size_t{1} << 62) == 0 &&
                         pthread_setattr_default_np(&huge) == 0;
        pthread_attr_destroy(&huge);
        if (!set) throw std::runtime_error("cannot change the default thread attributes");
    }
    ~ThreadsRefused() {
        pthread_setattr_default_np(&saved_);
        pthread_attr_destroy(&saved_);
    }
    ThreadsRefused(const ThreadsRefused&) = delete;
    ThreadsRefused& operator=(const ThreadsRefused&) = delete;

private:
    pthread_attr_t saved_;
};

}  // namespace quorvel::testing
