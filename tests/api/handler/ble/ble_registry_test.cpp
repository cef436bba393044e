#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/handler/ble_utils.hpp"
#include "emulation.hpp"
#include "fakes/scripted_controller.hpp"
#include "fakes/stderr_capture.hpp"
#include "platform/ble/packets.hpp"

namespace kelpo::handler {
namespace {

using namespace std::chrono_literals;
using fakes::adStructure;
using fakes::AdvReport;
using fakes::ScriptedController;
namespace hci = ble::hci;

// Polls cond for up to 5 s.
template <class Cond>
bool eventually(Cond cond) {
    for (int i = 0; i < 500; ++i) {
        if (cond()) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return cond();
}

// Records the set-up waits instead of sleeping, and gives a settable clock.
struct FakeTime {
    std::mutex m;
    std::vector<std::chrono::milliseconds> waits;
    std::atomic<std::int64_t> now{1700000000};

    BleRegistry::Wait wait() {
        return [this](std::chrono::milliseconds d) {
            const std::lock_guard lock(m);
            waits.push_back(d);
        };
    }
    BleRegistry::Clock clock() {
        return [this] { return now.load(); };
    }
    std::size_t waitCount() {
        const std::lock_guard lock(m);
        return waits.size();
    }
};

// A registry wired to a device on a scripted controller. The device is declared after the
// registry so that it is gone (its threads joined) before the registry.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto attached = ble::Device::attach(controller.takeHostEnd());
        ASSERT_TRUE(attached.ok()) << attached.error().message;
        device = std::move(attached).value();
    }

    // Runs set-up and waits until scanning is on.
    void startScanning() {
        registry.FindBLEDevices(device.get());
        ASSERT_TRUE(eventually([&] { return !controller.commands(hci::kOpLeSetScanEnable).empty(); }));
    }

    // Sends the reports followed by a marker and waits until the marker is recorded, so every
    // report before it has been dealt with.
    void deliver(const std::vector<AdvReport>& reports) {
        for (const AdvReport& r : reports) {
            ASSERT_TRUE(controller.sendReport(r));
        }
        const std::string marker = "FF:FF:FF:FF:FF:" + hex(++markers_);
        ASSERT_TRUE(controller.sendReport({hci::kAdvNonconnInd, marker, {}, -1}));
        ASSERT_TRUE(eventually([&] { return registry.lookupPeripheral(marker).second; }));
    }

    static std::string hex(int n) {
        char text[3];
        std::snprintf(text, sizeof text, "%02X", n & 0xFF);
        return text;
    }

