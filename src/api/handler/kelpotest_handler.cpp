#include "api/handler/kelpotest_handler.hpp"

#include "api/handler/ble_utils.hpp"
#include "api/handler/records.hpp"
#include "api/handler/tempture_utils.hpp"
#include "platform/sys/log.hpp"
#include "platform/hw/i2c.hpp"

namespace kelpo::handler {

web::Handler GetBleReading(ble::Device* d) {
    return {[d](web::Context& c) {
                EPMac epMac;
                if (!c.bind(epMac)) {
                    c.json(400, {{"data", "bad input"}});
                    return;
                }
                const auto [epData, found] = FindBLEDevices(d).lookupPeripheral(epMac.Mac);
                if (found) {
                    sys::log("found ep with data " + formatPeripheralResult(epData));
                    c.json(200, {{"signalDb", epData.Rssi}, {"signalTime", epData.SampleTime}});
                    return;
                }
                c.json(404, {{"error", "no ep found"}});
                sys::log("no ep found");
            },
            "kelpo::handler::GetBleReading"};
}

void GetTemp(web::Context& c) {
    const TempOutcome o = measureTemp(hw::defaultI2c());
    if (o.status == 200) {
        c.json(200, {{"tempCelsius", o.celsius}});
    } else {
        c.json(o.status, {{"error", o.error}});
    }
}

}  // namespace kelpo::handler
