#pragma once

#include <cstdint>
#include <string>

#include "platform/hw/i2c.hpp"
#include "platform/sys/error.hpp"

namespace kelpo::handler {

inline constexpr const char* kTempBus = "/dev/i2c-2";
inline constexpr std::uint16_t kTempAddress = 0x48;
inline constexpr int kTempReadings = 10;

// The board temperature sensor: its device on an open bus. It does not own the bus; whoever
// opened the bus closes it.
struct TempSensor {
    hw::Dev dev;

    struct Reading {
        int celsius = 0;  // 0 on error
        sys::Status error;
    };

    // Reads the sensor ten times back to back (no retry, no pause) and converts the last
    // reading to whole degrees Celsius. Stops at the first failed transfer.
    Reading Read() const;
};

// A sensor over the given open bus, at the sensor's address.
TempSensor NewTempSensor(hw::Bus& bus);

// Whole degrees Celsius for the sensor's two-byte temperature register (two's complement,
// most significant byte first, 1/256 degree per unit), rounded to nearest, halves away
// from zero.
int tempCelsius(std::uint8_t msb, std::uint8_t lsb) noexcept;

// What the temperature endpoint answers: status 200 with the temperature, or 500 with the
// error text.
struct TempOutcome {
    int status = 500;
    int celsius = 0;    // meaningful when status is 200
    std::string error;  // meaningful otherwise
};

// One temperature request: opens the sensor's bus, reads it, closes the bus on every path.
TempOutcome measureTemp(const hw::I2c& lib);

}  // namespace kelpo::handler
