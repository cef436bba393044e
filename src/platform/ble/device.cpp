/*
 * Drives one HCI controller over a packet transport. sendCommand takes a credit, writes the packet
 * and sleeps on commandCv_ until the reader thread's completeCommand fills its Pending slot. The
 * reader also feeds advertising reports to the ReportAssembler and queues the resulting deliveries
 * for the dispatcher thread, which calls the discovery handler. commandMutex_ guards credits,
 * pending commands and transportOpen_; queueMutex_ guards the queue; handlerMutex_ guards the
 * handler pointer.
 */
#include "platform/ble/device.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include "platform/ble/packets.hpp"
#include "platform/sys/log.hpp"

namespace kelpo::ble {

// A command waiting for its answer. It is shared between the sender and pending_ so the slot
// outlives its removal from the queue, and its fields are written only under commandMutex_.
struct Device::Pending {
    std::uint16_t opcode = 0;
    bool done = false;
    CommandReply reply;
};

namespace {

// Event mask: the controller's default events plus LE Meta (bit 61).
constexpr std::uint8_t kEventMask[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F, 0x00, 0x20};
// LE event mask: the default LE subevents, advertising reports among them.
constexpr std::uint8_t kLeEventMask[8] = {0x1F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
// Active scanning, interval and window 16 x 0.625 ms, public own address, accept all.
constexpr std::uint8_t kScanParameters[7] = {0x01, 0x10, 0x00, 0x10, 0x00, 0x00, 0x00};

// An HCI event is at most 2 + 255 bytes after its type byte; room for other packets too.
constexpr std::size_t kReadBuffer = 4096;

// Names a command by its opcode for error texts: opcode 0x1234 becomes "hci command 0x1234", 18
// characters, well within the 24-byte buffer.
std::string commandName(std::uint16_t opcode) {
    char text[24];
    std::snprintf(text, sizeof text, "hci command 0x%04X", opcode);
    return text;
}

}  // namespace

Device::Device(sys::UniqueFd transport, sys::UniqueFd wake, DeviceSettings settings)
    : transport_(std::move(transport)),
      wake_(std::move(wake)),
      settings_(settings),
      assembler_(settings.heldReportLimit, settings.heldReportMaxAge) {}

// The threads capture a raw pointer, which stays valid because the unique_ptr keeps the device
// alive until the destructor has joined them. If starting the dispatcher fails, returning the
// error destroys the device, and the destructor joins the reader that did start.
sys::Result<std::unique_ptr<Device>> Device::attach(sys::UniqueFd transport, DeviceSettings settings) {
    sys::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) {
        return sys::errnoError("eventfd", "hci event reader", errno);
    }
    std::unique_ptr<Device> device(new Device(std::move(transport), std::move(wake), settings));
    try {
        device->reader_ = std::thread([d = device.get()] { d->readLoop(); });
        device->dispatcher_ = std::thread([d = device.get()] { d->dispatchLoop(); });
    } catch (const std::system_error& e) {
        return sys::Error{std::string("start hci event reader: ") + e.what(), e.code().value()};
    }
    // Runs after both threads exist, because every command needs the reader to deliver its
    // completion.
    device->initialise();
    return device;
}

// Order matters. The eventfd write wakes the reader's poll, clearing transportOpen_ makes any
// waiting or later command fail with EPIPE, and stopping_ releases the dispatcher. The reader is
// joined first so no completion or delivery arrives afterwards; then the state threads, whose
// commands now fail at once instead of waiting; then the dispatcher.
Device::~Device() {
    stop_.store(true);
    if (wake_) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
    }
    {
        const std::lock_guard lock(commandMutex_);
        transportOpen_ = false;
    }
    commandCv_.notify_all();
    {
        const std::lock_guard lock(queueMutex_);
        stopping_ = true;
    }
    queueCv_.notify_all();
    if (reader_.joinable()) {
        reader_.join();
    }
    std::vector<std::thread> stateThreads;
    {
        const std::lock_guard lock(stateMutex_);
        stateThreads.swap(stateThreads_);
    }
    for (std::thread& t : stateThreads) {
        t.join();
    }
    if (dispatcher_.joinable()) {
        dispatcher_.join();
    }
}

void Device::initialise() {
    // Failures are not reported: a controller that does not answer simply hears nothing.
    (void)sendCommand(hci::kOpReset, {});
    (void)sendCommand(hci::kOpSetEventMask, kEventMask);
    (void)sendCommand(hci::kOpLeSetEventMask, kLeEventMask);
    (void)sendCommand(hci::kOpLeSetScanParameters, kScanParameters);
}

// Replacing the handler only swaps a shared pointer under the lock; a call already running in the
// dispatcher keeps its own copy alive.
void Device::handlePeripheralDiscovered(DiscoveryHandler handler) {
    auto shared = std::make_shared<const DiscoveryHandler>(std::move(handler));
    const std::lock_guard lock(handlerMutex_);
    discovery_ = std::move(shared);
}

