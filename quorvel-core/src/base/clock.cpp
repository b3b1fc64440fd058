#include "quorvel/clock.h"

namespace quorvel {

std::string unix_seconds_text(std::chrono::system_clock::time_point t) {
    // floor, not duration_cast: an instant just before 1970 must not round up to 0 s.
    auto seconds = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
    if (seconds < 0) return "0";
    return std::to_string(static_cast<unsigned long long>(seconds));
}

std::string now_unix_seconds() {
    // system_clock is the real-time clock at its finest resolution.
    return unix_seconds_text(std::chrono::system_clock::now());
}

}  // namespace quorvel
