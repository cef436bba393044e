#pragma once

// A Bluetooth controller on the far end of a socketpair, speaking HCI packets as a real one
// does over the kernel's user channel: it answers every command with a Command Complete or
// Command Status event, records what it received, and sends advertising report events on
// request.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/sys/unique_fd.hpp"

namespace kelpo::fakes {

struct HciCommand {
    std::uint16_t opcode = 0;
    std::vector<std::uint8_t> params;
};

// Events byte for byte, led by the event packet type.
std::vector<std::uint8_t> commandCompleteEvent(std::uint8_t numPackets, std::uint16_t opcode,
                                               std::span<const std::uint8_t> returnParams);
std::vector<std::uint8_t> commandStatusEvent(std::uint8_t status, std::uint8_t numPackets, std::uint16_t opcode);

struct AdvReport {
    std::uint8_t eventType = 0;
    std::string address;  // "C2:B6:48:17:48:A8"; sent least significant octet first
    std::vector<std::uint8_t> data;
    std::int8_t rssi = 0;
    std::uint8_t addressType = 0;
};
std::vector<std::uint8_t> advertisingReportEvent(std::span<const AdvReport> reports);
std::vector<std::uint8_t> advertisingReportEvent(const AdvReport& report);

// One AD structure: length, type, payload.
std::vector<std::uint8_t> adStructure(std::uint8_t type, std::string_view payload);
std::vector<std::uint8_t> operator+(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b);

class ScriptedController {
public:
    struct Reply {
        enum class Kind {
            Complete,
            Status,
            Silent
        };
        Kind kind = Kind::Complete;
        std::uint8_t status = 0;
        std::uint8_t numPackets = 1;
        std::vector<std::uint8_t> extra;  // return parameters after the status
    };

    ScriptedController();
    ~ScriptedController();
    ScriptedController(const ScriptedController&) = delete;
    ScriptedController& operator=(const ScriptedController&) = delete;

    // The host's end of the link, given away once.
    sys::UniqueFd takeHostEnd();
    // The host's end while it has not been given away.
    [[nodiscard]] int hostFd() const { return host_.get(); }

    // How to answer every later command with this opcode (default: Command Complete, status 0,
    // one command packet allowed).
    void setReply(std::uint16_t opcode, Reply reply);

    [[nodiscard]] std::vector<HciCommand> commands() const;
    [[nodiscard]] std::vector<HciCommand> commands(std::uint16_t opcode) const;
    // Waits until at least count commands have arrived.
    bool waitForCommands(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    // Sends one packet to the host.
    bool send(std::span<const std::uint8_t> packet);
    bool sendReports(std::span<const AdvReport> reports) { return send(advertisingReportEvent(reports)); }
    bool sendReport(const AdvReport& report) { return send(advertisingReportEvent(report)); }

    // Closes the controller's end: the host sees its transport end.
    void closeLink();

private:
    void run();

    sys::UniqueFd host_;
    sys::UniqueFd controller_;
    sys::UniqueFd wake_;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<HciCommand> received_;
    std::map<std::uint16_t, Reply> replies_;
    std::mutex sendMutex_;
    std::thread thread_;
};

}  // namespace kelpo::fakes
