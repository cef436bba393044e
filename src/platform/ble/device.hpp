#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "platform/ble/advertisement.hpp"
#include "platform/sys/error.hpp"
#include "platform/sys/unique_fd.hpp"

namespace kelpo::ble {

// Device states as reported to the state-change handler.
enum class State : int {
    Unknown = 0,
    Resetting = 1,
    Unsupported = 2,
    Unauthorized = 3,
    PoweredOff = 4,
    PoweredOn = 5,
};

class Device;

using DiscoveryHandler = std::function<void(const Peripheral&, const Advertisement&, int rssi)>;
using StateHandler = std::function<void(Device&, State)>;

struct DeviceSettings {
    // How long a command waits for the controller's credit and then for its completion.
    std::chrono::milliseconds commandTimeout{2000};
    // Deliveries waiting for the discovery handler; past this, new ones are dropped.
    std::size_t deliveryQueueCapacity = 4096;
    // Advertising reports held for their scan responses: by count (the longest held is
    // dropped first) and by age.
    std::size_t heldReportLimit = ReportAssembler::kMaxHeld;
    std::chrono::milliseconds heldReportMaxAge = ReportAssembler::kMaxAge;
};

// What the controller answered to a command: the status, and for Command Complete the
// return parameters (whose first byte is that status for the commands this layer sends).
struct CommandReply {
    std::uint8_t status = 0;
    std::vector<std::uint8_t> returnParams;
};

// A BLE central on one controller, reached through a transport descriptor that carries HCI
// packets one per read or write (an HCI socket, or in tests one end of a socketpair).
//
// Threads: an event reader that owns the transport's input; a dispatcher that calls the
// discovery handler from a bounded queue so that a slow handler never stalls the reader and
// a flood of reports never starts threads; and one thread per start() for the state-change
// handler. All of them are joined by the destructor.
class Device {
public:
    // Starts the event reader on the transport and initialises the controller: reset, event
    // masks, and active scanning with a 10 ms interval and window from the public address
    // with no filter list. Initialisation failures are not reported; the device then simply
    // hears nothing.
    static sys::Result<std::unique_ptr<Device>> attach(sys::UniqueFd transport, DeviceSettings settings = {});

    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    ~Device();

    // Sets the discovery handler; a later call replaces an earlier handler.
    void handlePeripheralDiscovered(DiscoveryHandler handler);

    // Turns on delivery of advertising reports and calls the handler once with PoweredOn on a
    // thread of its own; returns without waiting for it. Fails when the transport is closed.
    sys::Status start(StateHandler handler);

    // LE Set Scan Enable on, for every advertiser, with the controller's duplicate filter on
    // unless allowDuplicates. Waits for the controller's completion.
    sys::Status scan(bool allowDuplicates);

    // LE Set Scan Enable off.
    sys::Status stopScanning();

    // Sends one command and waits for its Command Complete or Command Status, respecting the
    // number of command packets the controller allows.
    sys::Result<CommandReply> sendCommand(std::uint16_t opcode, std::span<const std::uint8_t> params);

    // Whether the transport to the controller is still open.
    [[nodiscard]] bool connected();

    // Deliveries dropped because the discovery handler fell behind.
    [[nodiscard]] std::uint64_t droppedDeliveries() const noexcept { return dropped_.load(); }

    // Advertising reports held for their scan responses, as of the last report read.
    [[nodiscard]] std::size_t heldReports() const noexcept { return held_.load(); }

private:
    struct Pending;

    Device(sys::UniqueFd transport, sys::UniqueFd wake, DeviceSettings settings);
    void initialise();
    void readLoop();
    void dispatchLoop();
    void handlePacket(std::span<const std::uint8_t> packet);
    void completeCommand(std::uint16_t opcode, std::uint8_t numPackets, CommandReply reply);
    void transportClosed();

    sys::UniqueFd transport_;
    sys::UniqueFd wake_;  // eventfd that stops the reader
    const DeviceSettings settings_;

    // Commands in flight and the controller's credit.
    std::mutex commandMutex_;
    std::condition_variable commandCv_;
    int credits_ = 1;
    bool transportOpen_ = true;
    std::deque<std::shared_ptr<Pending>> pending_;

    // Delivery to the discovery handler.
    std::mutex handlerMutex_;
    std::shared_ptr<const DiscoveryHandler> discovery_;
    std::atomic<bool> delivering_{false};  // set by start()

    std::mutex queueMutex_;
    std::condition_variable queueCv_;
    std::deque<Delivery> queue_;
    bool stopping_ = false;
    std::atomic<std::uint64_t> dropped_{0};

    ReportAssembler assembler_;  // reader thread only
    std::atomic<std::size_t> held_{0};

    std::mutex stateMutex_;
    std::vector<std::thread> stateThreads_;

    std::atomic<bool> stop_{false};
    std::thread reader_;
    std::thread dispatcher_;
};

}  // namespace kelpo::ble