    FakeTime time;
    ScriptedController controller;
    BleRegistry registry{time.wait(), time.clock()};
    std::unique_ptr<ble::Device> device;

private:
    int markers_ = 0;
};

TEST_F(RegistryTest, FirstCallStartsScanningAndWaitsTwoSeconds) {
    EXPECT_TRUE(controller.commands(hci::kOpLeSetScanEnable).empty()) << "no scanning before the first call";
    BleRegistry& returned = registry.FindBLEDevices(device.get());
    EXPECT_EQ(&returned, &registry);
    ASSERT_EQ(time.waitCount(), 1U);
    EXPECT_EQ(time.waits[0], 2000ms);
    ASSERT_TRUE(eventually([&] { return !controller.commands(hci::kOpLeSetScanEnable).empty(); }));
    const auto enable = controller.commands(hci::kOpLeSetScanEnable);
    EXPECT_EQ(enable[0].params, (std::vector<std::uint8_t>{0x01, 0x01})) << "on, duplicates filtered";

    registry.FindBLEDevices(device.get());
    EXPECT_EQ(time.waitCount(), 1U) << "later calls do not wait";
}

TEST_F(RegistryTest, DiscoveredAdvertiserIsFoundOnlyByItsExactAddressText) {
    startScanning();
    time.now = 1718000123;
    deliver({{hci::kAdvNonconnInd, "C2:B6:48:17:48:A8", adStructure(hci::kAdCompleteLocalName, "probe-7"), -61}});

    const auto [record, found] = registry.lookupPeripheral("C2:B6:48:17:48:A8");
    ASSERT_TRUE(found);
    EXPECT_EQ(record.ID, "C2:B6:48:17:48:A8");
    EXPECT_EQ(record.Name, "probe-7");
    EXPECT_EQ(record.Rssi, -61);
    EXPECT_EQ(record.SampleTime, 1718000123);

    for (const char* miss : {"c2:b6:48:17:48:a8", "C2-B6-48-17-48-A8", "C2B6481748A8", " C2:B6:48:17:48:A8",
                             "C2:B6:48:17:48:A8 ", "", "C2:B6:48:17:48:A9"}) {
        const auto [copy, hit] = registry.lookupPeripheral(miss);
        EXPECT_FALSE(hit) << '"' << miss << '"';
        EXPECT_EQ(copy.ID, "");
    }
}

TEST_F(RegistryTest, ScannableAdvertiserIsRecordedOnlyWithItsScanResponse) {
    startScanning();
    deliver({
        {hci::kAdvInd, "00:11:22:33:44:01", adStructure(0x09, "never-answers"), -40},
        {hci::kAdvScanInd, "00:11:22:33:44:02", {}, -45},
        {hci::kAdvInd, "00:11:22:33:44:03", {}, -50},
        {hci::kScanRsp, "00:11:22:33:44:03", adStructure(0x09, "answers"), -80},
        {hci::kScanRsp, "00:11:22:33:44:04", adStructure(0x09, "orphan"), -80},
    });
    EXPECT_FALSE(registry.lookupPeripheral("00:11:22:33:44:01").second);
    EXPECT_FALSE(registry.lookupPeripheral("00:11:22:33:44:02").second);
    EXPECT_FALSE(registry.lookupPeripheral("00:11:22:33:44:04").second);
    const auto [record, found] = registry.lookupPeripheral("00:11:22:33:44:03");
    ASSERT_TRUE(found);
    EXPECT_EQ(record.Name, "answers");
    EXPECT_EQ(record.Rssi, -50) << "the advertising report's strength, not the scan response's";
}

TEST_F(RegistryTest, RedeliveryReplacesTheWholeRecord) {
    startScanning();
    time.now = 100;
    deliver({{hci::kAdvNonconnInd, "AA:BB:CC:DD:EE:01", adStructure(0x09, "old"), -90}});
    time.now = 160;
    deliver({{hci::kAdvNonconnInd, "AA:BB:CC:DD:EE:01", {}, -30}});
    const auto [record, found] = registry.lookupPeripheral("AA:BB:CC:DD:EE:01");
    ASSERT_TRUE(found);
    EXPECT_EQ(record.Name, "") << "a delivery without a name clears the old one";
    EXPECT_EQ(record.Rssi, -30);
    EXPECT_EQ(record.SampleTime, 160);
    EXPECT_EQ(registry.size(), 3U) << "one entry per address (plus two markers)";
}

TEST_F(RegistryTest, SetUpRunsOnceUnderConcurrentFirstCalls) {
    constexpr int kCallers = 32;
    std::latch ready(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&] {
            ready.arrive_and_wait();
            registry.FindBLEDevices(device.get());
        });
    }
    for (std::thread& t : callers) {
        t.join();
    }
    EXPECT_EQ(time.waitCount(), 1U);
    ASSERT_TRUE(eventually([&] { return !controller.commands(hci::kOpLeSetScanEnable).empty(); }));
    device.reset();  // joins every state-change thread the device started
    EXPECT_EQ(controller.commands(hci::kOpLeSetScanEnable).size(), 1U) << "the device was started more than once";
}

