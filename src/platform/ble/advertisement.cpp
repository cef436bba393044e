/*
 * Assembles BLE advertising reports into deliveries for the discovery handler. feed routes each
 * report by its event type. Scannable undirected reports go into held_, keyed by address, and
 * order_ lists those keys in the order they were stored. Directed and non-connectable reports, and
 * scan responses that match a held report, pass through deliver, which merges the name and the
 * data. held_ and order_ always hold the same keys, and drop is the only way a key leaves either
 * of them.
 */
#include "platform/ble/advertisement.hpp"

#include <iterator>

namespace kelpo::ble {
namespace {

// Packs the address octets into one integer in the order they are stored, so octets 01 02 03 04 05
// 06 give 0x010203040506. Six octets fit in 64 bits with nothing lost.
std::uint64_t key(const hci::Address& address) {
    std::uint64_t k = 0;
    for (const std::uint8_t octet : address) {
        k = (k << 8) | octet;
    }
    return k;
}

Delivery deliver(hci::AdvertisingReport report, const std::vector<std::uint8_t>* scanResponse) {
    Delivery d;
    std::optional<std::string> name = hci::localName(report.data);
    if (scanResponse != nullptr) {
        // Each part is parsed on its own so that zero padding at the end of the advertising
        // data does not hide a name in the scan response.
        if (auto inResponse = hci::localName(*scanResponse)) {
            name = std::move(inResponse);
        }
        report.data.insert(report.data.end(), scanResponse->begin(), scanResponse->end());
    }
    d.advertisement.eventType = report.eventType;
    d.advertisement.addressType = report.addressType;
    d.advertisement.hasScanResponse = scanResponse != nullptr;
    d.advertisement.connectable = report.eventType == hci::kAdvInd || report.eventType == hci::kAdvDirectInd;
    d.advertisement.localName = name.value_or(std::string());
    d.advertisement.data = std::move(report.data);
    d.peripheral = Peripheral(hci::addressText(report.address), d.advertisement.localName);
    d.rssi = report.rssi;
    return d;
}

}  // namespace

ReportAssembler::ReportAssembler(std::size_t maxHeld, Clock::duration maxAge, std::function<Clock::time_point()> now)
    : maxHeld_(maxHeld), maxAge_(maxAge), now_(std::move(now)) {}

void ReportAssembler::drop(std::unordered_map<std::uint64_t, Held>::iterator it) {
    order_.erase(it->second.order);
    held_.erase(it);
}

// order_ is sorted by since, because every store pushes at the back with the current time, so
// stopping at the first young entry is enough. With a 10 s limit, an entry stored at t=0 goes at
// exactly t=10 s.
void ReportAssembler::dropExpired(Clock::time_point now) {
    while (!order_.empty()) {
        const auto oldest = held_.find(order_.front());
        if (now - oldest->second.since < maxAge_) {
            return;
        }
        drop(oldest);
    }
}

std::optional<Delivery> ReportAssembler::feed(hci::AdvertisingReport report) {
    switch (report.eventType) {
        case hci::kAdvInd:
        case hci::kAdvScanInd: {
            const Clock::time_point now = now_();
            dropExpired(now);
            const std::uint64_t k = key(report.address);
            if (const auto it = held_.find(k); it != held_.end()) {
                drop(it);  // the latest report replaces it and counts as held from now
            }
            // A zero limit holds nothing, so every scan response then finds no match and is
            // dropped.
            if (maxHeld_ == 0) {
                return std::nullopt;
            }
            while (held_.size() >= maxHeld_) {
                drop(held_.find(order_.front()));
            }
            order_.push_back(k);
            held_.emplace(k, Held{std::move(report), now, std::prev(order_.end())});
            return std::nullopt;
        }
        case hci::kAdvDirectInd:
        case hci::kAdvNonconnInd:
            return deliver(std::move(report), nullptr);
        case hci::kScanRsp: {
            dropExpired(now_());
            const auto it = held_.find(key(report.address));
            if (it == held_.end()) {
                return std::nullopt;
            }
            hci::AdvertisingReport heldReport = std::move(it->second.report);
            drop(it);
            return deliver(std::move(heldReport), &report.data);
        }
        default:
            return std::nullopt;
    }
}

}  // namespace kelpo::ble
