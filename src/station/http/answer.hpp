#pragma once

#include <string>
#include <string_view>

#include "platform/sys/error.hpp"
#include "platform/web/context.hpp"
#include "station/domain/fault.hpp"
#include "station/domain/json_text.hpp"

// The answers of the station's API: JSON, never cached; every refusal in one shape.
namespace kelpo::station {

void sendJson(web::Context& ctx, int code, const Json& body);
// The same for JSON already written as text.
void sendJsonText(web::Context& ctx, int code, std::string_view body);
// {"error": message, "field": field} with the fault's status.
void sendFault(web::Context& ctx, const Fault& fault);
// A storage failure: logged (the message never holds the connection text), answered 500
// saying what could not be read or stored ("the records", "the limit sets").
void sendStorageError(web::Context& ctx, const sys::Error& error, std::string_view what);

// Compact JSON text; bytes that are not UTF-8 become U+FFFD.
std::string jsonText(const Json& j);

}  // namespace kelpo::station
