#pragma once

#include <optional>
#include <string>

#include "platform/web/context.hpp"
#include "station/access.hpp"
#include "station/domain/fault.hpp"
#include "station/domain/json_text.hpp"
#include "station/http/router.hpp"

// The limit sets and the supervisor's finalize overrides over HTTP.
namespace kelpo::station {

// Who may make a guarded change: a logged-in user whose role allows the action (the CSRF
// token sent back), or, kept for one release, anyone giving the supervisor passphrase. Sets
// actor to the user, or to "supervisor passphrase"; otherwise the refusal.
std::optional<Fault> guardFault(const Services& s, web::Context& ctx, const Json& body, Action action,
                                std::string& actor);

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
