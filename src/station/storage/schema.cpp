#include "station/storage/schema.hpp"

#include "station/domain/limits_schema.hpp"

#include "station/domain/time_text.hpp"

namespace kelpo::station {

const std::vector<Migration>& migrations() {
    // Times are kept twice: as posted (text) and as microseconds since 1970 UTC, which is
    // what filters and orders. Steps point at their record by its sequence number.
    static const std::vector<Migration> list = {
        {1, "records and steps",
         R"sql(
CREATE TABLE records (
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  serial TEXT NOT NULL,
  attempt INTEGER NOT NULL,
  verdict TEXT NOT NULL CHECK (verdict IN ('PASS', 'FAIL')),
  station TEXT NOT NULL,
  operator TEXT NOT NULL,
  work_order TEXT NOT NULL,
  node_address TEXT NOT NULL,
  firmware TEXT NOT NULL,
  sn_read TEXT NOT NULL,
  sn_programmed TEXT NOT NULL,
  limit_name TEXT NOT NULL,
  limit_version INTEGER NOT NULL,
  started_at TEXT NOT NULL,
  ended_at TEXT NOT NULL,
  started_us INTEGER NOT NULL,
  ended_us INTEGER NOT NULL,
  stored_at TEXT NOT NULL,
  document TEXT NOT NULL,
  UNIQUE (serial, attempt)
);
CREATE INDEX records_started ON records (started_us);
CREATE INDEX records_serial_started ON records (serial, started_us);
CREATE INDEX records_work_order_started ON records (work_order, started_us);
CREATE TABLE steps (
  record_seq INTEGER NOT NULL REFERENCES records (seq),
  position INTEGER NOT NULL,
  name TEXT NOT NULL,
  value_num REAL,
  value_text TEXT,
  unit TEXT NOT NULL,
  low REAL,
  high REAL,
  pattern TEXT,
  verdict TEXT NOT NULL CHECK (verdict IN ('PASS', 'FAIL', 'SKIP', 'ERROR')),
  note TEXT NOT NULL,
  http_status INTEGER,
  body TEXT NOT NULL,
  started_at TEXT,
  ended_at TEXT,
  attempt INTEGER,
  PRIMARY KEY (record_seq, position)
);
)sql",
         R"sql(
CREATE TABLE records (
  seq BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  serial TEXT NOT NULL,
  attempt INTEGER NOT NULL,
  verdict TEXT NOT NULL CHECK (verdict IN ('PASS', 'FAIL')),
  station TEXT NOT NULL,
  operator TEXT NOT NULL,
  work_order TEXT NOT NULL,
  node_address TEXT NOT NULL,
  firmware TEXT NOT NULL,
  sn_read TEXT NOT NULL,
  sn_programmed TEXT NOT NULL,
  limit_name TEXT NOT NULL,
  limit_version INTEGER NOT NULL,
  started_at TEXT NOT NULL,
  ended_at TEXT NOT NULL,
  started_us BIGINT NOT NULL,
  ended_us BIGINT NOT NULL,
  stored_at TEXT NOT NULL,
  document TEXT NOT NULL,
  UNIQUE (serial, attempt)
);
CREATE INDEX records_started ON records (started_us);
CREATE INDEX records_serial_started ON records (serial, started_us);
CREATE INDEX records_work_order_started ON records (work_order, started_us);
CREATE TABLE steps (
  record_seq BIGINT NOT NULL REFERENCES records (seq),
  position INTEGER NOT NULL,
  name TEXT NOT NULL,
  value_num DOUBLE PRECISION,
  value_text TEXT,
  unit TEXT NOT NULL,
  low DOUBLE PRECISION,
  high DOUBLE PRECISION,
  pattern TEXT,
  verdict TEXT NOT NULL CHECK (verdict IN ('PASS', 'FAIL', 'SKIP', 'ERROR')),
  note TEXT NOT NULL,
  http_status INTEGER,
  body TEXT NOT NULL,
  started_at TEXT,
  ended_at TEXT,
  attempt INTEGER,
  PRIMARY KEY (record_seq, position)
);
)sql"},
        {2, "records are append-only",
         R"sql(
CREATE TRIGGER records_no_update BEFORE UPDATE ON records
BEGIN SELECT RAISE(ABORT, 'records are append-only'); END;
CREATE TRIGGER records_no_delete BEFORE DELETE ON records
BEGIN SELECT RAISE(ABORT, 'records are append-only'); END;
CREATE TRIGGER steps_no_update BEFORE UPDATE ON steps
BEGIN SELECT RAISE(ABORT, 'records are append-only'); END;
CREATE TRIGGER steps_no_delete BEFORE DELETE ON steps
BEGIN SELECT RAISE(ABORT, 'records are append-only'); END;
)sql",
         R"sql(
CREATE FUNCTION station_append_only() RETURNS trigger LANGUAGE plpgsql AS $body$
BEGIN
  RAISE EXCEPTION 'records are append-only';
END
$body$;
CREATE TRIGGER records_no_change BEFORE UPDATE OR DELETE ON records
  FOR EACH ROW EXECUTE FUNCTION station_append_only();
CREATE TRIGGER steps_no_change BEFORE UPDATE OR DELETE ON steps
  FOR EACH ROW EXECUTE FUNCTION station_append_only();
)sql"},
        {3, "indexes that cover the dashboard",
         R"sql(
CREATE INDEX records_period ON records (started_us, serial, attempt, verdict);
DROP INDEX records_started;
CREATE INDEX steps_readings ON steps (record_seq, name, verdict, value_num, unit, low, high);
)sql",
         R"sql(
CREATE INDEX records_period ON records (started_us, serial, attempt, verdict);
DROP INDEX records_started;
CREATE INDEX steps_readings ON steps (record_seq, name, verdict, value_num, unit, low, high);
)sql"},
        {4, "limit sets and finalize overrides", kLimitSetsSqlite, kLimitSetsPostgres},
    };
