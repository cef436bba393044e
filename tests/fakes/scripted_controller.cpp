/*
 * Plays an HCI controller at one end of a SOCK_SEQPACKET socket pair; the code under test works
 * the other, host end. A background thread reads command packets, records them, and answers each
 * with the reply scripted for its opcode: Command Complete, Command Status, or nothing. The free
 * functions build event packets, which tests inject through send(). mutex_ guards replies_ and
 * received_, cv_ wakes waitForCommands, and sendMutex_ keeps writes from the thread and from tests
 * apart. The destructor signals wake_ and joins the thread, so run() must stay responsive to
 * wake_.
 */
#include "fakes/scripted_controller.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace kelpo::fakes {
namespace {

constexpr std::uint8_t kEventPacket = 0x04;

// The layout is the packet type, the event code, a one-byte parameter length, then the parameters.
// Code 0x0E with four parameters gives seven bytes.
std::vector<std::uint8_t> event(std::uint8_t code, const std::vector<std::uint8_t>& params) {
    std::vector<std::uint8_t> packet(3 + params.size());
    packet[0] = kEventPacket;
    packet[1] = code;
    packet[2] = static_cast<std::uint8_t>(params.size());
    std::copy(params.begin(), params.end(), packet.begin() + 3);
    return packet;
}

// The text is expected as six two-digit hex octets with separators, 17 characters in all; the
// separators themselves are not checked. The octets are stored in reverse, so "11:22:33:44:55:66"
// becomes {0x66, 0x55, 0x44, 0x33, 0x22, 0x11}.
std::array<std::uint8_t, 6> wireAddress(const std::string& text) {
    std::array<std::uint8_t, 6> octets{};
    if (text.size() != 17) {
        throw std::invalid_argument("address text " + text);
    }
    for (std::size_t i = 0; i < 6; ++i) {
        const unsigned long v = std::strtoul(text.substr(i * 3, 2).c_str(), nullptr, 16);
        octets[5 - i] = static_cast<std::uint8_t>(v);
    }
    return octets;
}

}  // namespace

std::vector<std::uint8_t> commandCompleteEvent(std::uint8_t numPackets, std::uint16_t opcode,
                                               std::span<const std::uint8_t> returnParams) {
    // The opcode goes low byte first: 0x0C03 is sent as 0x03, 0x0C.
    std::vector<std::uint8_t> params{numPackets, static_cast<std::uint8_t>(opcode & 0xFF),
                                     static_cast<std::uint8_t>(opcode >> 8)};
    params.insert(params.end(), returnParams.begin(), returnParams.end());
    return event(0x0E, params);
}

std::vector<std::uint8_t> commandStatusEvent(std::uint8_t status, std::uint8_t numPackets, std::uint16_t opcode) {
    // The status comes first here, ahead of numPackets and the opcode; a Command Complete instead
    // carries its status inside returnParams.
    return event(
        0x0F, {status, numPackets, static_cast<std::uint8_t>(opcode & 0xFF), static_cast<std::uint8_t>(opcode >> 8)});
}

std::vector<std::uint8_t> advertisingReportEvent(std::span<const AdvReport> reports) {
    // The parameters are 0x02 and the report count, then for each report: event type, address
    // type, six address octets, data length, data, and rssi as one byte.
    std::vector<std::uint8_t> params{0x02, static_cast<std::uint8_t>(reports.size())};
    for (const AdvReport& r : reports) {
        params.push_back(r.eventType);
        params.push_back(r.addressType);
        const auto octets = wireAddress(r.address);
        params.insert(params.end(), octets.begin(), octets.end());
        params.push_back(static_cast<std::uint8_t>(r.data.size()));
        params.insert(params.end(), r.data.begin(), r.data.end());
        params.push_back(static_cast<std::uint8_t>(r.rssi));
    }
    return event(0x3E, params);
}

std::vector<std::uint8_t> advertisingReportEvent(const AdvReport& report) {
    return advertisingReportEvent(std::span<const AdvReport>(&report, 1));
}

std::vector<std::uint8_t> adStructure(std::uint8_t type, std::string_view payload) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(payload.size() + 2);
    // The length byte counts the type byte as well as the payload: payload "ab" with type t gives
    // {3, t, 'a', 'b'}.
    bytes.push_back(static_cast<std::uint8_t>(payload.size() + 1));
    bytes.push_back(type);
    for (const char c : payload) {
        bytes.push_back(static_cast<std::uint8_t>(c));
    }
    return bytes;
}

