/*
 * Tests ble::Device against a ScriptedController on a socketpair. They cover the initialisation
 * commands and their bytes, scan enabling, how refused or silent commands become errors, command
 * flow control, the state handler's thread, and how advertising reports become discovery
 * deliveries. The DeviceTest fixture attaches a Device to the controller's host end, and most
 * tests then read what the controller recorded. Deliveries happen on the device's own thread, so
 * each delivery test sends a marker report last and checks only what arrived before it. Gate holds
 * a handler in place so a test can observe what the device does meanwhile.
 */
#include "platform/ble/device.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_hci_kernel.hpp"
#include "fakes/scripted_controller.hpp"
#include "platform/ble/open.hpp"
#include "platform/ble/packets.hpp"

namespace kelpo::ble {
namespace {

using namespace std::chrono_literals;
using fakes::adStructure;
using fakes::AdvReport;
using fakes::ScriptedController;
using Bytes = std::vector<std::uint8_t>;
using fakes::operator+;

// The address of the report each delivery test sends last. It goes as a non-connectable report,
// which is delivered by itself without waiting for a scan response.
constexpr const char* kMarker = "FF:FF:FF:FF:FF:FF";

// A copy of one delivery, taken inside the handler so the test can read it after the Peripheral
// and Advertisement references are gone.
struct Seen {
    std::string id;
    std::string name;
    int rssi = 0;
    Bytes data;
    std::uint8_t eventType = 0;
    bool scanResponse = false;
};

// Collects deliveries from the dispatch thread.
class Collector {
public:
    // The handler captures this, so the Collector must outlive every delivery; in DeviceTest,
    // collector is declared before device and is therefore destroyed after it.
    DiscoveryHandler handler() {
        return [this](const Peripheral& p, const Advertisement& a, int rssi) {
            const std::lock_guard lock(mutex_);
            seen_.push_back({p.id(), p.name(), rssi, a.data, a.eventType, a.hasScanResponse});
            cv_.notify_all();
        };
    }
    // Everything delivered before the marker report, once the marker has arrived.
    std::vector<Seen> untilMarker() {
        std::unique_lock lock(mutex_);
        // The predicate scans the whole list on each wake-up, so a marker that arrived before the
        // wait began is also found. On a timeout the test fails but still gets what was seen.
        const bool arrived = cv_.wait_for(lock, 5s, [&] {
            return std::any_of(seen_.begin(), seen_.end(), [](const Seen& s) { return s.id == kMarker; });
        });
        EXPECT_TRUE(arrived) << "marker report never delivered";
        std::vector<Seen> before;
        // Stops at the first marker, so later deliveries are left out.
        for (const Seen& s : seen_) {
            if (s.id == kMarker) {
                break;
            }
            before.push_back(s);
        }
        return before;
    }
    // A snapshot without waiting, for checks made once the device is destroyed and nothing more
    // can arrive.
    std::vector<Seen> all() {
        const std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Seen> seen_;
};

// Holds handlers until opened. Tests that use one check with EXPECT until the device is
// gone, so that no handler is left waiting on a gate or state that no longer exists.
class Gate {
public:
    Gate() = default;
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;
    // Opening on destruction releases a handler still blocked in wait() when a test ends early.
    ~Gate() { open(); }
    void open() {
        const std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        // The predicate covers spurious wake-ups and an open() that came before the wait.
        cv_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

class DeviceTest : public ::testing::Test {
protected:
    // takeHostEnd gives the host end away once, so attach can run only once per test. A failed
    // ASSERT returns only from this helper and leaves device null.
    void attach(DeviceSettings settings = {}) {
        auto attached = Device::attach(controller.takeHostEnd(), settings);
        ASSERT_TRUE(attached.ok()) << attached.error().message;
        device = std::move(attached).value();
    }
    // Attached, delivering to the collector, started.
    void startDelivering() {
        attach();
        device->handlePeripheralDiscovered(collector.handler());
        ASSERT_TRUE(device->start(nullptr).ok());
    }
    // No data and an RSSI of -1. Its kind of report is one that is delivered alone.
    void sendMarker() { ASSERT_TRUE(controller.sendReport({hci::kAdvNonconnInd, kMarker, {}, -1})); }

    // Members are destroyed in reverse order: device goes first, stopping its threads while the
    // collector and controller still exist.
    ScriptedController controller;
    Collector collector;
    std::unique_ptr<Device> device;
};

// Attaching sends exactly four commands, in this order, each answered with the default successful
// Command Complete.
TEST_F(DeviceTest, InitialisesTheControllerForActiveScanning) {
    attach();
    const auto commands = controller.commands();
    ASSERT_EQ(commands.size(), 4U);
    EXPECT_EQ(commands[0].opcode, hci::kOpReset);
    EXPECT_TRUE(commands[0].params.empty());
    EXPECT_EQ(commands[1].opcode, hci::kOpSetEventMask);
    EXPECT_EQ(commands[1].params, (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F, 0x00, 0x20})) << "LE Meta must be on";
    EXPECT_EQ(commands[2].opcode, hci::kOpLeSetEventMask);
    // Only bit 0x02 of the first LE event mask byte is checked; the other bits are left open.
    EXPECT_EQ(commands[2].params.at(0) & 0x02, 0x02) << "advertising reports must be on";
    EXPECT_EQ(commands[3].opcode, hci::kOpLeSetScanParameters);
    // active, interval 0x0010, window 0x0010, public own address, accept all
    EXPECT_EQ(commands[3].params, (Bytes{0x01, 0x10, 0x00, 0x10, 0x00, 0x00, 0x00}));
}

// The enable command's second byte is the duplicate filter. scan(false) gives {0x01, 0x01},
// scan(true) gives {0x01, 0x00}, and stopScanning gives {0x00, 0x00}.
TEST_F(DeviceTest, ScanEnableAndDisableBytes) {
    attach();
    ASSERT_TRUE(device->scan(false).ok());
    ASSERT_TRUE(device->scan(true).ok());
    ASSERT_TRUE(device->stopScanning().ok());
    const auto enables = controller.commands(hci::kOpLeSetScanEnable);
    ASSERT_EQ(enables.size(), 3U);
    EXPECT_EQ(enables[0].params, (Bytes{0x01, 0x01})) << "scanning on, duplicates filtered";
    EXPECT_EQ(enables[1].params, (Bytes{0x01, 0x00}));
    EXPECT_EQ(enables[2].params, (Bytes{0x00, 0x00}));
}

// A non-zero status in a Command Complete fails the call, with the status in hex in the message. A
// non-zero status in a Command Status fails it too. Setting the default reply again restores
// success.
TEST_F(DeviceTest, ControllerRefusalOfScanningIsAnError) {
    attach();
    controller.setReply(hci::kOpLeSetScanEnable, {ScriptedController::Reply::Kind::Complete, 0x0C, 1, {}});
    const sys::Status complete = device->scan(false);
    ASSERT_FALSE(complete.ok());
    EXPECT_NE(complete.error().message.find("0x0C"), std::string::npos) << complete.error().message;

    controller.setReply(hci::kOpLeSetScanEnable, {ScriptedController::Reply::Kind::Status, 0x01, 1, {}});
    EXPECT_FALSE(device->scan(false).ok());
    controller.setReply(hci::kOpLeSetScanEnable, {});
    EXPECT_TRUE(device->scan(false).ok());
}

// The return parameters start with the status byte: status 0 and extra {1..6} come back as {0, 1,
// 2, 3, 4, 5, 6}.
TEST_F(DeviceTest, CommandReplyCarriesReturnParameters) {
    attach();
    controller.setReply(0x1009, {ScriptedController::Reply::Kind::Complete, 0x00, 1, {1, 2, 3, 4, 5, 6}});
    const auto reply = device->sendCommand(0x1009, {});
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply->status, 0);
    EXPECT_EQ(reply->returnParams, (Bytes{0, 1, 2, 3, 4, 5, 6}));
}

// A numPackets of 0 in the reset's completion leaves no command slot. Attaching therefore runs on
// its own thread with a long timeout, so the timeout cannot free the slot before the test does.
TEST_F(DeviceTest, WaitsForTheControllerToAllowTheNextCommand) {
    // The reset's completion allows no further command until the controller frees a slot.
    controller.setReply(hci::kOpReset, {ScriptedController::Reply::Kind::Complete, 0x00, 0, {}});
    std::unique_ptr<Device> attached;
    std::thread attaching([&] {
        DeviceSettings settings;
        settings.commandTimeout = 10s;
        auto result = Device::attach(controller.takeHostEnd(), settings);
        if (result.ok()) {
            attached = std::move(result).value();
        }
    });
    EXPECT_TRUE(controller.waitForCommands(1));
    // Gives a device that ignored the slot count time to send a second command before the count is
    // checked.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(controller.commands().size(), 1U) << "a command was sent without a free command slot";

    // A Command Complete for no command (opcode 0) frees one.
    ASSERT_TRUE(controller.send(fakes::commandCompleteEvent(1, 0x0000, {})));
    // One freed slot is enough for the three remaining initialisation commands, because each of
    // them completes with the default numPackets of 1.
    EXPECT_TRUE(controller.waitForCommands(4));
    attaching.join();
    ASSERT_NE(attached, nullptr);
    device = std::move(attached);
}

// Each of the four initialisation commands times out after 50 ms. attach still succeeds and sends
// every command, and a later reset fails with ETIMEDOUT.
TEST_F(DeviceTest, SilentControllerDoesNotStallInitialisationForGood) {
    for (const std::uint16_t op :
         {hci::kOpReset, hci::kOpSetEventMask, hci::kOpLeSetEventMask, hci::kOpLeSetScanParameters}) {
        controller.setReply(op, {ScriptedController::Reply::Kind::Silent, 0, 1, {}});
    }
    DeviceSettings settings;
    settings.commandTimeout = 50ms;
    attach(settings);
    EXPECT_EQ(controller.commands().size(), 4U) << "each lost command gives way to the next";
    const auto lost = device->sendCommand(hci::kOpReset, {});
    ASSERT_FALSE(lost.ok());
    EXPECT_EQ(lost.error().code, ETIMEDOUT);
    // The enable opcode keeps its default reply, so this command completes after the earlier
    // timeouts.
    EXPECT_TRUE(device->scan(false).ok()) << "an answering command still works";
}

// start() must return before the handler runs. The gate holds the handler, so a start() that
// waited for it would never return and the test would hang.
TEST_F(DeviceTest, StartCallsTheStateHandlerOnceOnItsOwnThreadWithoutWaiting) {
    attach();
    Gate gate;
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<State, std::thread::id>> calls;
    const sys::Status started = device->start([&](Device& d, State s) {
        EXPECT_EQ(&d, device.get());
        gate.wait();
        const std::lock_guard lock(m);
        calls.emplace_back(s, std::this_thread::get_id());
        cv.notify_all();
    });
    // start() has returned while the handler is still held.
    EXPECT_TRUE(started.ok());
    gate.open();
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return !calls.empty(); }));
    lock.unlock();
    // After the reset no further call can come, so the single recorded call is final.
    device.reset();  // joins the handler's thread: a second call would have happened by now
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0].first, State::PoweredOn);
    EXPECT_NE(calls[0].second, std::this_thread::get_id());
}

