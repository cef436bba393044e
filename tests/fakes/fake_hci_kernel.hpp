#pragma once

// A kernel with scripted Bluetooth adapters behind the HCI socket seam. It behaves as the
// kernel does where the opening depends on it: bringing up an adapter that is up answers
// EALREADY, and the user channel cannot be bound while an adapter is up (EBUSY). Sockets
// are real descriptors, so that a device can run over one.

#include <deque>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fakes/scripted_controller.hpp"
#include "platform/ble/hci_kernel.hpp"

namespace kelpo::fakes {

class FakeHciKernel final : public ble::HciKernel {
public:
    struct Adapter {
        std::string name;
        bool le = true;
        bool up = false;
        bool userChannel = true;  // false: a kernel without it (bind answers EINVAL)
        int infoError = 0;
        int upError = 0;
        int resetError = 0;
        std::deque<int> userBindErrors;  // answers of the next user channel binds, in order
        int rawBindError = 0;
    };

    std::vector<Adapter> adapters;
    std::deque<int> socketErrors;  // answers of the next socket() calls, in order
    int listError = 0;
    // When set, sockets are copies of the controller's host end.
    ScriptedController* controller = nullptr;

    // Every call in order: "socket", "list", "info 0", "up 0", "reset 0", "down 0",
    // "bind 0 user", "bind 0 raw", "filter", "close".
    std::vector<std::string> calls;
    std::optional<ble::HciFilter> filter;

    // Sockets handed out and not closed through the seam.
    [[nodiscard]] std::size_t liveSockets() const { return open_.size(); }

    int socket(int domain, int type, int protocol) override;
    int getDeviceList(int fd, ble::HciDevListReq& list) override;
    int getDeviceInfo(int fd, ble::HciDevInfo& info) override;
    int deviceControl(int fd, unsigned long request, int devId) override;
    int bind(int fd, const ble::SockaddrHci& address) override;
    int setFilter(int fd, const ble::HciFilter& f) override;
    int close(int fd) override;

    ~FakeHciKernel() override;

private:
    std::set<int> open_;
};

}  // namespace kelpo::fakes
