/*
 * Reads the board temperature over I2C. measureTemp opens bus kTempBus, NewTempSensor binds the
 * device at kTempAddress on it, and Read does kTempReadings two-byte transfers. The last
 * transfer's bytes go through tempCelsius to give whole degrees. The bus is closed before the
 * outcome is built, and any open or transfer failure becomes a 500 with a fixed message.
 */
#include "api/handler/tempture_utils.hpp"

#include <array>
#include <cstdint>

#include "platform/sys/log.hpp"

namespace kelpo::handler {

TempSensor NewTempSensor(hw::Bus& bus) { return TempSensor{hw::Dev{&bus, kTempAddress}}; }

int tempCelsius(std::uint8_t msb, std::uint8_t lsb) noexcept {
    // The two bytes form a big-endian signed 16-bit value, in 256ths of a degree. For example,
    // 0x19 0x80 is 6528, and (6528+128)/256 = 26. Likewise, 0xE6 0x80 is -6528, which gives -26.
    const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>((msb << 8) | lsb));
    // value / 256 rounded half away from zero, in integers.
    const int magnitude = value < 0 ? -static_cast<int>(value) : static_cast<int>(value);
    // The magnitude is at most 32768, so adding 128 cannot overflow an int.
    const int rounded = (magnitude + 128) / 256;
    return value < 0 ? -rounded : rounded;
}

TempSensor::Reading TempSensor::Read() const {
    std::array<std::uint8_t, 2> buffer{};
    // Each transfer overwrites the buffer, so only the last pair counts. The first failure returns
    // at once with celsius 0.
    for (int i = 0; i < kTempReadings; ++i) {
        sys::Status status = dev.tx({}, buffer);
        if (!status) {
            return Reading{0, std::move(status)};
        }
    }
    // Doubled in 32 bits: never negative, never cut to 16 bits.
    const std::int32_t raw = ((std::int32_t{buffer[0]} * 256) + std::int32_t{buffer[1]}) * 2;
    sys::logf("tempture reading befor polinomial: %d", raw);
    return Reading{tempCelsius(buffer[0], buffer[1]), {}};
}

TempOutcome measureTemp(const hw::I2c& lib) {
    sys::Result<hw::Bus> bus = lib.open(kTempBus);
    if (!bus) {
        return TempOutcome{500, 0, "temperature sensor is not connected"};
    }
    const TempSensor::Reading reading = NewTempSensor(*bus).Read();
    (void)bus->close();
    if (!reading.error.ok()) {
        // The transfer's error detail is not passed to the station; only this fixed text is.
        return TempOutcome{500, 0, "cannot read tempture from sensor"};
    }
    return TempOutcome{200, reading.celsius, {}};
}

}  // namespace kelpo::handler