TEST_F(DeviceTest, StartFailsOnceTheControllerIsGone) {
    attach();
    controller.closeLink();
    // Polls for up to 500 × 10 ms = 5 s for the device to notice that the link has ended.
    for (int i = 0; i < 500 && device->connected(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(device->connected());
    EXPECT_FALSE(device->start(nullptr).ok());
    EXPECT_FALSE(device->scan(false).ok());
}

// An ADV_IND is held until a scan response from the same address arrives. The response's name
// wins, the RSSI stays the held report's -40 rather than -75, the data is advertising data
// followed by response data, and the event type stays ADV_IND.
TEST_F(DeviceTest, ScanResponseCompletesTheHeldReportWithItsSignalStrength) {
    startDelivering();
    const Bytes advData = Bytes{0x02, 0x01, 0x06} + adStructure(hci::kAdShortenedLocalName, "adv");
    const Bytes rspData = adStructure(hci::kAdCompleteLocalName, "probe-7");
    ASSERT_TRUE(controller.sendReport({hci::kAdvInd, "C2:B6:48:17:48:A8", advData, -40}));
    ASSERT_TRUE(controller.sendReport({hci::kScanRsp, "C2:B6:48:17:48:A8", rspData, -75}));
    sendMarker();
    const auto seen = collector.untilMarker();
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].id, "C2:B6:48:17:48:A8");
    EXPECT_EQ(seen[0].name, "probe-7");
    EXPECT_EQ(seen[0].rssi, -40) << "the held report's signal strength";
    EXPECT_EQ(seen[0].data, advData + rspData);
    EXPECT_EQ(seen[0].eventType, hci::kAdvInd);
    EXPECT_TRUE(seen[0].scanResponse);
}

