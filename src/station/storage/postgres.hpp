#pragma once

#include <memory>
#include <string>

#include "station/storage/sql.hpp"

namespace kelpo::station::sql {

// Checks that the connection text parses, without connecting. The error never repeats the
// text (it may hold a password).
sys::Status checkConnectionText(const std::string& conninfo);

// Connects to PostgreSQL. Errors are scrubbed of the connection text and of any password
// it names.
sys::Result<std::unique_ptr<Connection>> openPostgres(const std::string& conninfo);

}  // namespace kelpo::station::sql