TEST_F(RegistryTest, StartFailureIsLoggedAndTheWaitStillHappens) {
    controller.closeLink();
    ASSERT_TRUE(eventually([&] { return !device->connected(); }));
    fakes::StderrCapture capture;
    registry.FindBLEDevices(device.get());
    const std::string log = capture.finish();
    EXPECT_NE(log.find("Aborted due to error in handle method start bluetooth device: "), std::string::npos) << log;
    EXPECT_EQ(time.waitCount(), 1U);
    registry.FindBLEDevices(device.get());
    EXPECT_EQ(time.waitCount(), 1U) << "set-up is never repeated";
}

TEST_F(RegistryTest, OtherStatesStopScanning) {
    registry.onStateChanged(*device, ble::State::PoweredOff);
    registry.onStateChanged(*device, ble::State::PoweredOn);
    const auto enables = controller.commands(hci::kOpLeSetScanEnable);
    ASSERT_EQ(enables.size(), 2U);
    EXPECT_EQ(enables[0].params, (std::vector<std::uint8_t>{0x00, 0x00}));
    EXPECT_EQ(enables[1].params, (std::vector<std::uint8_t>{0x01, 0x01}));
}

TEST(RegistryWithoutDevice, NoWaitAndNothingFoundEver) {
    FakeTime time;
    ScriptedController controller;
    BleRegistry registry(time.wait(), time.clock());
    registry.FindBLEDevices(nullptr);
    EXPECT_EQ(time.waitCount(), 0U);
    EXPECT_FALSE(registry.lookupPeripheral("C2:B6:48:17:48:A8").second);

    // The flag is spent: a device handed over later is not started either.
    auto device = ble::Device::attach(controller.takeHostEnd());
    ASSERT_TRUE(device.ok());
    registry.FindBLEDevices(device->get());
    EXPECT_EQ(time.waitCount(), 0U);
    EXPECT_TRUE(controller.commands(hci::kOpLeSetScanEnable).empty());
}

TEST(RegistryRealWait, FirstCallTakesTwoSecondsAndAConcurrentCallDoesNotWaitForIt) {
    ScriptedController controller;
    BleRegistry registry;  // real wait and clock
    auto attached = ble::Device::attach(controller.takeHostEnd());
    ASSERT_TRUE(attached.ok());
    const std::unique_ptr<ble::Device> device = std::move(attached).value();

    std::atomic<bool> firstDone{false};
    std::chrono::steady_clock::duration firstTook{};
    std::thread first([&] {
        const auto start = std::chrono::steady_clock::now();
        registry.FindBLEDevices(device.get());
        firstTook = std::chrono::steady_clock::now() - start;
        firstDone = true;
    });
    // Scanning is switched on during the first call's wait.
    const bool scanning = eventually([&] { return !controller.commands(hci::kOpLeSetScanEnable).empty(); });
    registry.FindBLEDevices(device.get());
    const bool secondReturnedDuringTheWait = !firstDone.load();
    first.join();
    EXPECT_TRUE(scanning);
    EXPECT_TRUE(secondReturnedDuringTheWait);
    EXPECT_GE(firstTook, 2s);
}