// The scannable kinds, ADV_IND and ADV_SCAN_IND, are held for a scan response. Directed and
// non-connectable reports are delivered at once, so only those two arrive before the marker.
TEST_F(DeviceTest, WhichReportsAreDeliveredByThemselves) {
    startDelivering();
    struct Case {
        std::uint8_t type;
        const char* address;
        bool alone;
    };
    const Case cases[] = {
        {hci::kAdvInd, "00:00:00:00:00:01", false},
        {hci::kAdvDirectInd, "00:00:00:00:00:02", true},
        {hci::kAdvScanInd, "00:00:00:00:00:03", false},
        {hci::kAdvNonconnInd, "00:00:00:00:00:04", true},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(controller.sendReport({c.type, c.address, {}, -50}));
    }
    sendMarker();
    std::vector<std::string> alone;
    for (const Seen& s : collector.untilMarker()) {
        alone.push_back(s.id);
    }
    EXPECT_EQ(alone, (std::vector<std::string>{"00:00:00:00:00:02", "00:00:00:00:00:04"}));
}

// Held reports whose scan response never comes, or comes from another address, yield nothing
// before the marker.
TEST_F(DeviceTest, AdvertiserThatNeverAnswersAScanRequestIsNeverDelivered) {
    startDelivering();
    ASSERT_TRUE(controller.sendReport({hci::kAdvInd, "11:22:33:44:55:66", adStructure(0x09, "silent"), -30}));
    ASSERT_TRUE(controller.sendReport({hci::kAdvScanInd, "11:22:33:44:55:77", {}, -30}));
    // A scan response from a different address does not complete either.
    ASSERT_TRUE(controller.sendReport({hci::kScanRsp, "11:22:33:44:55:67", {}, -30}));
    sendMarker();
    EXPECT_TRUE(collector.untilMarker().empty());
}

