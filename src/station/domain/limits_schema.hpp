#pragma once

#include <string_view>

// The built-in limit set, the same limits the page falls back on when it reaches no server.
// Migration 4 (storage/migrations/*/0004_limit_sets_and_finalize_overrides.sql) stores
// these limits, written in its SQL, as version 1 of "default".
namespace kelpo::station {

#define KELPO_DEFAULT_LIMITS                                                                                                                           \
    R"json({"ping":{"kind":"pattern","pattern":"^OK$","text":"OK","unit":"","attempts":3},)json"                                                       \
    R"json("snRead":{"kind":"pattern","pattern":"^[0-9A-Z][0-9A-Z-]{0,63}$","text":"capital letters, digits and dashes","unit":"","attempts":3},)json" \
    R"json("fw":{"kind":"pattern","pattern":"^[0-9]+(\\.[0-9]+)+$","text":"numbers separated by full stops","unit":"","attempts":3},)json"             \
    R"json("wifi":{"kind":"range","low":-75,"high":-10,"unit":"dBm","attempts":3},)json"                                                               \
    R"json("connectivity":{"kind":"pattern","pattern":"^WIFI$","text":"WIFI","unit":"","attempts":3},)json"                                            \
    R"json("ble":{"kind":"range","low":-90,"high":0,"unit":"dBm","attempts":3},)json"                                                                  \
    R"json("temp":{"kind":"range","low":5,"high":50,"unit":"\u00b0C","attempts":3},)json"                                                              \
    R"json("clock":{"kind":"range","low":-2,"high":2,"unit":"s","attempts":3}})json"

inline constexpr std::string_view kDefaultLimitsJson = KELPO_DEFAULT_LIMITS;

#undef KELPO_DEFAULT_LIMITS

}  // namespace kelpo::station