// Lets tests join several adStructure results into one advertising payload; the left operand is
// taken by value and extended.
std::vector<std::uint8_t> operator+(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

ScriptedController::ScriptedController() {
    int fds[2];
    // SEQPACKET keeps packet boundaries, so each recv in run() yields exactly one packet the host
    // sent.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
        throw std::runtime_error("socketpair for the scripted controller");
    }
    host_.reset(fds[0]);
    controller_.reset(fds[1]);
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // The thread starts only after all three descriptors are set, since run() uses them from its
    // first poll.
    thread_ = std::thread([this] { run(); });
}

ScriptedController::~ScriptedController() {
    const std::uint64_t one = 1;
    // One write makes wake_ readable, which ends run() from either of its polls; join then waits
    // for it to return.
    [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
    thread_.join();
}

sys::UniqueFd ScriptedController::takeHostEnd() { return std::move(host_); }

void ScriptedController::setReply(std::uint16_t opcode, Reply reply) {
    const std::lock_guard lock(mutex_);
    // Replaces any earlier reply for the opcode. It applies to commands read after this point; an
    // answer already sent stays as it was.
    replies_[opcode] = std::move(reply);
}

std::vector<HciCommand> ScriptedController::commands() const {
    const std::lock_guard lock(mutex_);
    return received_;
}

std::vector<HciCommand> ScriptedController::commands(std::uint16_t opcode) const {
    const std::lock_guard lock(mutex_);
    std::vector<HciCommand> out;
    for (const HciCommand& c : received_) {
        if (c.opcode == opcode) {
            out.push_back(c);
        }
    }
    return out;
}

bool ScriptedController::waitForCommands(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The predicate is checked under the lock, so commands already received count at once; count
    // is a total, not a number of new commands. It returns false on timeout.
    return cv_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
}

bool ScriptedController::send(std::span<const std::uint8_t> packet) {
    const std::lock_guard lock(sendMutex_);
    // MSG_NOSIGNAL makes a vanished host give an error return rather than SIGPIPE. True only when
    // the whole packet went out.
    const ssize_t n = ::send(controller_.get(), packet.data(), packet.size(), MSG_NOSIGNAL);
    return n == static_cast<ssize_t>(packet.size());
}

// The host then sees end of stream, and the thread's recv returns 0, sending it to wait for wake_.
void ScriptedController::closeLink() { ::shutdown(controller_.get(), SHUT_RDWR); }

void ScriptedController::run() {
    std::uint8_t buffer[1024];
    for (;;) {
        pollfd fds[2] = {{controller_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // The stop request is checked before reading, so it wins even when a packet is also
        // pending.
        if ((fds[1].revents & POLLIN) != 0) {
            return;
        }
        const ssize_t n = ::recv(controller_.get(), buffer, sizeof buffer, 0);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // The host went away; wait for the owner to stop us.
            pollfd stop{wake_.get(), POLLIN, 0};
            while (::poll(&stop, 1, -1) < 0 && errno == EINTR) {}
            return;
        }
        const auto size = static_cast<std::size_t>(n);
        // A command is 0x01, the opcode low byte first, a parameter length, then exactly that many
        // bytes. {0x01, 0x03, 0x0C, 0x00} is opcode 0x0C03 with no parameters. Anything else is
        // neither recorded nor answered.
        if (size < 4 || buffer[0] != 0x01 || buffer[3] != size - 4) {
            continue;  // not a command packet: a controller ignores it
        }
        HciCommand command;
        command.opcode = static_cast<std::uint16_t>(buffer[1] | (buffer[2] << 8));
        command.params.assign(buffer + 4, buffer + size);
        // The reply stays default-constructed when the opcode has no script.
        Reply reply;
        {
            const std::lock_guard lock(mutex_);
            if (const auto it = replies_.find(command.opcode); it != replies_.end()) {
                reply = it->second;
            }
            // The command is recorded before its reply is sent, so a waiter in waitForCommands may
            // wake before the reply reaches the host.
            received_.push_back(command);
        }
        cv_.notify_all();
        switch (reply.kind) {
            case Reply::Kind::Complete: {
                // A Complete carries as its return parameters the status followed by extra.
                std::vector<std::uint8_t> ret{reply.status};
                ret.insert(ret.end(), reply.extra.begin(), reply.extra.end());
                send(commandCompleteEvent(reply.numPackets, command.opcode, ret));
                break;
            }
            case Reply::Kind::Status:
                send(commandStatusEvent(reply.status, reply.numPackets, command.opcode));
                break;
            // The command is recorded but never answered.
            case Reply::Kind::Silent:
                break;
        }
    }
}

}  // namespace kelpo::fakes
