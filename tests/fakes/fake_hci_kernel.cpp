/*
 * Stands in for the kernel's HCI calls. Each call first appends its name to calls, then answers
 * EBADF for any descriptor it did not hand out, then answers from the scripted adapters. Results
 * follow the seam's convention: a negative errno on failure, and 0 or a descriptor on success.
 * socket() hands out real descriptors and records them in open_. close() and the destructor
 * release them, so liveSockets() counts what the code under test never closed.
 */
#include "fakes/fake_hci_kernel.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelpo::fakes {

// Closes what the seam never closed, with ::close directly so calls is left untouched.
FakeHciKernel::~FakeHciKernel() {
    for (const int fd : open_) {
        ::close(fd);
    }
}

int FakeHciKernel::socket(int domain, int type, int protocol) {
    calls.emplace_back("socket");
    // A wrong request is rejected before a scripted error is taken, so a rejected call leaves
    // socketErrors as it was.
    if (domain != ble::kAfBluetooth || protocol != ble::kBtProtoHci || (type & SOCK_RAW) == 0 ||
        (type & SOCK_CLOEXEC) == 0) {
        return -EINVAL;
    }
    // One queued answer is used per valid call; a queued 0 lets that call succeed and moves the
    // script on.
    if (!socketErrors.empty()) {
        const int err = socketErrors.front();
        socketErrors.pop_front();
        if (err != 0) {
            return -err;
        }
    }
    // With a controller, a close-on-exec duplicate of its host end is handed out, so traffic on
    // the socket reaches the ScriptedController. Without one, an eventfd serves as a real
    // descriptor that carries no traffic.
    const int fd =
        controller != nullptr ? ::fcntl(controller->hostFd(), F_DUPFD_CLOEXEC, 0) : ::eventfd(0, EFD_CLOEXEC);
    if (fd < 0) {
        return -errno;
    }
    open_.insert(fd);
    return fd;
}

int FakeHciKernel::getDeviceList(int fd, ble::HciDevListReq& list) {
    calls.emplace_back("list");
    if (open_.count(fd) == 0) {
        return -EBADF;
    }
    if (listError != 0) {
        return -listError;
    }
    std::uint16_t n = 0;
    // At most list.devNum entries are filled, which is the caller's capacity, and device ids are
    // adapter indexes. With three adapters and devNum 2, ids 0 and 1 are written and devNum stays
    // 2.
    for (std::size_t i = 0; i < adapters.size() && n < list.devNum; ++i, ++n) {
        list.devReq[n].devId = static_cast<std::uint16_t>(i);
        list.devReq[n].devOpt = adapters[i].up ? 1 : 0;
    }
    list.devNum = n;
    return 0;
}

int FakeHciKernel::getDeviceInfo(int fd, ble::HciDevInfo& info) {
    calls.push_back("info " + std::to_string(info.devId));
    if (open_.count(fd) == 0) {
        return -EBADF;
    }
    if (info.devId >= adapters.size()) {
        return -ENODEV;
    }
    const Adapter& a = adapters[info.devId];
    if (a.infoError != 0) {
        return -a.infoError;
    }
    // The name is cut to the size of info.name, and bytes past it keep whatever the caller left
    // there.
    std::memcpy(info.name, a.name.data(), a.name.size() < sizeof info.name ? a.name.size() : sizeof info.name);
    info.features[ble::kLeFeatureByte] = a.le ? 0x60 : 0x20;
    info.flags = a.up ? 1 : 0;
    return 0;
}

int FakeHciKernel::deviceControl(int fd, unsigned long request, int devId) {
    // The operation is logged before any check, so a bad descriptor or device still shows as "up
    // 3" and the like.
    const char* op = request == ble::kHciDevUp      ? "up "
                     : request == ble::kHciDevDown  ? "down "
                     : request == ble::kHciDevReset ? "reset "
                                                    : "ioctl? ";
    calls.push_back(op + std::to_string(devId));
    if (open_.count(fd) == 0) {
        return -EBADF;
    }
    if (devId < 0 || static_cast<std::size_t>(devId) >= adapters.size()) {
        return -ENODEV;
    }
    Adapter& a = adapters[static_cast<std::size_t>(devId)];
    if (request == ble::kHciDevUp) {
        // A scripted upError takes precedence over EALREADY, and only a successful up changes the
        // adapter's state.
        if (a.upError != 0) {
            return -a.upError;
        }
        if (a.up) {
            return -EALREADY;
        }
        a.up = true;
        return 0;
    }
    if (request == ble::kHciDevDown) {
        a.up = false;
        return 0;
    }
    if (request == ble::kHciDevReset) {
        return a.resetError != 0 ? -a.resetError : 0;
    }
    return -ENOTTY;
}

int FakeHciKernel::bind(int fd, const ble::SockaddrHci& address) {
    const bool user = address.channel == ble::kHciChannelUser;
    calls.push_back("bind " + std::to_string(address.dev) + (user ? " user" : " raw"));
    if (open_.count(fd) == 0) {
        return -EBADF;
    }
    if (address.family != ble::kAfBluetooth || address.dev >= adapters.size()) {
        return -EINVAL;
    }
    Adapter& a = adapters[address.dev];
    // Raw binds answer only rawBindError, whether or not the adapter is up.
    if (!user) {
        return a.rawBindError != 0 ? -a.rawBindError : 0;
    }
    if (!a.userChannel) {
        return -EINVAL;
    }
    if (!a.userBindErrors.empty()) {
        const int err = a.userBindErrors.front();
        a.userBindErrors.pop_front();
        if (err != 0) {
            return -err;
        }
    }
    // Once the scripted answers are used up, a user bind fails with EBUSY for as long as the
    // adapter is up.
    return a.up ? -EBUSY : 0;
}

int FakeHciKernel::setFilter(int fd, const ble::HciFilter& f) {
    calls.emplace_back("filter");
    if (open_.count(fd) == 0) {
        return -EBADF;
    }
    filter = f;
    return 0;
}

int FakeHciKernel::close(int fd) {
    calls.emplace_back("close");
    // Erasing comes first, so closing the same descriptor twice gives EBADF the second time
    // without a second ::close.
    if (open_.erase(fd) == 0) {
        return -EBADF;
    }
    return ::close(fd) == 0 ? 0 : -errno;
}

}  // namespace kelpo::fakes
