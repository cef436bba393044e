#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/web/clock.hpp"
#include "station/domain/dashboard.hpp"
#include "station/domain/record.hpp"
#include "station/storage/limit_store.hpp"
#include "station/storage/slot_store.hpp"
#include "station/storage/sql.hpp"
#include "station/storage/unit_action_store.hpp"
#include "station/storage/user_store.hpp"
#include "station/version.hpp"

namespace kelpo::station {

struct Stored {
    std::string id;
    std::string serial;
    std::int64_t attempt = 0;
    bool created = false;  // false: the id was stored before, nothing was written now
};

// A selection of records. Times filter on started_at: from inclusive, to exclusive.
struct Filter {
    std::optional<std::string> serial;
    std::optional<std::string> verdict;
    std::optional<std::string> workOrder;
    std::optional<Micros> from;
    std::optional<Micros> to;
    std::int64_t limit = 100;
    std::int64_t offset = 0;
};

struct Summary {
    std::string id;
    std::string serial;
    std::int64_t attempt = 0;
    std::string verdict;
    std::string station;
    std::string operatorName;
    std::string workOrder;
    std::string nodeAddress;
    std::string startedAt;
    std::string endedAt;
    // The versions of the server that stored the record and of the page that made it; none
    // when not known (stored before records carried them, or a page that did not say).
    std::optional<std::string> serverVersion;
    std::optional<std::string> pageVersion;
};

// A stored record whole: the document as posted, and what the store added.
struct StoredDocument {
    std::string document;
    std::int64_t attempt = 0;
    std::string storedAt;
    // As in Summary.
    std::optional<std::string> serverVersion;
    std::optional<std::string> pageVersion;
    // The record's finalize overrides as a JSON array of {reason, created_at, supervisor}, and
    // what was done with the unit after (finalize results and set-asides) as a JSON array of
    // {kind, id, by, at, detail}, each oldest first.
    std::optional<std::string> overrides;
    std::optional<std::string> actions;
};

// The documents of a selection, newest first, read in one snapshot: the counts and the
// documents agree however many records are stored meanwhile. Holds one connection of the
// pool (and on SQLite a read snapshot) until it is dropped.
class DocumentReader {
public:
    DocumentReader(sql::Pool::Lease lease, Filter filter) : lease_(std::move(lease)), filter_(std::move(filter)) {}
    DocumentReader(DocumentReader&& other) noexcept
        : lease_(std::move(other.lease_)),
          filter_(std::move(other.filter_)),
          open_(std::exchange(other.open_, false)) {}
    DocumentReader& operator=(DocumentReader&&) = delete;
    DocumentReader(const DocumentReader&) = delete;
    DocumentReader& operator=(const DocumentReader&) = delete;
    ~DocumentReader();

    // Records in the selection, without limit and offset.
    sys::Result<std::int64_t> total();
    // The selection's steps counted by verdict.
    sys::Result<std::vector<std::pair<std::string, std::int64_t>>> stepVerdicts();
    // Hands the documents to `each` one at a time as the database gives them; `each`
    // returning false stops.
    sys::Status each(const std::function<bool(const StoredDocument&)>& each);

private:
    sql::Pool::Lease lease_;
    Filter filter_;
    bool open_ = true;
};

// The records of the station: append-only, keyed by the page's id, numbered per serial.
//
// On SQLite one thread writes every record: requests queue theirs and wait, and the writer
// commits what queued meanwhile in one transaction (one log sync for them all, instead of
// each request waiting its turn at SQLite's single write lock), then answers each. A second
// thread copies the write-ahead log into the database file, apart from the requests.
class Store {
public:
    // The clock dates what is stored; it lives as long as the store. Each record stored is
    // stamped with serverVersion, the version of the program storing it.
    explicit Store(std::unique_ptr<sql::Pool> pool, const web::Clock& clock = web::systemClock(),
                   std::string serverVersion = kStationVersion);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    [[nodiscard]] sql::Backend backend() const noexcept { return pool_->backend(); }
    // The limit sets and finalize overrides kept beside the records.
    [[nodiscard]] LimitStore& limits() noexcept { return limits_; }
    // The station's users.
    [[nodiscard]] UserStore& users() noexcept { return users_; }
    // The audit trail.
    [[nodiscard]] AuditStore& audit() noexcept { return audit_; }
    // The slots of each station.
    [[nodiscard]] SlotStore& slots() noexcept { return slots_; }
    // The finalize results and set-asides the page reports.
    [[nodiscard]] UnitActionStore& unitActions() noexcept { return unitActions_; }
    // Applies the migrations; the schema version.
    sys::Result<int> migrate();
    sys::Result<int> schemaVersion();

    // Stores the record, or finds it stored under its id already; durable when it returns.
    sys::Result<Stored> put(const Record& record);
    // Stores the records in order, each with its own outcome: one that fails leaves the others
    // stored. On SQLite in one transaction, each record behind a savepoint of its own; on
    // PostgreSQL one transaction each (writers of other units go on side by side there).
    std::vector<sys::Result<Stored>> putAll(const std::vector<const Record*>& records);
    // Newest first (started_at, then the order stored), with the count of the whole selection.
    sys::Result<std::pair<std::vector<Summary>, std::int64_t>> list(const Filter& filter);
    sys::Result<std::optional<StoredDocument>> find(const std::string& id);
    // The selection's documents, for an export.
    sys::Result<DocumentReader> readDocuments(const Filter& filter);
    sys::Result<std::int64_t> count(const Filter& filter);
    // What the dashboard is computed from, for records started in [from, to).
    sys::Result<DashboardInput> dashboardInput(std::optional<Micros> from, std::optional<Micros> to);

private:
    class Writer;

    // The rows of one record, inside a write transaction that the caller holds.
    sys::Result<Stored> putRows(sql::Connection& c, const Record& record);
    // One record in a transaction of its own, run again after a lock or key conflict.
    sys::Result<Stored> putAlone(sql::Connection& c, const Record& record);
    std::vector<sys::Result<Stored>> putBatch(sql::Connection& c, const std::vector<const Record*>& records);

    std::unique_ptr<sql::Pool> pool_;
    const web::Clock& clock_;
    const std::string serverVersion_;
    LimitStore limits_;
    UserStore users_;
    AuditStore audit_;
    SlotStore slots_;
    UnitActionStore unitActions_;
    std::unique_ptr<Writer> writer_;  // SQLite only; stops before the pool goes
};

}  // namespace kelpo::station