// Delivery is switched on before the state handler runs, so discoveries may reach the discovery
// handler before or during that call. A throwing state handler is logged, and an empty one makes
// its thread end at once.
sys::Status Device::start(StateHandler handler) {
    {
        const std::lock_guard lock(commandMutex_);
        if (!transportOpen_) {
            return sys::Error{"start bluetooth device: connection to the controller is closed", EPIPE};
        }
    }
    delivering_.store(true);
    try {
        const std::lock_guard lock(stateMutex_);
        stateThreads_.emplace_back([this, h = std::move(handler)] {
            if (!h) {
                return;
            }
            try {
                h(*this, State::PoweredOn);
            } catch (const std::exception& e) {
                sys::logf("bluetooth state handler failed: %s", e.what());
            }
        });
    } catch (const std::system_error& e) {
        return sys::Error{std::string("start bluetooth device: ") + e.what(), e.code().value()};
    }
    return {};
}

sys::Status Device::scan(bool allowDuplicates) {
    // The first byte turns scanning on and the second sets the duplicate filter, so
    // allowDuplicates true sends 01 00.
    const std::uint8_t params[2] = {0x01, static_cast<std::uint8_t>(allowDuplicates ? 0x00 : 0x01)};
    auto reply = sendCommand(hci::kOpLeSetScanEnable, params);
    if (!reply) {
        return reply.error();
    }
    // A reply with a nonzero status is still a failure; its error code is 0 because the status is
    // the controller's, not an errno.
    if (reply->status != 0) {
        char text[64];
        std::snprintf(text, sizeof text, "start scanning: controller refused with status 0x%02X", reply->status);
        return sys::Error{text, 0};
    }
    return {};
}

sys::Status Device::stopScanning() {
    const std::uint8_t params[2] = {0x00, 0x00};
    auto reply = sendCommand(hci::kOpLeSetScanEnable, params);
    if (!reply) {
        return reply.error();
    }
    if (reply->status != 0) {
        char text[64];
        std::snprintf(text, sizeof text, "stop scanning: controller refused with status 0x%02X", reply->status);
        return sys::Error{text, 0};
    }
    return {};
}

// Waits twice, each time up to commandTimeout: first for a credit, then for the answer. With the
// default 2000 ms, a call can therefore take about 4 s.
sys::Result<CommandReply> Device::sendCommand(std::uint16_t opcode, std::span<const std::uint8_t> params) {
    const std::vector<std::uint8_t> packet = hci::encodeCommand(opcode, params);
    std::unique_lock lock(commandMutex_);

    // Closure also satisfies the predicate, so a transport closed during the wait is reported
    // below as EPIPE rather than as a timeout.
    if (!commandCv_.wait_for(lock, settings_.commandTimeout, [&] { return credits_ > 0 || !transportOpen_; })) {
        return sys::Error{commandName(opcode) + ": the controller accepts no command", ETIMEDOUT};
    }
    if (!transportOpen_) {
        return sys::Error{commandName(opcode) + ": connection to the controller is closed", EPIPE};
    }

    auto slot = std::make_shared<Pending>();
    slot->opcode = opcode;
    // The slot is queued and the credit taken before sending, so a completion the reader handles
    // straight after send finds its slot.
    pending_.push_back(slot);
    --credits_;
    // Never blocks: the reader needs this lock to complete commands.
    const ssize_t sent = ::send(transport_.get(), packet.data(), packet.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // A partial write also fails, with EMSGSIZE, and the slot and the credit are given back.
    if (sent != static_cast<ssize_t>(packet.size())) {
        const int err = sent < 0 ? errno : EMSGSIZE;
        std::erase(pending_, slot);
        ++credits_;
        return sys::errnoError("send", commandName(opcode), err);
    }

    // The reply is moved out only when done is set; otherwise the slot is removed so no later
    // completion is stored into it.
    commandCv_.wait_for(lock, settings_.commandTimeout, [&] { return slot->done || !transportOpen_; });
    if (slot->done) {
        return std::move(slot->reply);
    }
    std::erase(pending_, slot);
    if (!transportOpen_) {
        return sys::Error{commandName(opcode) + ": connection to the controller is closed", EPIPE};
    }
    // The controller lost the command; allow the next one rather than stall for good.
    if (credits_ < 1) {
        credits_ = 1;
    }
    return sys::Error{commandName(opcode) + ": no answer from the controller", ETIMEDOUT};
}

// The controller's count replaces credits_ rather than adding to it, as HCI reports how many
// command packets it accepts now; an event matching no pending opcode still updates it. Commands
// with the same opcode are answered first in, first out.
void Device::completeCommand(std::uint16_t opcode, std::uint8_t numPackets, CommandReply reply) {
    {
        const std::lock_guard lock(commandMutex_);
        credits_ = numPackets;
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            if ((*it)->opcode == opcode) {
                (*it)->reply = std::move(reply);
                (*it)->done = true;
                pending_.erase(it);
                break;
            }
        }
    }
    commandCv_.notify_all();
}

