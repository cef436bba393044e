#pragma once

#include <string_view>

// The schema of the limit sets and of the supervisor's finalize overrides (migration 4).
// The built-in set is stored as version 1 of "default", the same limits the page falls
// back on when it reaches no server. Both tables only grow: a changed set is a new
// version, and a record's limit_set names the version it ran with.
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

inline constexpr std::string_view kLimitSetsSqlite =
    "CREATE TABLE limit_sets (\n"
    "  name TEXT NOT NULL,\n"
    "  version INTEGER NOT NULL,\n"
    "  limits TEXT NOT NULL,\n"
    "  created_at TEXT NOT NULL,\n"
    "  PRIMARY KEY (name, version)\n"
    ");\n"
    "CREATE TRIGGER limit_sets_no_update BEFORE UPDATE ON limit_sets\n"
    "BEGIN SELECT RAISE(ABORT, 'limit set versions never change'); END;\n"
    "CREATE TRIGGER limit_sets_no_delete BEFORE DELETE ON limit_sets\n"
    "BEGIN SELECT RAISE(ABORT, 'limit set versions never change'); END;\n"
    "CREATE TABLE finalize_overrides (\n"
    "  seq INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  record_id TEXT NOT NULL,\n"
    "  reason TEXT NOT NULL,\n"
    "  created_at TEXT NOT NULL\n"
    ");\n"
    "CREATE INDEX finalize_overrides_record ON finalize_overrides (record_id);\n"
    "INSERT INTO limit_sets (name, version, limits, created_at) VALUES ('default', 1, '" KELPO_DEFAULT_LIMITS
    "', strftime('%Y-%m-%dT%H:%M:%fZ', 'now'));\n";

inline constexpr std::string_view kLimitSetsPostgres =
    "CREATE TABLE limit_sets (\n"
    "  name TEXT NOT NULL,\n"
    "  version BIGINT NOT NULL,\n"
    "  limits TEXT NOT NULL,\n"
    "  created_at TEXT NOT NULL,\n"
    "  PRIMARY KEY (name, version)\n"
    ");\n"
    "CREATE TRIGGER limit_sets_no_change BEFORE UPDATE OR DELETE ON limit_sets\n"
    "  FOR EACH ROW EXECUTE FUNCTION station_append_only();\n"
    "CREATE TABLE finalize_overrides (\n"
    "  seq BIGSERIAL PRIMARY KEY,\n"
    "  record_id TEXT NOT NULL,\n"
    "  reason TEXT NOT NULL,\n"
    "  created_at TEXT NOT NULL\n"
    ");\n"
    "CREATE INDEX finalize_overrides_record ON finalize_overrides (record_id);\n"
    "INSERT INTO limit_sets (name, version, limits, created_at) VALUES ('default', 1, '" KELPO_DEFAULT_LIMITS
    "', to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'));\n";

#undef KELPO_DEFAULT_LIMITS

}  // namespace kelpo::station