// A scan response with no held report from its address is not delivered by itself.
TEST_F(DeviceTest, OrphanScanResponseIsDropped) {
    startDelivering();
    ASSERT_TRUE(controller.sendReport({hci::kScanRsp, "11:22:33:44:55:66", adStructure(0x09, "x"), -30}));
    sendMarker();
    EXPECT_TRUE(collector.untilMarker().empty());
}

// A second ADV_IND from the same address replaces the first in the hold. The response completes
// "second" with RSSI -60, and its own empty data adds no name.
TEST_F(DeviceTest, LatestHeldReportIsTheOneCompleted) {
    startDelivering();
    const char* address = "AB:CD:EF:01:23:45";
    ASSERT_TRUE(controller.sendReport({hci::kAdvInd, address, adStructure(0x09, "first"), -50}));
    ASSERT_TRUE(controller.sendReport({hci::kAdvInd, address, adStructure(0x09, "second"), -60}));
    ASSERT_TRUE(controller.sendReport({hci::kScanRsp, address, {}, -99}));
    sendMarker();
    const auto seen = collector.untilMarker();
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].name, "second");
    EXPECT_EQ(seen[0].rssi, -60);
}

// Reports within one event are handled in order. 0A goes out alone, 0B is held and then completed
// by the response two entries later with its own RSSI of -20, and the directed 0C has no data and
// so no name.
TEST_F(DeviceTest, SeveralReportsInOneEvent) {
    startDelivering();
    const std::vector<AdvReport> reports{
        {hci::kAdvNonconnInd, "00:00:00:00:00:0A", adStructure(0x09, "a"), -10},
        {hci::kAdvInd, "00:00:00:00:00:0B", adStructure(0x08, "b"), -20},
        {hci::kScanRsp, "00:00:00:00:00:0B", {}, -25},
        {hci::kAdvDirectInd, "00:00:00:00:00:0C", {}, -30},
    };
    ASSERT_TRUE(controller.sendReports(reports));
    sendMarker();
    const auto seen = collector.untilMarker();
    ASSERT_EQ(seen.size(), 3U);
    EXPECT_EQ(seen[0].id, "00:00:00:00:00:0A");
    EXPECT_EQ(seen[0].name, "a");
    EXPECT_EQ(seen[1].id, "00:00:00:00:00:0B");
    EXPECT_EQ(seen[1].name, "b");
    EXPECT_EQ(seen[1].rssi, -20);
    EXPECT_EQ(seen[2].id, "00:00:00:00:00:0C");
    EXPECT_EQ(seen[2].name, "");
}

