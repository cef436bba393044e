#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/sys/error.hpp"
#include "station/storage/audit_store.hpp"
#include "station/storage/sql.hpp"

// The tables kept beside the records: limit sets (every change a new version) and the
// supervisor's finalize overrides.
namespace kelpo::station {

struct LimitSet {
    std::string name;
    std::int64_t version = 0;
    std::string limits;  // the checked limits, as JSON text
    std::string createdAt;
};

struct Override {
    std::string recordId;
    std::string serial;
    std::string reason;
    std::string createdAt;
    // The supervisor whose login allowed it; none when the shared passphrase did.
    std::optional<std::string> supervisor;
};

class LimitStore {
public:
    explicit LimitStore(sql::Pool& pool) : pool_(pool) {}

    // The newest version of every set, by name.
    sys::Result<std::vector<LimitSet>> newest();
    // Every version of one set, newest first.
    sys::Result<std::vector<LimitSet>> versions(const std::string& name);
    // One version (the newest without one), or nothing.
    sys::Result<std::optional<LimitSet>> find(const std::string& name, std::optional<std::int64_t> version);
    // Stores limits as the next version of the set; the version given.
    // The audit entry (its subject and detail completed with the version) is stored with it.
    sys::Result<std::int64_t> add(const std::string& name, const std::string& limits, const std::string& createdAt,
                                  const AuditEntry& audit);

    // Stores an override of a stored record, allowed by the supervisor (none: by the shared
    // passphrase); nothing when no record has that id.
    sys::Result<std::optional<Override>> addOverride(const std::string& recordId, const std::string& reason,
                                                     const std::string& createdAt,
                                                     const std::optional<std::string>& supervisor,
                                                     const AuditEntry& audit);
    // The overrides of one record, oldest first.
    sys::Result<std::vector<Override>> overrides(const std::string& recordId);

private:
    sql::Pool& pool_;
};

}  // namespace kelpo::station
