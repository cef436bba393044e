#pragma once

#include <cstddef>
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
    syntax,   // not one JSON value (invalid UTF-8 in a string included)
    tooDeep,  // nested deeper than kMaxJsonDepth
};

// Parses one JSON value filling the whole text. The depth is checked before any of the value
// is built, so a hostile body costs no more than its length; out is set only on success.
JsonError parseJson(std::string_view text, Json& out);

// The refusal of a body that parseJson did not take: 400 for syntax, 422 naming the bound
// for depth.
Fault jsonFault(JsonError error);

}  // namespace kelpo::station
