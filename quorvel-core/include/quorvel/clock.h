// The one clock of the system: the stamps stored with chunks and messages.
//
// Reads the real-time clock; any thread may call it. Never fails.
#pragma once

#include <chrono>
#include <string>

namespace quorvel {

// Whole seconds since 1970-01-01 UTC as decimal text; "0" before 1970.
// Reads the real-time clock (not monotonic: a clock set back gives smaller
// stamps). Never fails.
std::string now_unix_seconds();

// The stamp of one clock reading: whole seconds since 1970 (fractions
// dropped), "0" for any instant before 1970.
std::string unix_seconds_text(std::chrono::system_clock::time_point t);

}  // namespace quorvel
