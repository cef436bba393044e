/*
 * Simulates the i2c-dev kernel calls for one sensor: the script setters store the sensor's
 * address, readings and injected errors, and open, ioctl and close consult them while recording
 * every call, all under the one mutex m_. open hands out real /dev/null descriptors and tracks
 * them in a set, so ioctl and close refuse any descriptor that is not in it. An I2C_RDWR request
 * is first checked as a whole the way i2c-dev checks it, then counted and recorded. After that
 * come, in order, the flag check, injected failures, the sensor's presence and its address. Only
 * then are the read buffers filled from the scripted reading.
 */
#include "fakes/sim_i2c.hpp"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kelpo::fakes {
namespace {

// Errors go back negated, as -errno; any result of zero or more is success.
int fail(int err) { return -err; }

}  // namespace

// Also marks the sensor present again, undoing an earlier removeSensor.
void SimI2cKernel::setSensor(std::uint16_t addr, std::vector<std::vector<std::uint8_t>> readings) {
    const std::lock_guard lock(m_);
    addr_ = addr;
    present_ = true;
    readings_ = std::move(readings);
}

void SimI2cKernel::removeSensor(int err) {
    const std::lock_guard lock(m_);
    present_ = false;
    absentErr_ = err;
}

// An nth of zero or less turns the failure off, because rdwr acts only when failFrom_ > 0.
void SimI2cKernel::failFrom(int nth, int err) {
    const std::lock_guard lock(m_);
    failFrom_ = nth;
    failErr_ = err;
}

void SimI2cKernel::failOpen(int err) {
    const std::lock_guard lock(m_);
    openErr_ = err;
}

void SimI2cKernel::failFunctionality(int err) {
    const std::lock_guard lock(m_);
    funcsErr_ = err;
}

int SimI2cKernel::transactions() const {
    const std::lock_guard lock(m_);
    return transactions_;
}

std::vector<std::vector<SimI2cKernel::Msg>> SimI2cKernel::requests() const {
    const std::lock_guard lock(m_);
    return requests_;
}

std::vector<std::string> SimI2cKernel::openedPaths() const {
    const std::lock_guard lock(m_);
    return openedPaths_;
}

std::vector<int> SimI2cKernel::openFlags() const {
    const std::lock_guard lock(m_);
    return openFlags_;
}

int SimI2cKernel::closes() const {
    const std::lock_guard lock(m_);
    return closes_;
}

std::size_t SimI2cKernel::openNow() const {
    const std::lock_guard lock(m_);
    return fds_.size();
}

// The path and flags are recorded before any failure, so a refused open still appears in
// openedPaths() and openFlags().
int SimI2cKernel::open(const char* path, int flags) {
    const std::lock_guard lock(m_);
    openedPaths_.emplace_back(path);
    openFlags_.push_back(flags);
    if (openErr_ != 0) {
        return fail(openErr_);
    }
    // A device node that a test has deleted yields the real errno from access, as opening it
    // would.
    if (::access(path, F_OK) != 0) {
        return -errno;  // the device file is gone
    }
    // The caller's flags, close-on-exec included, apply to a real descriptor that the code under
    // test may close itself.
    const int fd = ::open("/dev/null", flags);
    if (fd < 0) {
        return -errno;
    }
    fds_.insert(fd);
    return fd;
}

// A descriptor this object did not hand out, or has already closed, gives EBADF without touching
// any real descriptor, and closes_ counts only the closes it accepts.
int SimI2cKernel::close(int fd) {
    const std::lock_guard lock(m_);
    if (fds_.erase(fd) == 0) {
        return fail(EBADF);  // never close a descriptor we did not hand out
    }
    ++closes_;
    return ::close(fd) == 0 ? 0 : -errno;
}

