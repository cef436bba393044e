#pragma once

#include "platform/ble/device.hpp"
#include "platform/web/engine.hpp"

namespace kelpo::handler {

// The handler of POST /test/ble over the BLE device object opened at start-up, or none.
web::Handler GetBleReading(ble::Device* d);

// GET /test/temp: the board temperature in whole degrees Celsius.
void GetTemp(web::Context& c);

}  // namespace kelpo::handler
