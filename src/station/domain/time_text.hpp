#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelpo::station {

// Microseconds since 1970-01-01T00:00:00Z.
using Micros = std::int64_t;

// Reads an RFC 3339 date-time ("2026-12-17T10:00:00Z", "2026-12-17T10:00:00.25+01:00"):
// full date, time with optional fraction, "Z" or a numeric offset. Fractions beyond
// microseconds are cut. nullopt for anything else, impossible dates included.
std::optional<Micros> parseRfc3339(std::string_view text);

// "2026-12-17T10:00:00.123Z" (milliseconds).
std::string formatMillis(Micros t);
// The start of the hour holding t: "2026-12-17T10:00:00Z".
std::string formatHour(Micros t);
// The hour holding t, in microseconds.
Micros hourOf(Micros t);

}  // namespace kelpo::station