TEST(RegistryConcurrency, DiscoveriesAndLookupsFromManyThreads) {
    BleRegistry registry([](std::chrono::milliseconds) {}, [] { return std::int64_t{42}; });
    constexpr int kWriters = 4;
    constexpr int kPerWriter = 2000;
    std::atomic<bool> writing{true};
    std::atomic<long> inconsistent{0};
    std::vector<std::thread> threads;
    auto address = [](int writer, int i) {
        char text[18];
        std::snprintf(text, sizeof text, "%02X:00:00:00:%02X:%02X", writer, (i >> 8) & 0xFF, i & 0xFF);
        return std::string(text);
    };
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < kPerWriter; ++i) {
                registry.onPeriphDiscovered(ble::Peripheral(address(w, i), "n" + std::to_string(i)), {}, -(i % 100));
            }
        });
    }
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&, r] {
            int i = 0;
            while (writing.load()) {
                const int n = i++ % kPerWriter;
                const auto [record, found] = registry.lookupPeripheral(address(r % kWriters, n));
                if (found && (record.ID != address(r % kWriters, n) || record.Name != "n" + std::to_string(n) ||
                              record.Rssi != -(n % 100) || record.SampleTime != 42)) {
                    inconsistent.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    writing = false;
    for (std::thread& t : readers) {
        t.join();
    }
    EXPECT_EQ(inconsistent.load(), 0);
    EXPECT_EQ(registry.size(), static_cast<std::size_t>(kWriters * kPerWriter));
}

// Full, the registry drops the address heard longest ago; hearing an address again makes it
// the most recent.
TEST(RegistryBound, DropsTheLongestUnheardAddressFirst) {
    std::int64_t now = 100;
    BleRegistry registry([](std::chrono::milliseconds) {}, [&now] { return now++; }, 3);
    struct Case {
        std::vector<std::string> heard;  // in order
        std::vector<std::string> kept;
        std::vector<std::string> dropped;
    } cases[] = {
        {{"A", "B", "C"}, {"A", "B", "C"}, {}},
        {{"A", "B", "C", "D"}, {"B", "C", "D"}, {"A"}},
        {{"A", "B", "C", "A", "D"}, {"A", "C", "D"}, {"B"}},
        {{"A", "B", "C", "D", "E", "F", "G"}, {"E", "F", "G"}, {"A", "B", "C", "D"}},
        {{"A", "A", "A", "A", "B"}, {"A", "B"}, {}},
    };
    for (const Case& c : cases) {
        BleRegistry r([](std::chrono::milliseconds) {}, [&now] { return now++; }, 3);
        std::string trace;
        for (const std::string& id : c.heard) {
            r.onPeriphDiscovered(ble::Peripheral(id, "n-" + id), {}, -50);
            trace += id;
        }
        SCOPED_TRACE(trace);
        EXPECT_EQ(r.size(), c.kept.size());
        for (const std::string& id : c.kept) {
            const auto [record, found] = r.lookupPeripheral(id);
            EXPECT_TRUE(found) << id;
            EXPECT_EQ(record.ID, id);
            EXPECT_EQ(record.Name, "n-" + id);
        }
        for (const std::string& id : c.dropped) EXPECT_FALSE(r.lookupPeripheral(id).second) << id;
    }
    // A replaced record keeps its key: found by its address with the newest values.
    registry.onPeriphDiscovered(ble::Peripheral("C2:B6:48:17:48:A8", "old"), {}, -90);
    registry.onPeriphDiscovered(ble::Peripheral("C2:B6:48:17:48:A8", "new"), {}, -30);
    const auto [record, found] = registry.lookupPeripheral("C2:B6:48:17:48:A8");
    ASSERT_TRUE(found);
    EXPECT_EQ(record.ID, "C2:B6:48:17:48:A8");
    EXPECT_EQ(record.Name, "new");
    EXPECT_EQ(record.Rssi, -30);
    EXPECT_EQ(BleRegistry().capacity(), 10000U);
}

std::size_t residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
    }
    return 0;
}

