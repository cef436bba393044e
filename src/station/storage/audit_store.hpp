#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/sys/error.hpp"
#include "station/domain/time_text.hpp"
#include "station/storage/sql.hpp"

// The audit trail: who did what at the station, append-only (the database's triggers refuse
// every change and removal, as for records).
namespace kelpo::station {

struct AuditEntry {
    std::int64_t seq = 0;  // given by the store
    std::string at;        // RFC 3339, UTC
    Micros atUs = 0;
    std::string actor;    // the user (or the name tried, for a failed login); who ran a command
    std::string action;   // "login-failed", "user-added", "limit-set-version", ...
    std::string subject;  // what it was done to: a user's name, a record's id, a limit set
    std::string detail;   // a JSON object with the rest (a reason, a role, a version)
    std::string address;  // the client's address; empty for the command line
};

// A selection of entries; times on at: from inclusive, to exclusive.
struct AuditFilter {
    std::optional<std::string> actor;
    std::optional<std::string> action;
    std::optional<std::string> subject;
    std::optional<Micros> from;
    std::optional<Micros> to;
    std::int64_t limit = 100;
    std::int64_t offset = 0;
};

// Writes one entry on a connection the caller holds (inside its transaction, so the change
// and its entry are stored together or not at all).
sys::Status insertAudit(sql::Connection& c, const AuditEntry& entry);

class AuditStore {
public:
    explicit AuditStore(sql::Pool& pool) : pool_(pool) {}

    sys::Status add(const AuditEntry& entry);
    // Oldest first, with the count of the whole selection.
    sys::Result<std::pair<std::vector<AuditEntry>, std::int64_t>> list(const AuditFilter& filter);

private:
    sql::Pool& pool_;
};

}  // namespace kelpo::station
