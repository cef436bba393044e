#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>

namespace {

std::int64_t cSeconds(clockid_t clock) {
    struct timespec ts {};
    EXPECT_EQ(::clock_gettime(clock, &ts), 0);
    return static_cast<std::int64_t>(ts.tv_sec);
}

template <typename Clock>
std::int64_t chronoSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
}

// std::chrono's clocks and the C library's read the same time. On the board the C++
// library's own clocks use the 32-bit clock_gettime, which fails past 2038: the board stage
// runs this with the wall clock in 2040 (tests/fakes/late_clock.c).
TEST(WallClock, ChronoClocksAgreeWithTheCLibrary) {
    const std::int64_t wall = cSeconds(CLOCK_REALTIME);
    EXPECT_NEAR(static_cast<double>(chronoSeconds<std::chrono::system_clock>()), static_cast<double>(wall), 2.0);
    EXPECT_NEAR(static_cast<double>(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now())),
                static_cast<double>(std::time(nullptr)), 2.0);
    const std::int64_t monotonic = cSeconds(CLOCK_MONOTONIC);
    EXPECT_NEAR(static_cast<double>(chronoSeconds<std::chrono::steady_clock>()), static_cast<double>(monotonic), 2.0);
}

}  // namespace
