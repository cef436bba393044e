#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/ble/device.hpp"
#include "platform/web/engine.hpp"

namespace kelpo::handler {

// The test network that setWifiConf adds to the supplicant configuration.
inline constexpr const char* kTestNetwork = "Kestro_Cellular";
inline constexpr const char* kWifiConfFile = "/data/network/wpa_supplicant.conf";
// iw's whole link report when the interface has no link.
inline constexpr std::string_view kNotConnected = "Not connected.";

// The link report that mock mode answers from: a connected wlan0 at -45 dBm.
inline constexpr std::string_view kMockWifiLink =
    "Connected to 00:1a:2b:3c:4d:5e (on wlan0)\n"
    "\tSSID: Kestro_Cellular\n"
    "\tfreq: 2427\n"
    "\tRX: 148217 bytes (1012 packets)\n"
    "\tTX: 26833 bytes (194 packets)\n"
    "\tsignal: -45 dBm\n"
    "\ttx bitrate: 72.2 MBit/s MCS 7 short GI\n"
    "\n"
    "\tbss flags:\tshort-preamble short-slot-time\n"
    "\tdtim period:\t1\n"
    "\tbeacon int:\t100";

// GET /test/wifi: the signal level of the Wi-Fi link in dBm, after adding the test network
// to the supplicant configuration (real mode).
void GetWifiReading(web::Context& c);

// Appends the test network's block, made by wpa_passphrase, to the supplicant
// configuration. Answers its own failures on c (500) and then returns false.
bool setWifiConf(web::Context& c);

// The block wpa_passphrase printed, without its lines that are comments: the one that
// repeats the passphrase in clear ("#psk=...") and the note that it read standard input.
std::string withoutComments(std::string_view block);

// A parsed signal text as a 32-bit integer. On failure `error` describes it and `value` is
// 0, or the nearest bound for a number too large in magnitude.
struct WifiLevel {
    std::int32_t value = 0;
    std::string error;
};
WifiLevel wifiLevel(std::string_view text);

// The handler of POST /test/ble over the BLE device object opened at start-up, or none.
web::Handler GetBleReading(ble::Device* d);

// GET /test/temp: the board temperature in whole degrees Celsius.
void GetTemp(web::Context& c);

// GET /test/time: the device clock in whole seconds since 1970.
void GetTimeDate(web::Context& c);

}  // namespace kelpo::handler
