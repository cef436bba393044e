#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "station/domain/fault.hpp"
#include "station/domain/json_text.hpp"

// The rules of limit sets (named per product, every change a new version) and of the
// supervisor's override of finalize on a unit that did not pass. Pure: no storage, no HTTP.
namespace kelpo::station {

// Why a pattern cannot be a limit, or nothing when it can. The page runs patterns as
// JavaScript RegExp (u flag), the server compiles them with RE2: a pattern is taken only
// in the syntax both read alike (see the README's "Limit sets").
std::optional<std::string> patternFault(std::string_view pattern);

// A limit set's name: 1 to 64 letters, digits, ".", "_" or "-", starting with a letter or digit.
bool validSetName(std::string_view name);
inline constexpr std::string_view kSetNameRule = "name must be 1 to 64 letters, digits, \".\", \"_\" or \"-\"";

// Checks a limit set's "limits" object; on success gives it back in its stored form (the
// known fields only). A fault names the field ("limits.wifi.low").
struct CheckedLimits {
    std::optional<Fault> fault;
    std::string json;
};
CheckedLimits checkLimitsValue(const Json& limits);
// The same from JSON text.
CheckedLimits checkLimits(std::string_view limitsJson);

// The reason of a finalize override, trimmed of surrounding blanks; a fault when it is blank or
// too long.
inline constexpr std::size_t kMaxReason = 1024;
std::optional<Fault> checkReason(const Json* reason, std::string& trimmed);

}  // namespace kelpo::station
