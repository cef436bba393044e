#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/ble/packets.hpp"

namespace kelpo::ble {

// An advertiser as the discovery handler sees it.
class Peripheral {
public:
    Peripheral() = default;
    Peripheral(std::string id, std::string name) : id_(std::move(id)), name_(std::move(name)) {}

    // The device address as text: six octets, most significant first, two upper-case hex
    // digits each, joined by ":".
    [[nodiscard]] const std::string& id() const noexcept { return id_; }
    // The last local name in the advertising data and then the scan response data; empty
    // when there is none.
    [[nodiscard]] const std::string& name() const noexcept { return name_; }

private:
    std::string id_;
    std::string name_;
};

// One delivered advertisement.
struct Advertisement {
    std::uint8_t eventType = 0;      // of the advertising report (0 to 3)
    std::uint8_t addressType = 0;    // 0 public, 1 random
    std::vector<std::uint8_t> data;  // advertising data followed by any scan response data
    bool hasScanResponse = false;
    std::string localName;
    bool connectable = false;
};

struct Delivery {
    Peripheral peripheral;
    Advertisement advertisement;
    int rssi = 0;
};

// Turns advertising reports into deliveries. Connectable and scannable undirected reports
// are held until the advertiser's scan response arrives and are then delivered with the
// scan response data appended and the held report's signal strength; directed and
// non-connectable reports are delivered at once; a scan response with nothing held is
// dropped. Used by the event reader thread only.
//
// Held reports are bounded: phones and tags rotate random addresses every few minutes, and
// most of them never answer a scan request. A report older than the age limit is dropped,
// and when the count limit is reached the report held longest goes first. A scan response
// follows its report within milliseconds, so both limits are far beyond any real need.
class ReportAssembler {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kMaxHeld = 1024;
    static constexpr std::chrono::seconds kMaxAge{10};

    ReportAssembler() : ReportAssembler(kMaxHeld, kMaxAge) {}
    ReportAssembler(
        std::size_t maxHeld, Clock::duration maxAge,
        std::function<Clock::time_point()> now = [] { return Clock::now(); });

    std::optional<Delivery> feed(hci::AdvertisingReport report);
    [[nodiscard]] std::size_t held() const noexcept { return held_.size(); }

private:
    struct Held {
        hci::AdvertisingReport report;
        Clock::time_point since;
        std::list<std::uint64_t>::iterator order;
    };
    void dropExpired(Clock::time_point now);
    void drop(std::unordered_map<std::uint64_t, Held>::iterator it);

    std::size_t maxHeld_;
    Clock::duration maxAge_;
    std::function<Clock::time_point()> now_;
    std::unordered_map<std::uint64_t, Held> held_;
    std::list<std::uint64_t> order_;  // addresses held, the longest held first
};

}  // namespace kelpo::ble
