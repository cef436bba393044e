#pragma once

#include <string_view>
#include <vector>

#include "platform/web/clock.hpp"
#include "station/storage/sql.hpp"

namespace kelpo::station {

// One step of the schema's history. Applied in order, each in its own transaction, and
// noted in schema_migrations; a migration once released is never edited, only followed.
struct Migration {
    int version;
    std::string_view name;
    std::string_view sqlite;
    std::string_view postgresql;
};

const std::vector<Migration>& migrations();

// Brings the database to the newest schema; gives the version it is at. Several servers
// starting at once against one PostgreSQL database apply each migration once.
sys::Result<int> migrate(sql::Connection& c, const web::Clock& clock);

}  // namespace kelpo::station
