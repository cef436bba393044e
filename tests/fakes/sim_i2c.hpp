#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/hw/i2c.hpp"

namespace kelpo::fakes {

// A simulated Linux I2C adapter with one temperature sensor on it, behind the kernel seam.
// It answers I2C_FUNCS and I2C_RDWR as i2c-dev does, validates every request and records
// it. Descriptors it hands out are real (on /dev/null, opened with the caller's flags), so
// the code under test can own them like any other descriptor.
class SimI2cKernel final : public hw::I2cKernel {
public:
    static constexpr unsigned long kFunctionality = 0x00000001UL | 0x0eff0008UL;  // I2C | SMBus emulation

    struct Msg {
        std::uint16_t addr = 0;
        std::uint16_t flags = 0;
        std::uint16_t len = 0;
        std::vector<std::uint8_t> written;  // what a write message carried

        friend bool operator==(const Msg&, const Msg&) = default;
    };

    // --- script ---
    // The sensor's address and its readings: transaction k (from 0) reads readings[k], or
    // the last one once the list is used up.
    void setSensor(std::uint16_t addr, std::vector<std::vector<std::uint8_t>> readings);
    // Nothing answers at any address; transfers fail with err (ENXIO or EREMOTEIO on real adapters).
    void removeSensor(int err);
    // The nth transaction (from 1) and every later one fail with err.
    void failFrom(int nth, int err);
    // Every open fails with err.
    void failOpen(int err);
    // I2C_FUNCS fails with err.
    void failFunctionality(int err);

    // --- observations ---
    [[nodiscard]] int transactions() const;                        // I2C_RDWR requests received
    [[nodiscard]] std::vector<std::vector<Msg>> requests() const;  // their messages, in order
    [[nodiscard]] std::vector<std::string> openedPaths() const;
    [[nodiscard]] std::vector<int> openFlags() const;
    [[nodiscard]] int closes() const;
    [[nodiscard]] std::size_t openNow() const;  // descriptors handed out and not yet closed

    int open(const char* path, int flags) override;
    int ioctl(int fd, unsigned long request, void* arg) override;
    int close(int fd) override;

    ~SimI2cKernel() override;

private:
    int rdwr(void* arg);

    mutable std::mutex m_;
    std::uint16_t addr_ = 0x48;
    bool present_ = true;
    int absentErr_ = 0;
    std::vector<std::vector<std::uint8_t>> readings_{{0x00, 0x00}};
    int failFrom_ = 0;
    int failErr_ = 0;
    int openErr_ = 0;
    int funcsErr_ = 0;

    int transactions_ = 0;
    std::vector<std::vector<Msg>> requests_;
    std::vector<std::string> openedPaths_;
    std::vector<int> openFlags_;
    int closes_ = 0;
    std::set<int> fds_;
};

}  // namespace kelpo::fakes
