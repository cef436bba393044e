#pragma once

#include <string_view>
#include <vector>

#include "platform/web/clock.hpp"
#include "station/storage/sql.hpp"

namespace kelpo::station {

// One step of the schema's history: storage/migrations/{sqlite,postgres}/NNNN_the_name.sql,
// embedded at build time. Applied in order, each in its own transaction with its note in
// schema_migrations; a migration once released is never edited, only followed.
struct Migration {
    int version;
    std::string_view name;
    std::string_view sqlite;
    std::string_view postgresql;
};

// The released steps, made at build time from storage/migrations/ (cmake/embed_migrations.cmake).
const std::vector<Migration>& releasedMigrations();
// The steps this program applies: the released ones (and in test builds one more).
const std::vector<Migration>& migrations();

// Brings the database to the newest schema; gives the version it is at. A step that fails
// leaves the database at the step before it. Several servers starting at once against one
// PostgreSQL database apply each migration once.
sys::Result<int> migrate(sql::Connection& c, const web::Clock& clock);

}  // namespace kelpo::station
