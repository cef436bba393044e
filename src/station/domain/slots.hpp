#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "station/domain/fault.hpp"
#include "station/domain/json_text.hpp"

// The slots of a station: its fixture positions, each with a name, the address of the node
// wired to it and optionally the barcode on the fixture. The line engineer sets them; the
// operators' page reads them. Pure: no storage, no HTTP.
namespace kelpo::station {

inline constexpr std::size_t kMaxSlots = 32;
inline constexpr std::size_t kMaxStationName = 64;
inline constexpr std::size_t kMaxSlotName = 32;
inline constexpr std::size_t kMaxFixture = 64;
inline constexpr std::size_t kMaxNodeAddress = 255;

// A station's name as the shift form takes it: 1 to 64 characters, no control character, not
// blank.
bool validStationName(std::string_view name);

// A node's address as the page writes it: "host:port" or "http(s)://host:port" (an IPv6
// host in brackets), port 1 to 65535, nothing else.
bool validNodeAddress(std::string_view address);

// Checks a station's "slots" array; on success gives it back in its stored form (name,
// address, fixture; blanks around names trimmed). A fault names the field ("slots[2].address").
struct CheckedSlots {
    std::optional<Fault> fault;
    std::string json;
};
CheckedSlots checkSlots(const Json& slots);

}  // namespace kelpo::station
