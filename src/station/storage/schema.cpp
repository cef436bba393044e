#include "station/storage/schema.hpp"

#include <string>

#include "station/domain/time_text.hpp"
#include "station/storage/transaction.hpp"

namespace kelpo::station {

const std::vector<Migration>& migrations() {
#ifdef KELPO_STATION_TEST_MIGRATION
    // Test builds only (the package stage's upgrade): one step more than the release has.
    static const std::vector<Migration> withTestStep = [] {
        std::vector<Migration> more = releasedMigrations();
        more.push_back({more.back().version + 1, "upgrade check (test builds only)",
                        "CREATE TABLE upgrade_check (note TEXT NOT NULL)",
                        "CREATE TABLE upgrade_check (note TEXT NOT NULL)"});
        return more;
    }();
    return withTestStep;
#else
    return releasedMigrations();
#endif
}

sys::Result<int> migrate(sql::Connection& c, const web::Clock& clock) {
    const std::vector<Migration>& steps = migrations();
    const int newest = steps.back().version;
    for (;;) {
        // The lock is taken before the migrations table is even looked at, and the version is
        // read again in every transaction, so two servers starting together do not both create
        // the table or apply a step.
        auto tx = sql::Transaction::write(c, "kelpo-station schema");
        if (!tx) return tx.error();
        if (auto st = c.script("CREATE TABLE IF NOT EXISTS schema_migrations ("
                               " version INTEGER PRIMARY KEY, name TEXT NOT NULL, applied_at TEXT NOT NULL)");
            !st) {
            return st.error();
        }
        auto current = c.query("SELECT COALESCE(MAX(version), 0) FROM schema_migrations", {});
        if (!current) return current.error();
        const int version = static_cast<int>(current->front().integer(0));
        if (version > newest) {
            // A newer kelpo-station wrote it: running on would be a downgrade.
            return sys::Error{"the database has schema version " + std::to_string(version) +
                                  ", newer than this program knows (" + std::to_string(newest) +
                                  "): this is a downgrade; run the newer kelpo-station, or restore a backup "
                                  "made before the upgrade",
                              0};
        }
        if (version == newest) {
            if (auto st = tx->commit(); !st) return st.error();
            return version;
        }
        const Migration& m = steps.at(static_cast<std::size_t>(version));  // versions count from 1
        const std::string_view text = c.backend() == sql::Backend::sqlite ? m.sqlite : m.postgresql;
        if (auto st = c.script(text); !st) {
            return sys::Error{
                "migration " + std::to_string(m.version) + " (" + std::string(m.name) + "): " + st.error().message, 0};
        }
        auto noted = c.query("INSERT INTO schema_migrations (version, name, applied_at) VALUES ($1, $2, $3)",
                             {std::int64_t{m.version}, std::string(m.name), formatMillis(clock.nowMicros())});
        if (!noted) return noted.error();
        if (auto st = tx->commit(); !st) return st.error();
    }
}

}  // namespace kelpo::station
