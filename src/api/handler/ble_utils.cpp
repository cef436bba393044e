/*
 * Keeps a bounded, process-wide table of BLE advertisers. FindBLEDevices hooks the registry's
 * handlers into the device once. After that, the device's threads call onStateChanged and
 * onPeriphDiscovered, while request handlers read through lookupPeripheral. Records sit in a list
 * ordered from least to most recently heard, and a hash map keys each list node by a view of that
 * record's own ID text. The mutex m guards both structures. The injected wait and clock make the
 * set-up pause and the timestamps replaceable.
 */
#include "api/handler/ble_utils.hpp"

#include <iterator>
#include <thread>

#include "platform/sys/log.hpp"

namespace kelpo::handler {

std::string formatPeripheralResult(const PeripheralResult& record) {
    std::string text;
    // The 64 bytes cover the labels, the address and both numbers in usual cases. Reserve is only
    // a capacity hint.
    text.reserve(64 + record.Name.size());
    text.append("{ID:").append(record.ID);
    text.append(" Name:").append(record.Name);
    text.append(" Rssi:").append(std::to_string(record.Rssi));
    text.append(" SampleTime:").append(std::to_string(record.SampleTime));
    text.push_back('}');
    return text;
}

BleRegistry::BleRegistry()
    : BleRegistry([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
                  [] {
                      // The time is in whole seconds since 1970 from the system clock, truncated
                      // toward zero.
                      return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                           std::chrono::system_clock::now().time_since_epoch())
                                                           .count());
                  }) {}

BleRegistry::BleRegistry(Wait wait, Clock now, std::size_t capacity)
    : capacity_(capacity), wait_(std::move(wait)), now_(std::move(now)) {}

BleRegistry& BleRegistry::FindBLEDevices(ble::Device* d) {
    // exchange returns true for exactly one caller across threads. The flag is cleared even when d
    // is null, so a registry first called with null never scans afterwards.
    if (!isFirst.exchange(false)) {
        return *this;
    }
    if (d == nullptr) {
        return *this;
    }
    // Both lambdas capture this, so the registry must stay alive while the device can still call
    // them.
    d->handlePeripheralDiscovered(
        [this](const ble::Peripheral& p, const ble::Advertisement& a, int rssi) { onPeriphDiscovered(p, a, rssi); });
    // A failed start is only logged; the set-up wait below still happens.
    const sys::Status started = d->start([this](ble::Device& dev, ble::State s) { onStateChanged(dev, s); });
    if (!started) {
        sys::logf("Aborted due to error in handle method %s", started.error().message.c_str());
    }
    wait_(kScanStartWait);
    return *this;
}

std::pair<PeripheralResult, bool> BleRegistry::lookupPeripheral(const std::string& address) const {
    const std::lock_guard lock(m);
    // The lookup views the argument without copying it. A copy of the record is returned under the
    // lock, so no reference into the list escapes.
    const auto it = discoveredPeripherals.find(std::string_view(address));
    if (it == discoveredPeripherals.end()) {
        return {PeripheralResult{}, false};
    }
    return {*it->second, true};
}

void BleRegistry::onStateChanged(ble::Device& d, ble::State s) {
    // A refusal by the controller is not reported: the registry then stays empty.
    if (s == ble::State::PoweredOn) {
        (void)d.scan(false);
    } else {
        (void)d.stopScanning();
    }
}

void BleRegistry::onPeriphDiscovered(const ble::Peripheral& p, const ble::Advertisement& /*a*/, int rssi) {
    const std::lock_guard lock(m);
    const std::int64_t now = now_();
    if (const auto it = discoveredPeripherals.find(std::string_view(p.id())); it != discoveredPeripherals.end()) {
        // The whole record is replaced but its ID text, which the key views, stays put.
        PeripheralResult& record = *it->second;
        record.Name = p.name();
        record.Rssi = static_cast<std::int32_t>(rssi);
        record.SampleTime = now;
        // splice moves the node to the most recent end without moving the record in memory, so the
        // map's key view and iterator stay valid.
        heard_.splice(heard_.end(), heard_, it->second);
        return;
    }
    if (capacity_ == 0) {
        return;
    }
    if (discoveredPeripherals.size() >= capacity_) {
        // The map entry is erased before the record is popped, because its key views that record's
        // ID text. For example, with capacity 2, after A and B a new C drops A, leaving B then C.
        discoveredPeripherals.erase(std::string_view(heard_.front().ID));
        heard_.pop_front();
    }
    heard_.push_back(PeripheralResult{p.id(), p.name(), static_cast<std::int32_t>(rssi), now});
    // The key views the stored record's ID, not p.id(), so it lives exactly as long as the list
    // node.
    discoveredPeripherals.emplace(std::string_view(heard_.back().ID), std::prev(heard_.end()));
}

std::size_t BleRegistry::size() const {
    const std::lock_guard lock(m);
    return discoveredPeripherals.size();
}

BleRegistry& bleRegistry() {
    // The object is heap-allocated and never deleted. Initialising a function-local static is
    // thread-safe.
    static BleRegistry* const registry = new BleRegistry();
    return *registry;
}

BleRegistry& FindBLEDevices(ble::Device* d) { return bleRegistry().FindBLEDevices(d); }

}  // namespace kelpo::handler
