// Cost of recording a discovery and of looking an advertiser up among 10,000, and whether a
// lookup is slowed by discoveries arriving at the same time (it must not wait on the radio).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "api/handler/ble_utils.hpp"
#include "platform/ble/packets.hpp"
#ifdef KELPO_BENCH_CONTROLLER
#include "fakes/scripted_controller.hpp"
#endif

namespace {

using kelpo::ble::Advertisement;
using kelpo::ble::Peripheral;
using kelpo::handler::BleRegistry;

// With address() this yields C0:00:00:00:00:00 through C0:00:00:00:27:0F, since 9999 = 0x270F.
constexpr int kAdvertisers = 10000;

// Builds the address from the low 24 bits of i in upper-case hex; i = 4242 = 0x1092 gives
// C0:00:00:00:10:92. The 18-byte buffer holds 17 characters and the terminator.
std::string address(int i) {
    char text[18];
    std::snprintf(text, sizeof text, "C0:00:00:%02X:%02X:%02X", (i >> 16) & 0xFF, (i >> 8) & 0xFF, i & 0xFF);
    return text;
}

// A function-local static, built once on first use and then shared by every benchmark and the
// radio threads. Building it never falls inside a timed loop.
const std::vector<Peripheral>& peripherals() {
    static const std::vector<Peripheral> all = [] {
        std::vector<Peripheral> v;
        v.reserve(kAdvertisers);
        for (int i = 0; i < kAdvertisers; ++i) {
            v.emplace_back(address(i), "sensor-" + std::to_string(i));
        }
        return v;
    }();
    return all;
}

// Each peripheral is recorded once at -60 before any timing, so every benchmark starts from a full
// registry. The constructor's callables ignore their argument and return a constant 1.
std::unique_ptr<BleRegistry> filledRegistry() {
    auto registry = std::make_unique<BleRegistry>([](std::chrono::milliseconds) {}, [] { return std::int64_t{1}; });
    const Advertisement ad;
    for (const Peripheral& p : peripherals()) {
        registry->onPeriphDiscovered(p, ad, -60);
    }
    return registry;
}

void BM_Discovery(benchmark::State& state) {
    auto registry = filledRegistry();
    const Advertisement ad;
    const auto& all = peripherals();
    std::size_t i = 0;
    for (auto _ : state) {
        // Every address here was already recorded by filledRegistry, so this times repeat
        // discoveries; the index wraps after 10,000.
        registry->onPeriphDiscovered(all[i], ad, -70);
        i = (i + 1) % all.size();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_Discovery);

void BM_Lookup(benchmark::State& state) {
    auto registry = filledRegistry();
    std::vector<std::string> keys;
    keys.reserve(kAdvertisers);
    for (int i = 0; i < kAdvertisers; ++i) {
        // 7919 shares no factor with 10000, so each index is visited exactly once in scattered
        // order. i = 1 gives 7919 and i = 2 gives 5838.
        keys.push_back(address((i * 7919) % kAdvertisers));
    }
    std::size_t i = 0;
    for (auto _ : state) {
        auto found = registry->lookupPeripheral(keys[i]);
        benchmark::DoNotOptimize(found);
        i = (i + 1) % keys.size();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_Lookup);

void BM_LookupMiss(benchmark::State& state) {
    auto registry = filledRegistry();
    // The lower-case spelling of address(1). The registry holds only upper-case hex, so this key
    // equals no stored address byte for byte.
    const std::string lower = "c0:00:00:00:00:01";
    for (auto _ : state) {
        auto found = registry->lookupPeripheral(lower);
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_LookupMiss);

// Lookups while another thread records discoveries as fast as it can.
void BM_LookupWhileDiscovering(benchmark::State& state) {
    auto registry = filledRegistry();
    std::atomic<bool> running{true};
    std::atomic<std::int64_t> discoveries{0};
    // The thread captures by reference, so join() must run before these locals end. Relaxed
    // ordering suffices: the flag only stops the loop, and the counter is read after join.
    std::thread radio([&] {
        const Advertisement ad;
        const auto& all = peripherals();
        std::size_t i = 0;
        while (running.load(std::memory_order_relaxed)) {
            registry->onPeriphDiscovered(all[i], ad, -50);
            i = (i + 1) % all.size();
            discoveries.fetch_add(1, std::memory_order_relaxed);
        }
    });
    // This address is among the filled ones, and the radio thread rewrites it once every 10,000
    // discoveries.
    const std::string key = address(4242);
    for (auto _ : state) {
        auto found = registry->lookupPeripheral(key);
        benchmark::DoNotOptimize(found);
    }
    running = false;
    radio.join();
    state.counters["discoveries"] = static_cast<double>(discoveries.load());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
// Real time is measured because CPU time would hide time the looking-up thread spends waiting on
// the discovering one.
BENCHMARK(BM_LookupWhileDiscovering)->UseRealTime();

#ifdef KELPO_BENCH_CONTROLLER
// Lookups while a controller floods the device with advertising reports that its reader and
// dispatcher turn into discoveries.
void BM_LookupWhileControllerReports(benchmark::State& state) {
    namespace hci = kelpo::ble::hci;
    // Declared first so it is destroyed last. device goes before registry, which its discovery
    // handler captures by reference.
    kelpo::fakes::ScriptedController controller;
    auto registry = filledRegistry();
    auto device = kelpo::ble::Device::attach(controller.takeHostEnd());
    if (!device.ok()) {
        state.SkipWithError(device.error().message.c_str());
        return;
    }
    (*device)->handlePeripheralDiscovered(
        [&](const Peripheral& p, const Advertisement& a, int rssi) { registry->onPeriphDiscovered(p, a, rssi); });
    (void)(*device)->start(nullptr);

    std::vector<std::vector<std::uint8_t>> events;
    // 256 events of four reports each. (i * 4 + k) * 9 reaches at most 1023 * 9 = 9207, so each
    // reported address is one the registry holds.
    for (int i = 0; i < 256; ++i) {
        std::vector<kelpo::fakes::AdvReport> reports;
        reports.reserve(4);
        for (int k = 0; k < 4; ++k) {
            reports.push_back({hci::kAdvNonconnInd, address((i * 4 + k) * 9 % kAdvertisers), {}, -55});
        }
        events.push_back(kelpo::fakes::advertisingReportEvent(reports));
    }
    std::atomic<bool> running{true};
    std::atomic<std::int64_t> sent{0};
    std::thread radio([&] {
        std::size_t i = 0;
        while (running.load(std::memory_order_relaxed)) {
            // Only sends that return true are counted in report_events.
            if (controller.send(events[i])) {
                sent.fetch_add(1, std::memory_order_relaxed);
            }
            i = (i + 1) % events.size();
        }
    });
    const std::string key = address(4242);
    for (auto _ : state) {
        auto found = registry->lookupPeripheral(key);
        benchmark::DoNotOptimize(found);
    }
    running = false;
    radio.join();
    state.counters["report_events"] = static_cast<double>(sent.load());
    state.counters["dropped"] = static_cast<double>((*device)->droppedDeliveries());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_LookupWhileControllerReports)->UseRealTime();
#endif

}  // namespace

BENCHMARK_MAIN();
