#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "station/domain/fault.hpp"

namespace kelpo::station {

using Json = nlohmann::ordered_json;

// Arrays and objects nested deeper than this are refused where a body is parsed: nothing the
// page sends comes near it, and the JSON library's writer recurses once per level.
inline constexpr std::size_t kMaxJsonDepth = 64;

enum class JsonError {
    none,
    syntax,      // not one JSON value (invalid UTF-8 in a string included)
    tooDeep,     // nested deeper than kMaxJsonDepth
    outOfRange,  // well-formed, but a number lies beyond a double's range (1e400)
};

struct JsonRead {
    JsonError error = JsonError::none;
    // For outOfRange, where the first such number is, as the refusals name fields:
    // "steps[2].value", "limits.wifi.low".
    std::string field;
};

// Parses one JSON value filling the whole text. The depth is checked before any of the value
// is built, so a hostile body costs no more than its length; out is set only on success.
JsonRead parseJson(std::string_view text, Json& out);

// The refusal of a text that parseJson did not take: 400 for syntax; 422 naming the bound for
// depth, and naming the field of a number out of range.
Fault jsonFault(const JsonRead& read);

}  // namespace kelpo::station
