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

namespace {

// SQLite changes a table's constraints only by making the table again, which a foreign key
// pointing at it forbids while keys are enforced; and enforcement can be switched only
// outside a transaction. So the steps run with it off, each one checks the keys itself before
// it commits, and it is on again afterwards whatever happened.
class ForeignKeysOffWhileMigrating {
public:
    explicit ForeignKeysOffWhileMigrating(sql::Connection& c)
        : c_(c.backend() == sql::Backend::sqlite ? &c : nullptr) {}
    ForeignKeysOffWhileMigrating(const ForeignKeysOffWhileMigrating&) = delete;
    ForeignKeysOffWhileMigrating& operator=(const ForeignKeysOffWhileMigrating&) = delete;
    ~ForeignKeysOffWhileMigrating() {
        if (c_ != nullptr) (void)c_->script("PRAGMA foreign_keys=ON");
    }
    sys::Status begin() { return c_ == nullptr ? sys::Status{} : c_->script("PRAGMA foreign_keys=OFF"); }
    // Inside a step's transaction: a row pointing at nothing fails the step.
    sys::Status check() {
        if (c_ == nullptr) return {};
        auto broken = c_->query("PRAGMA foreign_key_check", {});
        if (!broken) return broken.error();
        if (!broken->empty()) {
            return sys::Error{
                std::to_string(broken->size()) + " rows of " + broken->front().text(0) + " would point at nothing", 0};
        }
        return {};
    }

private:
    sql::Connection* c_;
};

}  // namespace

sys::Result<int> migrate(sql::Connection& c, const web::Clock& clock) {
    const std::vector<Migration>& steps = migrations();
    const int newest = steps.back().version;
    ForeignKeysOffWhileMigrating keys(c);
    if (auto st = keys.begin(); !st) return st.error();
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
        if (auto st = keys.check(); !st) {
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