#ifdef KELPO_STATION_TEST_MIGRATION
    // Test builds only (the package stage's upgrade): one step more than the release has.
    static const std::vector<Migration> withTestStep = [] {
        std::vector<Migration> more = list;
        more.push_back({list.back().version + 1, "upgrade check (test builds only)",
                        "CREATE TABLE upgrade_check (note TEXT NOT NULL)",
                        "CREATE TABLE upgrade_check (note TEXT NOT NULL)"});
        return more;
    }();
    return withTestStep;
#else
    return list;
#endif
}

sys::Result<int> migrate(sql::Connection& c, const web::Clock& clock) {
    // The lock is taken before the migrations table is even looked at, so two servers
    // starting together do not both create it.
    if (auto st = c.beginWrite("kelpo-station schema"); !st) {
        return st.error();
    }
    auto fail = [&](const sys::Error& e) -> sys::Result<int> {
        c.rollback();
        return e;
    };
    if (auto st = c.script("CREATE TABLE IF NOT EXISTS schema_migrations ("
                           " version INTEGER PRIMARY KEY, name TEXT NOT NULL, applied_at TEXT NOT NULL)");
        !st) {
        return fail(st.error());
    }
    auto current = c.query("SELECT COALESCE(MAX(version), 0) FROM schema_migrations", {});
    if (!current) {
        return fail(current.error());
    }
    int version = static_cast<int>(current->front().integer(0));
    const int newest = migrations().back().version;
    if (version > newest) {
        // A newer kelpo-station wrote it: running on would be a downgrade.
        return fail(sys::Error{"the database has schema version " + std::to_string(version) +
                                   ", newer than this program knows (" + std::to_string(newest) +
                                   "): this is a downgrade; run the newer kelpo-station, or restore a backup "
                                   "made before the upgrade",
                               0});
    }
    for (const Migration& m : migrations()) {
        if (m.version <= version) {
            continue;
        }
        const std::string_view text = c.backend() == sql::Backend::sqlite ? m.sqlite : m.postgresql;
        if (auto st = c.script(text); !st) {
            return fail(sys::Error{
                "migration " + std::to_string(m.version) + " (" + std::string(m.name) + "): " + st.error().message, 0});
        }
        auto noted = c.query("INSERT INTO schema_migrations (version, name, applied_at) VALUES ($1, $2, $3)",
                             {std::int64_t{m.version}, std::string(m.name), formatMillis(clock.nowMicros())});
        if (!noted) {
            return fail(noted.error());
        }
        version = m.version;
    }
    if (auto st = c.commit(); !st) {
        return fail(st.error());
    }
    return version;
}

}  // namespace kelpo::station
