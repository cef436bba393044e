#pragma once

#include <string>

#include "platform/web/context.hpp"

namespace kelpo::handler {

// Present while the device is in hotspot mode; another component creates and removes it.
inline constexpr const char* kHotspotMarker = "/tmp/in-hotspot-mode";
// Switches the device's Wi-Fi: "off" to client mode, "on" to hotspot mode.
inline constexpr const char* kToggleScript = "/etc/toggle_access_point.sh";

// Whether a path exists, examined without opening it. Only "does not exist" counts as
// absent: a path that cannot be examined for another reason (permission denied) counts as
// present.
bool exists(const std::string& name);

// GET /configurations/connectivity: "hotSpot" while the hotspot marker exists, else "WIFI".
void GetConnectivity(web::Context& c);

// POST /configurations/wifi: switches to Wi-Fi client mode. Ends the process when the
// toggle script fails.
void ToggleWifi(web::Context& c);

// POST /configurations/hotspot: switches to hotspot mode. Ends the process when the
// toggle script fails.
void ToggleHotspot(web::Context& c);

// POST /configurations/bleset: replaces the dummy endpoint address.
void BleSetDummyEp(web::Context& c);

}  // namespace kelpo::handler
