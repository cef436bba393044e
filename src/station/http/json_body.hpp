#pragma once

#include <cstddef>
#include <optional>
#include <variant>

#include "platform/web/context.hpp"
#include "station/domain/fault.hpp"
#include "station/domain/json_text.hpp"

// The one reader of the API's JSON bodies.
namespace kelpo::station {

enum class BodyError {
    notJson,     // the Content-Type is not application/json (415)
    tooLarge,    // longer than the endpoint's bound (413)
    unreadable,  // the connection broke or the body is malformed on the wire (400)
    syntax,      // not one JSON value (400)
    tooDeep,     // nested deeper than kMaxJsonDepth (422)
    notObject,   // JSON, but not an object (422)
};

// Reads the request's JSON object, at most maxBytes of it, nested at most kMaxJsonDepth deep.
std::variant<Json, BodyError> readJsonBody(web::Context& ctx, std::size_t maxBytes);

// The refusal of a body error, for an endpoint reading at most maxBytes.
Fault bodyFault(BodyError error, std::size_t maxBytes);

// Reads the body; on an error answers it and gives nothing. A body too large is read on and
// dropped up to a bound, so a client still sending gets the answer instead of a reset; past
// the bound, and after a body that broke, the connection closes.
std::optional<Json> readJsonBodyOrAnswer(web::Context& ctx, std::size_t maxBytes);

}  // namespace kelpo::station