// The name comes from the last name structure across advertising data followed by response data.
// In case 1 the complete name "full" comes after the short one and wins. In case 2 the response's
// short name outranks the advertising data's complete name. Case 3's response holds only a type
// 0x0A structure, so "adv" stays. Case 4 has no name at all.
TEST_F(DeviceTest, NameFromAdvertisingAndScanResponseDataLastOneWins) {
    startDelivering();
    struct Case {
        const char* address;
        Bytes adv;
        Bytes rsp;
        const char* name;
    };
    const Case cases[] = {
        {"00:00:00:00:01:01", adStructure(0x08, "sh") + adStructure(0x09, "full"), {}, "full"},
        {"00:00:00:00:01:02", adStructure(0x09, "adv"), adStructure(0x08, "rsp"), "rsp"},
        {"00:00:00:00:01:03", adStructure(0x09, "adv"), Bytes{0x02, 0x0A, 0x04}, "adv"},
        {"00:00:00:00:01:04", Bytes{0x02, 0x01, 0x06}, Bytes{}, ""},
        // Zero padding at the end of the advertising data does not hide the response's name.
        {"00:00:00:00:01:05", Bytes{0x02, 0x01, 0x06, 0x00, 0x00}, adStructure(0x09, "padded"), "padded"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(controller.sendReport({hci::kAdvInd, c.address, c.adv, -40}));
        ASSERT_TRUE(controller.sendReport({hci::kScanRsp, c.address, c.rsp, -40}));
    }
    sendMarker();
    const auto seen = collector.untilMarker();
    ASSERT_EQ(seen.size(), std::size(cases));
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].id, cases[i].address);
        EXPECT_EQ(seen[i].name, cases[i].name) << cases[i].address;
    }
}

// A report that reaches the device before start() is dropped, not queued. The scan round trip
// makes sure the report was read before start runs.
TEST_F(DeviceTest, ReportsBeforeStartAreNotDelivered) {
    attach();
    device->handlePeripheralDiscovered(collector.handler());
    ASSERT_TRUE(controller.sendReport({hci::kAdvNonconnInd, "00:00:00:00:00:01", {}, -10}));
    // The controller answers in order, so this command's completion follows the report.
    ASSERT_TRUE(device->scan(false).ok());
    ASSERT_TRUE(device->start(nullptr).ok());
    sendMarker();
    EXPECT_TRUE(collector.untilMarker().empty());
}

// Only the latest handler receives deliveries, and the earlier collector is checked only after the
// device is gone.
TEST_F(DeviceTest, LaterDiscoveryHandlerReplacesTheEarlierOne) {
    attach();
    Collector earlier;
    device->handlePeripheralDiscovered(earlier.handler());
    device->handlePeripheralDiscovered(collector.handler());
    ASSERT_TRUE(device->start(nullptr).ok());
    sendMarker();
    EXPECT_TRUE(collector.untilMarker().empty());
    device.reset();  // no delivery can be under way any more
    EXPECT_TRUE(earlier.all().empty());
}

