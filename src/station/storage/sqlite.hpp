#pragma once

#include <memory>
#include <string>

#include "station/storage/sql.hpp"

namespace kelpo::station::sql {

// Opens (creating when absent) the SQLite database file in write-ahead-log mode, with
// foreign keys on and a 5 s wait for a busy database.
sys::Result<std::unique_ptr<Connection>> openSqlite(const std::string& path);

}  // namespace kelpo::station::sql
