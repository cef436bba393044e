/*
 * Opens an HCI socket through the HciKernel seam, picks the adapter ids to try (the one the
 * options name, or every listed one in order), and hands each to tryAdapter until one is bound.
 * tryAdapter reads the adapter's info, optionally checks LE support, brings it up (or resets it
 * when already up), takes it down, then binds the user channel with busy retries, falling back to
 * the raw channel with an event filter when the kernel answers EINVAL. KernelSocket closes the
 * descriptor on every early return and gives it up only on success, as the UniqueFd of
 * OpenedAdapter. openDevice passes that socket to Device::attach.
 */
#include "platform/ble/open.hpp"

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/sys/log.hpp"

namespace kelpo::ble {
namespace {

// With 5 attempts and 1000 ms between them there are at most four waits, so a call that stays busy
// is given up after about 4 seconds.
constexpr int kBusyAttempts = 5;
constexpr std::chrono::milliseconds kBusyWait{1000};

// Runs call until it answers something other than busy, kBusyAttempts times at most.
template <class Call>
int retryWhileBusy(const Call& call, const Sleeper& sleep) {
    int rc = call();
    // The first call counts as attempt 1; any answer other than -EBUSY, success or another error,
    // ends the loop at once.
    for (int attempt = 1; rc == -EBUSY && attempt < kBusyAttempts; ++attempt) {
        sleep(kBusyWait);
        rc = call();
    }
    return rc;
}

// Closes the socket through the kernel seam unless it was handed on.
class KernelSocket {
public:
    KernelSocket(HciKernel& kernel, int fd) : kernel_(kernel), fd_(fd) {}
    KernelSocket(const KernelSocket&) = delete;
    KernelSocket& operator=(const KernelSocket&) = delete;
    // Closing goes through the seam so a fake kernel sees it; after release() fd_ is -1 and
    // nothing is closed.
    ~KernelSocket() {
        if (fd_ >= 0) {
            kernel_.close(fd_);
        }
    }
    [[nodiscard]] int get() const { return fd_; }
    // fd_ becomes -1, so the destructor leaves the descriptor now owned by the UniqueFd.
    sys::UniqueFd release() { return sys::UniqueFd(std::exchange(fd_, -1)); }

private:
    HciKernel& kernel_;
    int fd_;
};

// Takes a positive errno; callers negate the kernel seam's -errno.
std::string errnoText(int err) { return std::strerror(err); }

void logSkip(const std::string& name, const std::string& reason) {
    sys::logf("dev: %s %s", name.c_str(), reason.c_str());
}

// One adapter through the steps of opening; gives the channel bound, or nothing when the
// adapter is skipped.
std::optional<std::uint16_t> tryAdapter(HciKernel& kernel, int fd, int id, bool checkLe, const Sleeper& sleep,
                                        std::string& name) {
    HciDevInfo info{};
    // The kernel reads the id from the request and fills in the rest.
    info.devId = static_cast<std::uint16_t>(id);
    // An adapter whose info cannot be read is skipped without a log line, since its name is not
    // known yet.
    if (kernel.getDeviceInfo(fd, info) < 0) {
        return std::nullopt;
    }
    // strnlen caps the name at the 8 bytes of the array, which the kernel may fill without a
    // terminator.
    name.assign(info.name, ::strnlen(info.name, sizeof info.name));

    // Example: features[4] = 0x60 has bit 0x40 and is kept; 0x20 lacks it and the adapter is
    // skipped.
    if (checkLe && (info.features[kLeFeatureByte] & kLeFeatureBit) == 0) {
        logSkip(name, "does not support LE");
        return std::nullopt;
    }

    sys::logf("dev: %s up", name.c_str());
    int rc = kernel.deviceControl(fd, kHciDevUp, id);
    // An adapter that is already up gives -EALREADY; it is reset instead, and only a failed reset
    // skips it.
    if (rc == -EALREADY) {
        sys::logf("dev: %s reset", name.c_str());
        rc = kernel.deviceControl(fd, kHciDevReset, id);
        if (rc < 0) {
            sys::logf("dev: %s can't reset, err: %s.", name.c_str(), errnoText(-rc).c_str());
            return std::nullopt;
        }
    } else if (rc < 0) {
        sys::logf("dev: %s can't up, err: %s.", name.c_str(), errnoText(-rc).c_str());
        return std::nullopt;
    }

    // The user channel can only be bound to an adapter that is down; a failure here shows
    // up as a busy bind below.
    sys::logf("dev: %s down", name.c_str());
    kernel.deviceControl(fd, kHciDevDown, id);

    SockaddrHci address;
    address.dev = static_cast<std::uint16_t>(id);
    address.channel = kHciChannelUser;
    // A bind to an adapter not yet down answers busy; it is retried with the same waits as the
    // socket.
    rc = retryWhileBusy([&] { return kernel.bind(fd, address); }, sleep);
    if (rc == 0) {
        return kHciChannelUser;
    }
    // Still busy after all five attempts.
    if (rc == -EBUSY) {
        logSkip(name, "timeout occured binding to bluetooth device");
        return std::nullopt;
    }
    sys::logf("dev: %s can't bind to hci user channel, err: %s.", name.c_str(), errnoText(-rc).c_str());
    // Only EINVAL leads to the raw channel; every other bind error skips the adapter.
    if (rc != -EINVAL) {
        return std::nullopt;
    }

    // Kernels without the user channel: share the adapter on the raw channel instead.
    address.channel = kHciChannelRaw;
    // The raw bind is tried once, without busy retries.
    rc = kernel.bind(fd, address);
    if (rc < 0) {
        sys::logf("dev: %s can't bind to hci raw channel, err: %s.", name.c_str(), errnoText(-rc).c_str());
        return std::nullopt;
    }
    // A raw channel socket receives nothing until its filter lets events through.
    HciFilter filter;
    // Bit 4 selects packet type 0x04, the event packets; the two all-ones words pass all 64 event
    // codes.
    filter.typeMask = 1U << 4;  // event packets
    filter.eventMask[0] = 0xFFFFFFFFU;
    filter.eventMask[1] = 0xFFFFFFFFU;
    kernel.setFilter(fd, filter);
    // The returned channel tells the caller whether it got the adapter exclusively (user) or
    // shares it (raw).
    return kHciChannelRaw;
}

}  // namespace

Sleeper realSleeper() {
    return [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

sys::Result<OpenedAdapter> openAdapter(const Options& options, HciKernel& kernel, const Sleeper& sleep) {
    // Later options of a kind override earlier ones.
    const Settings settings = applyOptions(options);

    const int rc =
        retryWhileBusy([&] { return kernel.socket(kAfBluetooth, SOCK_RAW | SOCK_CLOEXEC, kBtProtoHci); }, sleep);
    // A socket still busy after the retries gets its own message, carrying EBUSY.
    if (rc == -EBUSY) {
        return sys::Error{"unable to open bluetooth socket to device", EBUSY};
    }
    if (rc < 0) {
        return sys::errnoError("socket", "bluetooth hci", -rc);
    }
    // From here every return closes the socket unless it is released to an OpenedAdapter.
    KernelSocket sock(kernel, rc);

    HciDevListReq list;
    // On input devNum is the room in devReq; the kernel overwrites it with the number of entries
    // filled.
    list.devNum = kHciMaxDevices;
    if (const int err = kernel.getDeviceList(sock.get(), list); err < 0) {
        return sys::errnoError("list", "bluetooth adapters", -err);
    }

    std::vector<int> ids;
    // A chosen adapter is tried on its own, though the list request must still succeed first.
    if (settings.adapterId >= 0) {
        ids.push_back(settings.adapterId);
    } else {
        // Ids 0 up to the listed count are tried in order, with the count capped at 16; e.g.
        // devNum 2 gives ids 0 and 1.
        const int count = list.devNum < kHciMaxDevices ? list.devNum : kHciMaxDevices;
        for (int id = 0; id < count; ++id) {
            ids.push_back(id);
        }
    }

    for (const int id : ids) {
        std::string name;
        if (const auto channel = tryAdapter(kernel, sock.get(), id, settings.checkLe, sleep, name)) {
            sys::logf("dev: %s opened", name.c_str());
            // Only the first adapter that opens is used; later ids are not tried.
            return OpenedAdapter{sock.release(), id, std::move(name), *channel};
        }
    }
    // Errno 0: no single kernel error explains the failure.
    return sys::Error{"no supported devices available", 0};
}

sys::Result<std::unique_ptr<Device>> openDevice(const Options& options, HciKernel& kernel, const Sleeper& sleep,
                                                DeviceSettings settings) {
    auto adapter = openAdapter(options, kernel, sleep);
    if (!adapter) {
        return adapter.error();
    }
    // The bound socket is moved into the device, which becomes its owner.
    return Device::attach(std::move(adapter->socket), settings);
}

sys::Result<std::unique_ptr<Device>> openDevice(const Options& options) {
    // Uses the running kernel and real one-second waits.
    return openDevice(options, linuxKernel(), realSleeper());
}

}  // namespace kelpo::ble