bool Device::connected() {
    const std::lock_guard lock(commandMutex_);
    return transportOpen_;
}

// Called by the reader on every exit from its loop; notifying all waiters makes each sendCommand
// return EPIPE.
void Device::transportClosed() {
    {
        const std::lock_guard lock(commandMutex_);
        transportOpen_ = false;
    }
    commandCv_.notify_all();
}

// poll has no timeout, so only the eventfd, an error or data on the transport wakes the loop.
void Device::readLoop() {
    std::array<std::uint8_t, kReadBuffer> buffer{};
    while (!stop_.load()) {
        pollfd fds[2] = {{transport_.get(), POLLIN | POLLRDHUP, 0}, {wake_.get(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (stop_.load() || (fds[1].revents & POLLIN) != 0) {
            break;
        }
        if ((fds[0].revents & POLLNVAL) != 0) {
            break;
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLRDHUP | POLLERR)) == 0) {
            continue;
        }
        // The hang-up state is taken before reading, so a zero-length read ends the loop only when
        // the peer has gone.
        const bool hungUp = (fds[0].revents & (POLLHUP | POLLRDHUP)) != 0;
        const ssize_t n = ::read(transport_.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            break;
        }
        if (n == 0) {
            if (hungUp) {
                break;
            }
            continue;  // an empty packet, not the end
        }
        try {
            handlePacket(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
        } catch (const std::exception& e) {
            // Only allocation can throw here; losing one event beats losing the reader.
            sys::logf("hci event dropped: %s", e.what());
        }
    }
    transportClosed();
}

// Packets that do not parse as events, and events other than Command Complete, Command Status and
// LE Meta, are ignored.
void Device::handlePacket(std::span<const std::uint8_t> packet) {
    const auto event = hci::parseEvent(packet);
    if (!event) {
        return;
    }
    switch (event->code) {
        case hci::kEvtCommandComplete: {
            const auto complete = hci::parseCommandComplete(event->params);
            if (!complete) {
                return;
            }
            CommandReply reply;
            reply.returnParams.assign(complete->returnParams.begin(), complete->returnParams.end());
            // An empty return parameter list gives status 0.
            reply.status = reply.returnParams.empty() ? 0 : reply.returnParams.front();
            completeCommand(complete->opcode, complete->numPackets, std::move(reply));
            return;
        }
        case hci::kEvtCommandStatus: {
            const auto status = hci::parseCommandStatus(event->params);
            if (!status) {
                return;
            }
            CommandReply reply;
            reply.status = status->status;
            completeCommand(status->opcode, status->numPackets, std::move(reply));
            return;
        }
        case hci::kEvtLeMeta: {
            // Reports that arrive before start() are discarded, not held, so the assembler sees
            // nothing until delivery is on.
            if (!delivering_.load()) {
                return;
            }
            auto reports = hci::parseAdvertisingReports(event->params);
            if (!reports) {
                return;
            }
            for (hci::AdvertisingReport& report : *reports) {
                auto delivery = assembler_.feed(std::move(report));
                held_.store(assembler_.held(), std::memory_order_relaxed);
                if (!delivery) {
                    continue;
                }
                {
                    const std::lock_guard lock(queueMutex_);
                    // When the queue is full, the newest delivery is dropped and counted, so the
                    // reader never waits for the handler.
                    if (queue_.size() >= settings_.deliveryQueueCapacity) {
                        dropped_.fetch_add(1);
                        continue;
                    }
                    queue_.push_back(std::move(*delivery));
                }
                queueCv_.notify_one();
            }
            return;
        }
        default:
            return;
    }
}

void Device::dispatchLoop() {
    for (;;) {
        Delivery delivery;
        {
            std::unique_lock lock(queueMutex_);
            queueCv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            // Stops as soon as stopping_ is set, even with deliveries still queued.
            if (stopping_) {
                return;
            }
            delivery = std::move(queue_.front());
            queue_.pop_front();
        }
        // Copied under its lock and called with no lock held, so a slow handler blocks neither the
        // reader nor handlePeripheralDiscovered.
        std::shared_ptr<const DiscoveryHandler> handler;
        {
            const std::lock_guard lock(handlerMutex_);
            handler = discovery_;
        }
        if (!handler || !*handler) {
            continue;
        }
        try {
            (*handler)(delivery.peripheral, delivery.advertisement, delivery.rssi);
        } catch (const std::exception& e) {
            sys::logf("bluetooth discovery handler failed: %s", e.what());
        }
    }
}

}  // namespace kelpo::ble
