#pragma once

#include <cstdint>
#include <optional>

#include "platform/web/context.hpp"
#include "station/domain/fault.hpp"
#include "station/storage/store.hpp"

namespace kelpo::station {

// Reads the selection of records from the query: serial, from, to, verdict, work_order,
// limit, offset. A fault (400) names the parameter.
std::optional<Fault> readFilter(const web::Request& req, Filter& f, std::int64_t defaultLimit, std::int64_t maxLimit);

}  // namespace kelpo::station
