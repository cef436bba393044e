/*
 * Runs the factory test service. Start first checks the Wi-Fi passphrase setting from the
 * environment and ends the process with status 1 if it is invalid, before any adapter is touched.
 * It then takes both HCI adapters down and opens the BLE device object. NewEngine hands that
 * object's raw pointer to the BLE reading route. Start sets mock mode from USE_MOCK_DATA and
 * serves on the address built from PORT. When the device cannot be opened, the pointer stays null
 * and serving still begins.
 */
#include "api/api.hpp"

#include <cstdlib>
#include <thread>

#include "api/handler/configurations_handler.hpp"
#include "api/handler/finalize_handler.hpp"
#include "api/handler/firmware_handler.hpp"
#include "api/handler/kelpotest_handler.hpp"
#include "api/handler/power_handler.hpp"
#include "api/handler/serialNumber_handler.hpp"
#include "handlers/ping.hpp"
#include "platform/ble/open.hpp"
#include "platform/sys/log.hpp"
#include "platform/sys/process.hpp"
#include "platform/web/steps.hpp"
#include "service/conf/conf.hpp"

namespace kelpo::api {

void CloseHCI(const std::string& name) {
    // The pause comes before each call, so Start's two calls wait 300 ms in all before the device
    // is opened.
    std::this_thread::sleep_for(kCloseHciPause);
    sys::log("Closing Hci");
    sys::ProcessOptions options;
    options.stdoutTo = sys::Output::Null;
    options.stderrTo = sys::Output::Null;
    // Both output streams are discarded. The only trace of a failure is the line below, which
    // carries the run's error message.
    const sys::ProcessResult result = sys::runProcess("hciconfig", {name, "down"}, options);
    if (!result.ok()) {
        sys::logf("failed closing hci due to %s", result.error.message.c_str());
    }
}

ble::Options defaultClientOptions() { return ble::defaultClientOptions(); }

std::unique_ptr<web::Engine> NewEngine(ble::Device* d) {
    // Every handler except the BLE one is a plain function paired with its name. The BLE handler
    // is built around the device pointer.
    auto engine = web::Engine::withDefaultSteps();
    engine->use(web::cors());
    liveness::UsePing(*engine);

    auto sn = engine->group("/sn");
    sn.GET("", {handler::GetSerialNumber, "kelpo::handler::GetSerialNumber"});
    sn.POST("", {handler::SetSerialNumber, "kelpo::handler::SetSerialNumber"});

    auto fw = engine->group("/fw");
    fw.GET("", {handler::GetFW, "kelpo::handler::GetFW"});
    fw.POST("", {handler::UpdateFW, "kelpo::handler::UpdateFW"});

    auto test = engine->group("/test");
    test.GET("/wifi", {handler::GetWifiReading, "kelpo::handler::GetWifiReading"});
    // With a null d, the registry's first call clears its start flag without scanning. Because d
    // never changes, every lookup then answers 404.
    test.POST("/ble", handler::GetBleReading(d));
    test.GET("/temp", {handler::GetTemp, "kelpo::handler::GetTemp"});
    test.GET("/time", {handler::GetTimeDate, "kelpo::handler::GetTimeDate"});

    auto configurations = engine->group("/configurations");
    configurations.GET("/connectivity", {handler::GetConnectivity, "kelpo::handler::GetConnectivity"});
    configurations.POST("/wifi", {handler::ToggleWifi, "kelpo::handler::ToggleWifi"});
    configurations.POST("/hotspot", {handler::ToggleHotspot, "kelpo::handler::ToggleHotspot"});
    configurations.POST("/bleset", {handler::BleSetDummyEp, "kelpo::handler::BleSetDummyEp"});

    auto reboot = engine->group("/reboot");
    reboot.GET("/", {handler::Reboot, "kelpo::handler::Reboot"});

    auto finalize = engine->group("/finalize");
    finalize.GET("/", {handler::EndTest, "kelpo::handler::EndTest"});

    return engine;
}

std::string ListenAddress() {
    const char* port = std::getenv("PORT");
    std::string address = ":";
    // For example, PORT=8080 gives ":8080", and PORT unset or set to empty gives ":3000". The
    // value is not checked further.
    address += port != nullptr && port[0] != '\0' ? port : "3000";
    return address;
}

bool ReadWifiPassphrase() {
    const char* value = std::getenv(conf::kWifiPassphraseVariable);
    // Only an unset variable keeps the factory value. A set but empty variable goes through
    // validation like any other.
    if (value == nullptr) {
        return true;  // the factory value stays
    }
    if (!conf::validWifiPassphrase(value)) {
        return false;
    }
    conf::SetWifiPassphrase(value);
    return true;
}

void Start() {
    // A passphrase wpa_passphrase would refuse would fail every Wi-Fi reading: refuse to
    // start instead, before any adapter is touched. The value itself is never logged.
    if (!ReadWifiPassphrase()) {
        sys::logf("refusing to start: %s must be 8 to 63 printable ASCII characters", conf::kWifiPassphraseVariable);
        // exitNow ends the process here, so nothing after this call runs.
        sys::exitNow(1);
    }
    CloseHCI("hci0");
    CloseHCI("hci1");
    // The device object lives as long as the process: it is never closed or destroyed.
    ble::Device* device = nullptr;
    // When opening fails, the error is logged and start-up continues with a null device.
    if (auto opened = ble::openDevice(defaultClientOptions()); opened) {
        // release takes the object out of its owner so that the BLE handler can keep a plain
        // pointer to it.
        device = opened.value().release();
    } else {
        sys::logf("Aborted due to error in opening new device %s", opened.error().message.c_str());
    }
    const auto engine = NewEngine(device);
    // Only presence counts: any value, even an empty one, turns mock mode on. Handlers read the
    // flag on each request, so setting it after the engine is built still takes effect.
    conf::SetLocalyRunning(std::getenv("USE_MOCK_DATA") != nullptr);
    const std::string address = ListenAddress();
    // run blocks while serving. Its error is logged below, and then Start returns.
    const sys::Error err = engine->run(address);
    sys::logf("Cannot run files due to error %s", err.message.c_str());
}

}  // namespace kelpo::api
