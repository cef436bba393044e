#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/ble/device.hpp"
#include "platform/ble/options.hpp"
#include "platform/web/engine.hpp"

namespace kelpo::api {

// Pause before each adapter is taken down.
inline constexpr std::chrono::milliseconds kCloseHciPause{150};

// Takes an HCI adapter down with hciconfig; a failure is logged, never returned.
void CloseHCI(const std::string& name);

// The options the BLE device object is opened with.
ble::Options defaultClientOptions();

// The engine with its common steps, the ping route and the route table; the BLE reading
// endpoint answers from the device object d, or from nothing when d is null.
std::unique_ptr<web::Engine> NewEngine(ble::Device* d);

// The listening address from PORT: ":" and the port, 3000 when PORT is absent or empty.
std::string ListenAddress();

// Takes the test-network passphrase setting from the environment (the factory value when
// absent); false when the value given is not one wpa_passphrase accepts.
bool ReadWifiPassphrase();

// Runs the service: adapters down, engine built, settings read, serving. Returns only
// after serving has failed.
void Start();

}  // namespace kelpo::api
