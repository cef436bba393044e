#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/ble/device.hpp"

namespace kelpo::handler {

// What is kept for one advertiser.
struct PeripheralResult {
    std::string ID;               // address text, "C2:B6:48:17:48:A8"
    std::string Name;             // advertised local name, empty when none was sent
    std::int32_t Rssi = 0;        // dBm
    std::int64_t SampleTime = 0;  // Unix seconds when the record was written
};

// "{ID:C2:B6:48:17:48:A8 Name:probe Rssi:-61 SampleTime:1700000000}"; an empty name
// prints as "Name: Rssi:".
std::string formatPeripheralResult(const PeripheralResult& record);

// The advertisers heard since scanning began, by address text. Scanning starts on the first
// FindBLEDevices call and is never stopped; a new delivery replaces an address's record.
//
// Phones and tags rotate random addresses every few minutes, so on a factory floor the
// addresses heard never stop growing. The registry keeps at most kCapacity of them: when
// full, the address heard longest ago goes first. A test flow looks up an endpoint it has
// just heard among at most a few hundred neighbours, far inside that bound.
class BleRegistry {
public:
    using Wait = std::function<void(std::chrono::milliseconds)>;
    using Clock = std::function<std::int64_t()>;  // Unix seconds

    // The set-up wait while scanning begins.
    static constexpr std::chrono::milliseconds kScanStartWait{2000};
    // Addresses kept.
    static constexpr std::size_t kCapacity = 10000;

    BleRegistry();
    BleRegistry(Wait wait, Clock now, std::size_t capacity = kCapacity);
    BleRegistry(const BleRegistry&) = delete;
    BleRegistry& operator=(const BleRegistry&) = delete;

    // The first call registers the discovery handler with d, starts d (logging
    // "Aborted due to error in handle method %v" when that fails) and waits 2 seconds while
    // scanning begins; with no device it does nothing and does not wait. Every later call,
    // also one made during that wait, returns at once. d must outlive the registry's use.
    BleRegistry& FindBLEDevices(ble::Device* d);

    // A copy of the record whose address text equals address byte for byte, and whether
    // there was one.
    [[nodiscard]] std::pair<PeripheralResult, bool> lookupPeripheral(const std::string& address) const;

    // State-change handler given to the device: powered on starts scanning (all advertisers,
    // duplicates filtered by the controller); any other state stops it.
    void onStateChanged(ble::Device& d, ble::State s);

    // Discovery handler: records the advertiser under its address text, replacing any
    // earlier record, stamped with the time of writing. When the registry is full, the
    // address heard longest ago is dropped to make room.
    void onPeriphDiscovered(const ble::Peripheral& p, const ble::Advertisement& a, int rssi);

    [[nodiscard]] std::size_t size() const;
    [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }

private:
    // Records, the longest unheard first; the map's keys view the records' own ID text,
    // which a later delivery never changes.
    std::list<PeripheralResult> heard_;
    std::unordered_map<std::string_view, std::list<PeripheralResult>::iterator> discoveredPeripherals;
    std::size_t capacity_;
    mutable std::mutex m;
    std::atomic<bool> isFirst{true};
    Wait wait_;
    Clock now_;
};

// The one registry of the process. It is never destroyed, because the device's threads may
// still deliver into it while the process ends.
BleRegistry& bleRegistry();

// FindBLEDevices on the process-wide registry.
BleRegistry& FindBLEDevices(ble::Device* d);

}  // namespace kelpo::handler
