#pragma once

// The wall clock of the HTTP layer: the Date header and the request log read it through
// here, so that tests can hold it still.

#include <cstdint>
#include <ctime>

namespace kelpo::web {

class Clock {
public:
    Clock() = default;
    Clock(const Clock&) = delete;
    Clock& operator=(const Clock&) = delete;
    virtual ~Clock() = default;
    // Seconds since the epoch.
    [[nodiscard]] virtual std::time_t now() const noexcept = 0;
    // Microseconds since the epoch, for what is dated finer than the second; the second of
    // now() unless the clock knows better.
    [[nodiscard]] virtual std::int64_t nowMicros() const noexcept { return std::int64_t{now()} * 1000000; }
};

// The system's wall clock; what the service uses.
const Clock& systemClock() noexcept;

// A clock that always shows the same second.
class FixedClock final : public Clock {
public:
    explicit FixedClock(std::time_t at) noexcept : at_(at) {}
    [[nodiscard]] std::time_t now() const noexcept override { return at_; }

private:
    std::time_t at_;
};

}  // namespace kelpo::web
