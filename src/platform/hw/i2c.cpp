/*
 * Builds a locked table of I2C buses from device files named i2c-N, and opens them as Bus handles
 * that send a write, a read, or a write then a read as one I2C_RDWR ioctl. Every kernel call goes
 * through an I2cKernel; the real one forwards to the system calls and reports failure as a
 * negative errno, which callers negate back for errnoError. open succeeds only for a bus that an
 * earlier scan registered: it copies the entry, opens the file, then reads the adapter's
 * functionality mask. A Dev pairs a borrowed Bus with one address and forwards to it.
 */
#include "platform/hw/i2c.hpp"

#include <fcntl.h>
#include <glob.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <utility>

namespace kelpo::hw {
namespace {

class RealKernel final : public I2cKernel {
public:
    int open(const char* path, int flags) override { return result(::open(path, flags)); }
    int ioctl(int fd, unsigned long request, void* arg) override { return result(::ioctl(fd, request, arg)); }
    int close(int fd) override { return result(::close(fd)); }

private:
    // Maps a failed call's -1 to the negated errno and passes any other result, such as a new
    // descriptor, through unchanged.
    static int result(int rc) { return rc < 0 ? -errno : rc; }
};

constexpr std::string_view kDevicePrefix = "i2c-";

// The bus number of a device file name "i2c-N", or none when N is not all decimal digits.
std::optional<int> busNumber(std::string_view fileName) {
    if (!fileName.starts_with(kDevicePrefix)) {
        return std::nullopt;
    }
    const std::string_view digits = fileName.substr(kDevicePrefix.size());
    // The digit test is needed because from_chars accepts a leading minus: without it "i2c--1"
    // would register as bus -1.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    int n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;  // too large for a bus number
    }
    return n;
}

std::string hexAddress(std::uint16_t addr) {
    char buf[8];
    // "0x%02x" pads to two digits, so address 5 prints "0x05" and 0x50 prints "0x50"; the widest
    // 16-bit value, "0xffff" plus its NUL, fills 7 of the 8 bytes.
    std::snprintf(buf, sizeof buf, "0x%02x", static_cast<unsigned>(addr));
    return buf;
}

}  // namespace

I2cKernel& realI2cKernel() noexcept {
    // Built on first call and shared by every I2c that keeps its default kernel.
    static RealKernel kernel;
    return kernel;
}

Bus::Bus(I2cKernel& kernel, BusInfo info, sys::UniqueFd fd, unsigned long funcs) noexcept
    : kernel_(&kernel), info_(std::move(info)), fd_(std::move(fd)), funcs_(funcs) {}

Bus::Bus(Bus&& other) noexcept
    : kernel_(other.kernel_), info_(std::move(other.info_)), fd_(std::move(other.fd_)), funcs_(other.funcs_) {}

Bus& Bus::operator=(Bus&& other) noexcept {
    if (this != &other) {
        (void)close();  // through the kernel seam, not UniqueFd's own close
        kernel_ = other.kernel_;
        info_ = std::move(other.info_);
        fd_ = std::move(other.fd_);
        funcs_ = other.funcs_;
    }
    return *this;
}

// A destructor cannot report, so a failed close is dropped here.
Bus::~Bus() { (void)close(); }

sys::Status Bus::close() {
    // Closing twice succeeds: the first call released the descriptor, so this returns without
    // calling the kernel.
    if (!fd_.valid()) {
        return {};
    }
    // Released first: Linux frees the descriptor even when close reports an error.
    if (const int rc = kernel_->close(fd_.release()); rc < 0) {
        return sys::errnoError("close", info_.path, -rc);
    }
    return {};
}

sys::Status Bus::tx(std::uint16_t addr, std::span<const std::uint8_t> write, std::span<std::uint8_t> read) {
    if (!fd_.valid()) {
        // A closed handle fails with EBADF before any kernel call.
        return sys::Error{"i2c tx to " + hexAddress(addr) + ": bus is not open", EBADF};
    }
    if (write.empty() && read.empty()) {
        return {};
    }
    constexpr std::size_t kMaxLen = 0xFFFF;  // i2c_msg.len is 16 bits
    // The check keeps a length from wrapping when cast to 16 bits: a 70000-byte write is refused
    // with EINVAL instead of being sent as 4464 bytes.
    if (write.size() > kMaxLen || read.size() > kMaxLen) {
        return sys::Error{"i2c tx on " + info_.path + " to " + hexAddress(addr) + ": message longer than 65535 bytes",
                          EINVAL};
    }
    i2c_msg msgs[2]{};
    // count ends at 1 for a write-only or read-only transfer and at 2 for write then read, the
    // write always first.
    std::uint32_t count = 0;
    if (!write.empty()) {
        // The kernel only reads a message without I2C_M_RD.
        msgs[count++] =
            i2c_msg{addr, 0, static_cast<std::uint16_t>(write.size()), const_cast<std::uint8_t*>(write.data())};
    }
    if (!read.empty()) {
        msgs[count++] = i2c_msg{addr, I2C_M_RD, static_cast<std::uint16_t>(read.size()), read.data()};
    }
    i2c_rdwr_ioctl_data request{msgs, count};
    if (const int rc = kernel_->ioctl(fd_.get(), I2C_RDWR, &request); rc < 0) {
        return sys::errnoError("ioctl I2C_RDWR", info_.path + " to " + hexAddress(addr), -rc);
    }
    return {};
}

