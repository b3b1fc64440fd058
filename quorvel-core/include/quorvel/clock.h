// The one wall clock of the system: the stamps stored with chunks and
// messages, the date in the system prompt, history file names, the age of a
// cached model file. Every module reads the time of day here, so a test can
// set it (base/clock_testing.h).
//
// Any thread may call it. Never fails.
#pragma once

#include <chrono>
#include <string>

namespace quorvel {

// The time of day: the real-time clock (not monotonic), unless a test set another.
std::chrono::system_clock::time_point wall_clock_now();

// Whole seconds since 1970-01-01 UTC as decimal text; "0" before 1970.
// Reads the real-time clock (not monotonic: a clock set back gives smaller
// stamps). Never fails.
std::string now_unix_seconds();

}  // namespace quorvel
