#pragma once

#include "platform/web/context.hpp"
#include "station/http/router.hpp"

// What the page reports after a unit's record: the node's answer to a finalize and a unit set
// aside, each kept beside the records and in the audit trail under the logged-in user.
namespace kelpo::station {

// POST /api/finalize-results {"id", "record_id", "serial", "verdict", "note", "http_status",
// "body", "done_at", "user"}: a session that may finalize-pass.
void postFinalizeResult(const Services& s, web::Context& ctx, const PathParams& params);
// POST /api/set-asides {"id", "record_id", "serial", "reason", "station", "slot", "done_at",
// "user"}: a session that may set-aside.
void postSetAside(const Services& s, web::Context& ctx, const PathParams& params);

}  // namespace kelpo::station
