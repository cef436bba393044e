#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/ble/device.hpp"
#include "platform/ble/hci_kernel.hpp"
#include "platform/ble/options.hpp"
#include "platform/sys/error.hpp"
#include "platform/sys/unique_fd.hpp"

namespace kelpo::ble {

// How the opening waits between busy attempts; tests pass one that does not sleep.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
Sleeper realSleeper();

// An adapter taken for this process: the bound socket is the transport to its controller.
struct OpenedAdapter {
    sys::UniqueFd socket;
    int id = -1;
    std::string name;
    std::uint16_t channel = kHciChannelUser;
};

// Opens an HCI socket and binds it to the first adapter that can be opened, for exclusive
// use through the user channel where the kernel offers it. Writes the "dev: ..." lines to
// the process log. Errors: "unable to open bluetooth socket to device" when the socket stays
// busy, the kernel's error when the socket or the adapter list cannot be had, and
// "no supported devices available" when no adapter can be opened.
sys::Result<OpenedAdapter> openAdapter(const Options& options, HciKernel& kernel, const Sleeper& sleep);

// openAdapter() followed by the start of the device's event reader and the initialisation of
// its controller (whose failures are not reported).
sys::Result<std::unique_ptr<Device>> openDevice(const Options& options, HciKernel& kernel, const Sleeper& sleep,
                                                DeviceSettings settings = {});

// The same on the running kernel, with real waits.
sys::Result<std::unique_ptr<Device>> openDevice(const Options& options);

}  // namespace kelpo::ble
