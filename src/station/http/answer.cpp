/*
 * Writes the station API's JSON answers with a UTF-8 content type and no-store caching. Faults and
 * storage errors are first put into the shared {error, field} body and then take the same path.
 */
#include "station/http/answer.hpp"

#include "platform/sys/log.hpp"

namespace kelpo::station {

std::string jsonText(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

void sendJsonText(web::Context& ctx, int code, std::string_view body) {
    ctx.status(code);
    ctx.setHeader("Content-Type", "application/json; charset=utf-8");
    ctx.setHeader("Cache-Control", "no-store");
    ctx.write(body);
}

void sendJson(web::Context& ctx, int code, const Json& body) { sendJsonText(ctx, code, jsonText(body)); }

void sendFault(web::Context& ctx, const Fault& fault) {
    sendJson(ctx, fault.status, Json{{"error", fault.message}, {"field", fault.field}});
}

// The detailed error goes only to the log; the client sees a generic 500.
void sendStorageError(web::Context& ctx, const sys::Error& error, std::string_view what) {
    sys::logf("storage: %s", error.message.c_str());
    sendFault(ctx, Fault{500, std::string(what) + " could not be read or stored", ""});
}

}  // namespace kelpo::station
