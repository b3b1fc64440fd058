// What tests of the clock's readers use: the stamp of a given instant, and a
// clock of their own in place of the real one.
#pragma once

#include <chrono>
#include <string>

namespace quorvel {

// The stamp of one clock reading: whole seconds since 1970 (fractions
// dropped), "0" for any instant before 1970.
std::string unix_seconds_text(std::chrono::system_clock::time_point t);

using WallClock = std::chrono::system_clock::time_point (*)();

// From now on wall_clock_now() returns what `clock` returns; nullptr puts the
// real-time clock back. Set it before the threads that read it start.
void set_wall_clock_for_testing(WallClock clock);

}  // namespace quorvel
