/*
 * Implements HciKernel with the Linux system calls, so callers reach sockets and adapter ioctls
 * only through that interface. Every method returns the call's result or a negative errno.
 */
#include "platform/ble/hci_kernel.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kelpo::ble {
namespace {

// A failed call becomes the negative errno, so -1 with errno EACCES gives -EACCES; non-negative
// results pass through unchanged.
int result(int rc) { return rc < 0 ? -errno : rc; }

class LinuxKernel final : public HciKernel {
public:
    int socket(int domain, int type, int protocol) override { return result(::socket(domain, type, protocol)); }
    int getDeviceList(int fd, HciDevListReq& list) override { return result(::ioctl(fd, kHciGetDevList, &list)); }
    int getDeviceInfo(int fd, HciDevInfo& info) override { return result(::ioctl(fd, kHciGetDevInfo, &info)); }
    int deviceControl(int fd, unsigned long request, int devId) override {
        // These requests take the adapter number itself as the argument.
        return result(::ioctl(fd, request, static_cast<unsigned long>(devId)));
    }
    int bind(int fd, const SockaddrHci& address) override {
        return result(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address));
    }
    int setFilter(int fd, const HciFilter& filter) override {
        return result(::setsockopt(fd, kSolHci, kHciFilter, &filter, sizeof filter));
    }
    int close(int fd) override { return result(::close(fd)); }
};

}  // namespace

// One shared instance, built on first use; it holds no state.
HciKernel& linuxKernel() {
    static LinuxKernel kernel;
    return kernel;
}

}  // namespace kelpo::ble