// Offsets in good: 0 packet type, 1 event code, 2 length, 3 subevent, 4 report count, 5 event
// type, 6 address type, 7 to 12 address, 13 data length. Each case is sent as one packet, and none
// of them may deliver anything or stop the reader.
TEST_F(DeviceTest, MalformedEventsAreDroppedAndTheReaderGoesOn) {
    startDelivering();
    Bytes good = fakes::advertisingReportEvent(AdvReport{hci::kAdvNonconnInd, "01:02:03:04:05:06", {}, -5});
    auto changed = [&](auto edit) {
        Bytes b = good;
        edit(b);
        return b;
    };
    const Bytes cases[] = {
        {},
        {0x04},
        {0x04, 0x3E},
        changed([](Bytes& b) { b.pop_back(); }),    // truncated: length says more
        changed([](Bytes& b) { b.push_back(0); }),  // length says less
        changed([](Bytes& b) { b[4] = 2; }),        // two reports, one present
        changed([](Bytes& b) { b[13] = 200; }),     // data length past the end
        changed([](Bytes& b) { b[3] = 0x7F; }),     // unknown subevent
        changed([](Bytes& b) { b[0] = 0x02; }),     // not an event packet
        {0x04, 0x0E, 0x01, 0x01},                   // command complete without opcode
        {0x04, 0x0F, 0x02, 0x00, 0x01},             // command status without opcode
        {0x04, 0x3E, 0x00},                         // LE meta without subevent
        Bytes(600, 0x04),                           // oversized
    };
    for (const Bytes& packet : cases) {
        ASSERT_TRUE(controller.send(packet));
    }
    sendMarker();
    EXPECT_TRUE(collector.untilMarker().empty());
    EXPECT_TRUE(device->scan(false).ok()) << "commands still complete after malformed events";
}

// Threads of this process, from /proc.
int threadCount() {
    // Returns the number after "Threads:", or -1 when the line is missing.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            return std::stoi(line.substr(8));
        }
    }
    return -1;
}

// With capacity 16 and the handler blocked, one report sits in the handler and at most 16 wait in
// the queue. So at least 2000 − 17 = 1983 must be dropped, and at most 17 can be delivered once
// the gate opens.
TEST_F(DeviceTest, FloodOfReportsIsBoundedWhileTheHandlerIsSlow) {
    DeviceSettings settings;
    settings.deliveryQueueCapacity = 16;
    attach(settings);
    std::atomic<int> delivered{0};
    Gate gate;
    device->handlePeripheralDiscovered([&](const Peripheral&, const Advertisement&, int) {
        gate.wait();
        delivered.fetch_add(1);
    });
    EXPECT_TRUE(device->start(nullptr).ok());
    const int threadsBefore = threadCount();
    int sent = 0;
    for (int i = 0; i < 2000; ++i) {
        char address[18];
        // A distinct address for each report, built from i: i = 300 gives "00:00:00:00:01:2C".
        std::snprintf(address, sizeof address, "00:00:00:00:%02X:%02X", (i >> 8) & 0xFF, i & 0xFF);
        sent += controller.sendReport({hci::kAdvNonconnInd, address, {}, -1}) ? 1 : 0;
    }
    EXPECT_EQ(sent, 2000);
    // The reader stays responsive while the handler is stuck.
    EXPECT_TRUE(device->scan(false).ok());
    EXPECT_LE(threadCount(), threadsBefore) << "deliveries must not start threads";
    EXPECT_GE(device->droppedDeliveries(), 2000U - 16U - 1U);
    gate.open();
    device.reset();
    EXPECT_LE(delivered.load(), 17);
}

// openDevice goes through the fake kernel with a single adapter, hci0, whose socket reaches the
// scripted controller. It must send the four initialisation commands and leave scanning off.
TEST(OpenDevice, OpensThroughTheKernelAndInitialisesOverTheSocket) {
    ScriptedController controller;
    fakes::FakeHciKernel kernel;
    kernel.controller = &controller;
    fakes::FakeHciKernel::Adapter hci0;
    hci0.name = "hci0";
    kernel.adapters = {hci0};
    auto device = openDevice(defaultClientOptions(), kernel, [](std::chrono::milliseconds) {});
    ASSERT_TRUE(device.ok()) << device.error().message;
    ASSERT_EQ(controller.commands().size(), 4U);
    EXPECT_EQ(controller.commands()[3].opcode, hci::kOpLeSetScanParameters);
    EXPECT_TRUE(controller.commands(hci::kOpLeSetScanEnable).empty()) << "scanning does not start at opening";
}

}  // namespace
}  // namespace kelpo::ble
