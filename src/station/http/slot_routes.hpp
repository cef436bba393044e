#pragma once

#include "platform/web/context.hpp"
#include "station/http/router.hpp"

// The slots of each station over HTTP.
namespace kelpo::station {

// GET /api/slots?station=: the station's slots ([] when none were set).
void getSlots(const Services& s, web::Context& ctx, const PathParams& params);
// POST /api/slots {"station", "slots", "passphrase"}: replaces the station's slots.
void postSlots(const Services& s, web::Context& ctx, const PathParams& params);

}  // namespace kelpo::station
