/*
 * Defines the station version string from the KELPO_STATION_VERSION macro supplied at build time.
 */
#include "station/version.hpp"

namespace kelpo::station {

const char* const kStationVersion = KELPO_STATION_VERSION;

}  // namespace kelpo::station
