#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "station/domain/dashboard.hpp"
#include "station/domain/record.hpp"
#include "station/storage/sql.hpp"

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
};

// A stored record whole: the document as posted, and what the store added.
struct StoredDocument {
    std::string document;
    std::int64_t attempt = 0;
    std::string storedAt;
};

// The records of the station: append-only, keyed by the page's id, numbered per serial.
class Store {
public:
    explicit Store(std::unique_ptr<sql::Pool> pool) : pool_(std::move(pool)) {}

    [[nodiscard]] sql::Backend backend() const noexcept { return pool_->backend(); }
    // The connections, for the tables kept beside the records (limit sets, overrides).
    [[nodiscard]] sql::Pool& pool() noexcept { return *pool_; }
    // Applies the migrations; the schema version.
    sys::Result<int> migrate();
    sys::Result<int> schemaVersion();

    // Stores the record in one transaction, or finds it stored under its id already.
    sys::Result<Stored> put(const Record& record);
    // Newest first (started_at, then the order stored), with the count of the whole selection.
    sys::Result<std::pair<std::vector<Summary>, std::int64_t>> list(const Filter& filter);
    sys::Result<std::optional<StoredDocument>> find(const std::string& id);
    // Newest first, like list.
    sys::Result<std::vector<StoredDocument>> documents(const Filter& filter);
    sys::Result<std::int64_t> count(const Filter& filter);
    // What the dashboard is computed from, for records started in [from, to).
    sys::Result<DashboardInput> dashboardInput(std::optional<Micros> from, std::optional<Micros> to);

private:
    sys::Result<Stored> putOnce(sql::Connection& c, const Record& record);

    std::unique_ptr<sql::Pool> pool_;
};

}  // namespace kelpo::station