// A factory floor: advertisers that rotate their random addresses. A million distinct
// addresses stream through the scripted controller, half of them connectable advertisers
// that never answer a scan request (held for a scan response) and half non-connectable
// (recorded at once). Memory stays flat: the held reports and the registry stay within their
// bounds, and the advertiser heard last is still found.
TEST_F(RegistryTest, MillionRotatingAddressesKeepMemoryFlat) {
    bool sanitized = false;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    sanitized = true;
#endif
    // Sanitizers and the emulator run many times slower: a tenth is still far past both bounds.
    const std::uint32_t addresses = sanitized || test::underEmulation() ? 100000 : 1000000;
    startScanning();
    const std::size_t residentBefore = residentKiB();

    constexpr std::size_t kPerEvent = 25;  // ten bytes a report with no data: 252 parameter bytes
    std::vector<std::uint8_t> packet;
    for (std::uint32_t first = 0; first < addresses; first += kPerEvent) {
        const auto n = static_cast<std::uint8_t>(std::min<std::uint32_t>(kPerEvent, addresses - first));
        packet.assign({0x04, 0x3E, static_cast<std::uint8_t>(2 + n * 10), 0x02, n});
        for (std::uint32_t i = first; i < first + n; ++i) {
            packet.push_back(i % 2 == 0 ? hci::kAdvInd : hci::kAdvNonconnInd);
            packet.push_back(1);  // random address
            // Least significant octet first; the top octet marks random static addresses.
            for (int b = 0; b < 4; ++b) packet.push_back(static_cast<std::uint8_t>(i >> (8 * b)));
            packet.push_back(0x00);
            packet.push_back(0xC0);
            packet.push_back(0);  // no data
            packet.push_back(static_cast<std::uint8_t>(-70));
        }
        ASSERT_TRUE(controller.send(packet));
    }

    // The advertiser heard last answers its scan request. Reports the registry could not take
    // in time may be dropped, so it is sent until found.
    const std::string last = "C2:B6:48:17:48:A8";
    ASSERT_TRUE(eventually([&] {
        controller.sendReport({hci::kAdvInd, last, {}, -42});
        controller.sendReport({hci::kScanRsp, last, adStructure(hci::kAdCompleteLocalName, "endpoint"), -80});
        return registry.lookupPeripheral(last).second;
    }));
    const auto [record, found] = registry.lookupPeripheral(last);
    EXPECT_EQ(record.Name, "endpoint");
    EXPECT_EQ(record.Rssi, -42);

    EXPECT_EQ(registry.size(), BleRegistry::kCapacity);
    EXPECT_LE(device->heldReports(), ble::ReportAssembler::kMaxHeld);
    EXPECT_GT(device->heldReports(), 0U);
    // The most recently heard non-connectable advertisers are kept, the earliest are gone.
    char text[18];
    const std::uint32_t lastNonconn = addresses % 2 == 0 ? addresses - 1 : addresses - 2;
    std::snprintf(text, sizeof text, "C0:00:%02X:%02X:%02X:%02X", (lastNonconn >> 24) & 0xFF,
                  (lastNonconn >> 16) & 0xFF, (lastNonconn >> 8) & 0xFF, lastNonconn & 0xFF);
    // On a busy machine the discovery handler can fall behind and the bounded delivery queue
    // drops reports; which ones is then up to timing, so the newest one is only looked for when
    // none was dropped.
    if (device->droppedDeliveries() == 0) {
        EXPECT_TRUE(registry.lookupPeripheral(text).second) << text;
    }
    EXPECT_FALSE(registry.lookupPeripheral("C0:00:00:00:00:01").second);
    if (!sanitized && !test::underEmulation()) {
        // Unbounded, the records and held reports of a million addresses take well over 100 MiB.
        EXPECT_LT(residentKiB(), residentBefore + 32 * 1024) << "resident KiB before: " << residentBefore;
    }
}

TEST(ProcessRegistry, IsOneInstance) {
    EXPECT_EQ(&bleRegistry(), &bleRegistry());
    EXPECT_EQ(&FindBLEDevices(nullptr), &bleRegistry());
}

TEST(FormatPeripheralResult, FieldsInOrderSeparatedBySingleSpaces) {
    struct Case {
        PeripheralResult record;
        const char* text;
    };
    const Case cases[] = {
        {{"C2:B6:48:17:48:A8", "probe-7", -61, 1718000123},
         "{ID:C2:B6:48:17:48:A8 Name:probe-7 Rssi:-61 SampleTime:1718000123}"},
        {{"C2:B6:48:17:48:A8", "", -61, 1718000123}, "{ID:C2:B6:48:17:48:A8 Name: Rssi:-61 SampleTime:1718000123}"},
        {{"00:00:00:00:00:01", "two words", 5, 0}, "{ID:00:00:00:00:00:01 Name:two words Rssi:5 SampleTime:0}"},
        {{"", "", -128, -1}, "{ID: Name: Rssi:-128 SampleTime:-1}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(formatPeripheralResult(c.record), c.text);
    }
}

}  // namespace
}  // namespace kelpo::handler
