#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/web/context.hpp"
#include "station/domain/fault.hpp"
#include "station/storage/store.hpp"

namespace kelpo::station {

// A query's whole number: decimal digits only, from min to max; nothing when it is not one.
std::optional<std::int64_t> wholeNumber(std::string_view text, std::int64_t min, std::int64_t max);

// Reads the selection of records from the query: serial, from, to, verdict, work_order,
// limit, offset. A fault (400) names the parameter.
std::optional<Fault> readFilter(const web::Request& req, Filter& f, std::int64_t defaultLimit, std::int64_t maxLimit);

}  // namespace kelpo::station
