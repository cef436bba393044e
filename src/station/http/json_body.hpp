#pragma once

#include <cstddef>
#include <optional>
#include <variant>

#include "platform/web/context.hpp"
#include "station/domain/fault.hpp"
#include "station/domain/json_text.hpp"

// The one reader of the API's JSON bodies.
namespace kelpo::station {

struct BodyError {
    enum class Kind {
        notJson,     // the Content-Type is not application/json (415)
        tooLarge,    // longer than the endpoint's bound (413)
        unreadable,  // the connection broke or the body is malformed on the wire (400)
        json,        // not JSON the API takes: syntax (400), too deep or a number out of range (422)
        notObject,   // JSON, but not an object (422)
    };
    Kind kind = Kind::json;
    JsonRead json;  // for Kind::json, what the parse found
};

// Reads the request's JSON object, at most maxBytes of it, nested at most kMaxJsonDepth deep.
std::variant<Json, BodyError> readJsonBody(web::Context& ctx, std::size_t maxBytes);

// The refusal of a body error, for an endpoint reading at most maxBytes.
Fault bodyFault(const BodyError& error, std::size_t maxBytes);

// Reads the body; on an error answers it and gives nothing. A body too large is read on and
// dropped up to a bound, so a client still sending gets the answer instead of a reset; past
// the bound, and after a body that broke, the connection closes.
std::optional<Json> readJsonBodyOrAnswer(web::Context& ctx, std::size_t maxBytes);

}  // namespace kelpo::station
