#pragma once

#include <string>

#include "platform/web/context.hpp"
#include "station/domain/json_text.hpp"
#include "station/http/router.hpp"
#include "station/storage/audit_store.hpp"

// The audit trail over HTTP: what the handlers note, and GET /api/audit.
namespace kelpo::station {

// An entry dated now on the request's clock, from the request's client address.
AuditEntry auditEntry(const web::Context& ctx, std::string actor, std::string action, std::string subject,
                      const Json& detail);
// Stores an entry that stands alone (a failed login); a failure is logged, never answered.
void noteAudit(const Services& s, const AuditEntry& entry);

// GET /api/audit?actor=&action=&subject=&from=&to=&limit=&offset=&format=: the entries,
// oldest first; format csv, json or junit downloads the selection. A session of a role that may read
// the audit trail.
void listAudit(const Services& s, web::Context& ctx, const PathParams& params);

}  // namespace kelpo::station
