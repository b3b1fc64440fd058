#include "quorvel/clock.h"

#include <atomic>

#include "base/clock_testing.h"

namespace quorvel {
namespace {

std::atomic<WallClock> test_clock{nullptr};

}  // namespace

void set_wall_clock_for_testing(WallClock clock) { test_clock.store(clock); }

std::chrono::system_clock::time_point wall_clock_now() {
    if (WallClock clock = test_clock.load(std::memory_order_relaxed)) return clock();
    // system_clock is the real-time clock at its finest resolution.
    return std::chrono::system_clock::now();
}

std::string unix_seconds_text(std::chrono::system_clock::time_point t) {
    // floor, not duration_cast: an instant just before 1970 must not round up to 0 s.
    auto seconds = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
    if (seconds < 0) return "0";
    return std::to_string(static_cast<unsigned long long>(seconds));
}

std::string now_unix_seconds() { return unix_seconds_text(wall_clock_now()); }

}  // namespace quorvel
