#pragma once

#include <string>

#include "platform/sys/error.hpp"
#include "station/domain/time_text.hpp"
#include "station/storage/audit_store.hpp"
#include "station/storage/sql.hpp"

// What was done with a unit once its record was stored, as the page reports it: the node's
// answer to a finalize, and a unit set aside for rework. Append-only (the database's triggers
// refuse every change and removal), keyed by the id the page gave, so that a report sent again
// after a lost answer is stored once.
namespace kelpo::station {

struct UnitAction {
    std::string id;        // the page's id
    std::string kind;      // "finalize" or "set-aside"
    std::string recordId;  // the unit's record; empty when the page had none
    std::string serial;
    std::string actor;   // the logged-in user who sent it
    std::string detail;  // a JSON object: the node's answer, or the reason
    std::string at;      // when the server stored it, RFC 3339, UTC
    Micros atUs = 0;
};

class UnitActionStore {
public:
    explicit UnitActionStore(sql::Pool& pool) : pool_(pool) {}

    // Stores the action and its audit entry in one transaction; false when an action with
    // that id was stored before (nothing is written then).
    sys::Result<bool> add(const UnitAction& action, const AuditEntry& audit);

private:
    sql::Pool& pool_;
};

}  // namespace kelpo::station
