// std::chrono's clocks for a 32-bit board built with 64-bit time_t.
//
// The board's libstdc++ (Debian's armhf build, linked in statically) was compiled with a
// 32-bit time_t: its system_clock::now() reads the wall clock through the 32-bit
// clock_gettime, which fails with EOVERFLOW from 2038-01-19 03:14:08 UTC on, and the time
// it then returns is garbage. The link sends every call of the two clocks here instead
// (--wrap, see CMakeLists.txt), where clock_gettime is glibc's 64-bit entry point. The
// monotonic clock would last 68 years of uptime through the 32-bit call; it comes along so
// that the program holds no 32-bit time call at all (tests/package/check-binaries.sh).
#include <chrono>
#include <ctime>

static_assert(sizeof(std::time_t) == 8, "these replacements are for 64-bit time_t only");

namespace {

template <typename Clock>
typename Clock::time_point readClock(clockid_t id) noexcept {
    struct timespec ts {};
    ::clock_gettime(id, &ts);
    return typename Clock::time_point(std::chrono::duration_cast<typename Clock::duration>(
        std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

}  // namespace

std::chrono::system_clock::time_point kelpoSystemClockNow() noexcept
    __asm__("__wrap__ZNSt6chrono3_V212system_clock3nowEv");
std::chrono::steady_clock::time_point kelpoSteadyClockNow() noexcept
    __asm__("__wrap__ZNSt6chrono3_V212steady_clock3nowEv");

std::chrono::system_clock::time_point kelpoSystemClockNow() noexcept {
    return readClock<std::chrono::system_clock>(CLOCK_REALTIME);
}

std::chrono::steady_clock::time_point kelpoSteadyClockNow() noexcept {
    return readClock<std::chrono::steady_clock>(CLOCK_MONOTONIC);
}
