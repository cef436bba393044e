#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/web/engine.hpp"
#include "station/storage/store.hpp"
#include "station/supervisor.hpp"

// Limit sets (named per product, every change a new version) and the supervisor's
// override of finalize on a unit that did not pass.
namespace kelpo::station {

// Why a pattern cannot be a limit, or nothing when it can. The page runs patterns as
// JavaScript RegExp (u flag), the server compiles them with RE2: a pattern is taken only
// in the syntax both read alike (see the README's "Limit sets").
std::optional<std::string> patternFault(std::string_view pattern);

struct LimitFault {
    std::string field;  // "limits.wifi.low", "name"
    std::string message;
};

// Checks a limit set's "limits" object; on success gives it back in its stored form (the
// known fields only).
struct CheckedLimits {
    std::optional<LimitFault> fault;
    std::string json;
};
CheckedLimits checkLimits(std::string_view limitsJson);

// POST/GET /api/limit-sets, GET /api/limit-set, POST/GET /api/finalize-overrides. The
// store and supervisor live as long as the engine.
void addLimitRoutes(web::Engine& engine, Store& store, const Supervisor& supervisor);

}  // namespace kelpo::station