// The lock is held for the whole call, so rdwr runs under m_ without taking it again.
int SimI2cKernel::ioctl(int fd, unsigned long request, void* arg) {
    const std::lock_guard lock(m_);
    if (fds_.count(fd) == 0) {
        return fail(EBADF);
    }
    switch (request) {
        case I2C_FUNCS:
            if (funcsErr_ != 0) {
                return fail(funcsErr_);
            }
            if (arg == nullptr) {
                return fail(EFAULT);
            }
            *static_cast<unsigned long*>(arg) = kFunctionality;
            return 0;
        case I2C_RDWR:
            return rdwr(arg);
        default:
            // Any request other than I2C_FUNCS and I2C_RDWR is answered with ENOTTY.
            return fail(ENOTTY);
    }
}

int SimI2cKernel::rdwr(void* arg) {
    if (arg == nullptr) {
        return fail(EFAULT);
    }
    const auto* data = static_cast<const i2c_rdwr_ioctl_data*>(arg);
    // What i2c-dev refuses before anything reaches the bus.
    if (data->msgs == nullptr) {
        return fail(EFAULT);
    }
    // Zero messages, or more than the i2c-dev limit, is EINVAL before anything is recorded.
    if (data->nmsgs == 0 || data->nmsgs > I2C_RDWR_IOCTL_MAX_MSGS) {
        return fail(EINVAL);
    }
    const std::size_t count = data->nmsgs;
    std::vector<Msg> seen;
    for (std::size_t i = 0; i < count; ++i) {
        const i2c_msg& m = data->msgs[i];
        // A null buffer is reported as EFAULT even when the length is also too long; only a
        // non-null buffer over 8192 bytes gives EINVAL.
        if (m.len > 8192 || m.buf == nullptr) {
            return fail(m.buf == nullptr ? EFAULT : EINVAL);
        }
        // Read messages are recorded with empty written bytes, so a test can compare the recorded
        // messages with Msg values it builds itself.
        Msg rec{m.addr, m.flags, m.len, {}};
        if ((m.flags & I2C_M_RD) == 0) {
            rec.written.assign(m.buf, m.buf + m.len);
        }
        seen.push_back(std::move(rec));
    }
    // Everything from here on counts as a transaction. Transfers rejected by the checks below are
    // still numbered and recorded, and they move later transactions on to later readings.
    const int index = transactions_++;
    requests_.push_back(seen);

    for (const Msg& m : seen) {
        // Any flag besides I2C_M_RD, for example ten-bit addressing, fails the whole transfer.
        if ((m.flags & ~static_cast<std::uint16_t>(I2C_M_RD)) != 0) {
            return fail(EOPNOTSUPP);  // this adapter does only plain reads and writes
        }
    }
    // Example: failFrom(3, EIO) lets transaction indices 0 and 1 through; index 2 gives 2 + 1 >= 3
    // and fails, as does every later one.
    if (failFrom_ > 0 && index + 1 >= failFrom_) {
        return fail(failErr_);
    }
    if (!present_) {
        return fail(absentErr_);
    }
    for (const Msg& m : seen) {
        if (m.addr != addr_) {
            return fail(ENXIO);  // no acknowledge at that address
        }
    }
    // The sensor clocks out its two-byte register and then repeats it.
    const std::vector<std::uint8_t>& reading =
        readings_[std::min(static_cast<std::size_t>(index), readings_.size() - 1)];
    // The reading is picked by transaction index, clamped to the last entry: with readings {A, B},
    // transaction 0 reads A and every later one reads B. Each read buffer is filled cyclically, so
    // a three-byte read of {0x12, 0x34} gives 12 34 12. An empty reading gives all 0xFF.
    for (std::size_t i = 0; i < count; ++i) {
        const i2c_msg& m = data->msgs[i];
        if ((m.flags & I2C_M_RD) != 0) {
            for (std::size_t b = 0; b < m.len; ++b) {
                m.buf[b] = reading.empty() ? 0xFF : reading[b % reading.size()];
            }
        }
    }
    // On success the count of messages transferred is returned, as I2C_RDWR does.
    return static_cast<int>(count);
}

// Descriptors a test never closed are closed here so that no real descriptors leak; closes_ does
// not count them.
SimI2cKernel::~SimI2cKernel() {
    for (const int fd : fds_) {
        ::close(fd);
    }
}

}  // namespace kelpo::fakes
