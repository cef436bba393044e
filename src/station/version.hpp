#pragma once

namespace kelpo::station {

// The station software's version: the package's, in the health answer and on every record
// stored. Defined in version.cpp alone, so that a build of another version recompiles that
// one file and takes the rest from the compiler cache.
extern const char* const kStationVersion;

}  // namespace kelpo::station