// A Dev with no bus fails with EBADF; otherwise its stored address goes into every message.
sys::Status Dev::tx(std::span<const std::uint8_t> write, std::span<std::uint8_t> read) const {
    if (bus == nullptr) {
        return sys::Error{"i2c tx to " + hexAddress(addr) + ": no bus", EBADF};
    }
    return bus->tx(addr, write, read);
}

sys::Result<std::size_t> I2c::scan(const std::string& dir) {
    const std::string pattern = dir + "/" + std::string(kDevicePrefix) + "*";
    glob_t found{};
    // Unsorted, since the names are sorted below in byte order.
    const int rc = ::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found);
    // GLOB_NOMATCH is an empty directory listing rather than an error: the scan then registers
    // nothing and returns 0, which the driver reports as not applicable.
    if (rc != 0 && rc != GLOB_NOMATCH) {
        ::globfree(&found);
        return sys::Error{"glob " + pattern + (rc == GLOB_NOSPACE ? ": out of memory" : ": read error"), EIO};
    }
    // Copied out before globfree frees gl_pathv.
    std::vector<std::string> paths(found.gl_pathv, found.gl_pathv + found.gl_pathc);
    ::globfree(&found);
    std::sort(paths.begin(), paths.end());  // byte order, whatever the locale

    std::vector<BusInfo> buses;
    for (std::string& path : paths) {
        // Every match contains the '/' added to the pattern, so rfind finds it and +1 starts at
        // the file name.
        const std::string_view file = std::string_view(path).substr(path.rfind('/') + 1);
        const std::optional<int> n = busNumber(file);
        if (!n) {
            continue;
        }
        // Only the number comes from the file name: scanning "/tmp/x" and finding "/tmp/x/i2c-07"
        // gives name "/dev/i2c-7", alias "I2C7", number 7 and path "/tmp/x/i2c-07".
        BusInfo info{"/dev/i2c-" + std::to_string(*n), "I2C" + std::to_string(*n), *n, std::move(path)};
        // "i2c-02" and "i2c-2" claim the same name; the first in order keeps it.
        if (std::none_of(buses.begin(), buses.end(), [&](const BusInfo& b) { return b.number == info.number; })) {
            buses.push_back(std::move(info));
        }
    }
    // The table is built without the lock and swapped in under it, so buses, find and open see
    // either the old table or the new one, never a partial one.
    const std::size_t count = buses.size();
    const std::lock_guard lock(m_);
    buses_ = std::move(buses);
    return count;
}

std::vector<BusInfo> I2c::buses() const {
    const std::lock_guard lock(m_);
    return buses_;
}

std::optional<BusInfo> I2c::find(std::string_view text) const {
    const std::lock_guard lock(m_);
    for (const BusInfo& b : buses_) {
        if (b.name == text) {
            return b;
        }
    }
    for (const BusInfo& b : buses_) {
        if (b.alias == text) {
            return b;
        }
    }
    int n = 0;
    // "3" and "03" both parse to 3; "-1" parses but matches nothing, since scan registers only
    // non-negative numbers.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) {
        for (const BusInfo& b : buses_) {
            if (b.number == n) {
                return b;
            }
        }
    }
    return std::nullopt;
}

sys::Result<Bus> I2c::open(std::string_view text) const {
    // find copies the entry under the lock, so the file is opened without holding m_ and a later
    // scan leaves this handle's info unchanged.
    std::optional<BusInfo> info = find(text);
    if (!info) {
        return sys::Error{"open i2c bus \"" + std::string(text) + "\": no such bus", ENODEV};
    }
    const int raw = kernel_->open(info->path.c_str(), O_RDWR | O_CLOEXEC);
    if (raw < 0) {
        return sys::errnoError("open", info->path, -raw);
    }
    // The handle owns the descriptor from here, so a failure below closes it.
    Bus bus(*kernel_, std::move(*info), sys::UniqueFd(raw), 0);
    unsigned long funcs = 0;
    if (const int rc = kernel_->ioctl(raw, I2C_FUNCS, &funcs); rc < 0) {
        const int err = -rc;
        (void)bus.close();
        return sys::errnoError("ioctl I2C_FUNCS", bus.info().path, err);
    }
    // Set only after the query succeeds; the handle was built with a mask of 0.
    bus.funcs_ = funcs;
    return bus;
}

I2c& defaultI2c() {
    // Never freed, so the table and its mutex stay usable while static objects are destroyed at
    // exit.
    static I2c* const lib = new I2c();  // never destroyed, like the driver registry
    return *lib;
}

Driver linuxI2cDriver(I2c& lib, std::string dir) {
    // lib is captured by reference and must outlive the driver; dir is copied. A failed scan gives
    // failed with its message, zero buses notApplicable, any other count loaded, and each run
    // replaces the table.
    return Driver{"linux-i2c", {}, [&lib, dir = std::move(dir)] {
                      const sys::Result<std::size_t> n = lib.scan(dir);
                      if (!n) {
                          return DriverOutcome::failed(n.error().message);
                      }
                      if (n.value() == 0) {
                          return DriverOutcome::notApplicable("no I2C adapter device in " + dir);
                      }
                      return DriverOutcome::loaded();
                  }};
}

}  // namespace kelpo::hw
