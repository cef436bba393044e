#pragma once

#include "platform/web/context.hpp"
#include "station/http/router.hpp"

// The limit sets and the supervisor's finalize overrides over HTTP.
namespace kelpo::station {

// GET /api/limit-sets: the newest version of every set; ?name= every version of that set.
void listLimitSets(const Services& s, web::Context& ctx, const PathParams& params);
// GET /api/limit-set?name=&version=: one version (the newest without version).
void getLimitSet(const Services& s, web::Context& ctx, const PathParams& params);
// POST /api/limit-sets {"name", "limits", "passphrase"}: the next version of that set.
void postLimitSet(const Services& s, web::Context& ctx, const PathParams& params);
// POST /api/finalize-overrides {"record_id", "reason", "passphrase"}.
void postFinalizeOverride(const Services& s, web::Context& ctx, const PathParams& params);
// GET /api/finalize-overrides?record_id=: the overrides of that record, oldest first.
void listFinalizeOverrides(const Services& s, web::Context& ctx, const PathParams& params);

}  // namespace kelpo::station
