#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hw/host.hpp"
#include "platform/sys/error.hpp"
#include "platform/sys/unique_fd.hpp"

namespace kelpo::hw {

// The three kernel calls the I2C layer makes. The product uses realI2cKernel(); tests put a
// simulated adapter here. Same contract as the HCI kernel seam: a result below 0 is -errno
// (errno itself is left alone). Descriptors returned by open() must be real descriptors,
// since the bus handle keeps them in a sys::UniqueFd.
class I2cKernel {
public:
    I2cKernel() = default;
    I2cKernel(const I2cKernel&) = delete;
    I2cKernel& operator=(const I2cKernel&) = delete;
    virtual ~I2cKernel() = default;

    virtual int open(const char* path, int flags) = 0;
    virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
    virtual int close(int fd) = 0;
};

// Calls the kernel directly.
I2cKernel& realI2cKernel() noexcept;

// A bus registered by the Linux I2C driver.
struct BusInfo {
    std::string name;   // "/dev/i2c-N"
    std::string alias;  // "I2CN"
    int number = 0;     // N
    std::string path;   // the device file that an open uses (name, unless another directory was scanned)

    friend bool operator==(const BusInfo&, const BusInfo&) = default;
};

// An open I2C bus: owns the device file until close() or destruction. Not for use by two
// threads at once; each user opens a handle of its own.
class Bus {
public:
    Bus() = default;
    Bus(Bus&& other) noexcept;
    Bus& operator=(Bus&& other) noexcept;
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;
    ~Bus();

    // One combined transfer (a single I2C_RDWR request) to the 7-bit device address addr: a
    // write message when `write` is not empty, then a read message filling `read` when that
    // is not empty. Nothing is sent when both are empty. Each message carries the address,
    // so the handle is never bound to one.
    sys::Status tx(std::uint16_t addr, std::span<const std::uint8_t> write, std::span<std::uint8_t> read);

    // Closes the device file. Closing a closed handle does nothing.
    sys::Status close();

    [[nodiscard]] bool isOpen() const noexcept { return fd_.valid(); }
    [[nodiscard]] const BusInfo& info() const noexcept { return info_; }
    // The adapter's functionality mask (I2C_FUNC_* bits) as read at open.
    [[nodiscard]] unsigned long functionality() const noexcept { return funcs_; }
    [[nodiscard]] int fd() const noexcept { return fd_.get(); }

private:
    friend class I2c;
    Bus(I2cKernel& kernel, BusInfo info, sys::UniqueFd fd, unsigned long funcs) noexcept;

    I2cKernel* kernel_ = nullptr;
    BusInfo info_;
    sys::UniqueFd fd_;
    unsigned long funcs_ = 0;
};

// A device on an open bus: the bus (not owned) and the device address.
struct Dev {
    Bus* bus = nullptr;
    std::uint16_t addr = 0;

    sys::Status tx(std::span<const std::uint8_t> write, std::span<std::uint8_t> read) const;
};

// The buses known to the process and the kernel calls used to reach them.
class I2c {
public:
    explicit I2c(I2cKernel& kernel = realI2cKernel()) noexcept : kernel_(&kernel) {}

    // Registers every device file dir/i2c-N (N decimal digits only), in byte order of the
    // file names, under "/dev/i2c-N", alias "I2CN" and number N; other names are skipped,
    // as is a name already registered. Replaces what an earlier scan registered. Gives the
    // number of buses registered.
    sys::Result<std::size_t> scan(const std::string& dir);

    // A copy of the registered buses, in registration order.
    [[nodiscard]] std::vector<BusInfo> buses() const;

    // Looks text up as a name, then as an alias, then, when it is a decimal integer, as a
    // bus number.
    [[nodiscard]] std::optional<BusInfo> find(std::string_view text) const;

    // Opens a registered bus: its device file read-write and close-on-exec, then the
    // adapter's functionality (I2C_FUNCS). Either failing is an error naming the file.
    sys::Result<Bus> open(std::string_view text) const;

private:
    I2cKernel* kernel_;
    mutable std::mutex m_;
    std::vector<BusInfo> buses_;
};

// The process-wide bus table, filled by host initialisation.
I2c& defaultI2c();

// The Linux I2C host driver: scans dir for I2C adapter device files into lib. It does not
// apply when there is none.
Driver linuxI2cDriver(I2c& lib, std::string dir);

}  // namespace kelpo::hw
