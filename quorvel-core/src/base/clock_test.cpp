/*
 * Checks the stamp text for fixed instants on both sides of 1970 and against the real clock, then
 * puts in a test clock and removes it again with nullptr so that later readers see the real time.
 */
#include "quorvel/clock.h"
#include "base/clock_testing.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

TEST(Clock, StampsWholeSecondsSince1970) {
    const system_clock::time_point epoch{};
    EXPECT_EQ(unix_seconds_text(epoch), "0");
    // One nanosecond before 1970 floors to -1 s, which the negative branch turns into "0".
    EXPECT_EQ(unix_seconds_text(epoch - 1ns), "0");
    EXPECT_EQ(unix_seconds_text(epoch - 86400s * 365), "0");
    EXPECT_EQ(unix_seconds_text(sys_days{1970y / January / 2}), "86400");
    EXPECT_EQ(unix_seconds_text(sys_days{1970y / January / 2} - 1ns), "86399");
    // The 900 ms are dropped, not rounded up.
    EXPECT_EQ(unix_seconds_text(epoch + 1700000000s + 900ms), "1700000000");
    EXPECT_EQ(unix_seconds_text(sys_days{2200y / January / 1}), "7258118400");

    // The stamp is read between two direct readings of system_clock, so its number must lie
    // between theirs.
    std::string before = unix_seconds_text(system_clock::now());
    std::string now = now_unix_seconds();
    std::string after = unix_seconds_text(system_clock::now());
    ASSERT_FALSE(now.empty());
    EXPECT_NE(now.front(), '0');
    EXPECT_EQ(now.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_LE(std::stoull(before), std::stoull(now));
    EXPECT_LE(std::stoull(now), std::stoull(after));
}

TEST(Clock, ATestClockStandsInForTheRealOneUntilRemoved) {
    set_wall_clock_for_testing([] { return system_clock::time_point{} + 1700000000s + 250ms; });
    EXPECT_EQ(now_unix_seconds(), "1700000000");
    EXPECT_EQ(wall_clock_now().time_since_epoch(), 1700000000250ms);
    set_wall_clock_for_testing(nullptr);
    EXPECT_GT(std::stoull(now_unix_seconds()), 1700000000ull);
}

}  // namespace
}  // namespace quorvel
