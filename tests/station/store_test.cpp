// The store beneath the API, on both backends: migrations, the write transaction, times.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "e2e/harness.hpp"
#include "station/domain/time_text.hpp"
#include "station/postgres_server.hpp"
#include "station/storage/postgres.hpp"
#include "station/storage/schema.hpp"
#include "station/storage/sqlite.hpp"
#include "station/storage/store.hpp"

namespace kelpo::station::test {
namespace {

// The two backends every StoreTest case runs against; the suite is instantiated once per value at
// the end of the file.
enum class Kind {
    sqlite,
    postgresql
};

// Each case gets a store over an empty database of its own, already migrated to the latest schema.
// PostgreSQL cases get a new database on the shared server, and SQLite cases get a file in a
// temporary directory.
class StoreTest : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        if (GetParam() == Kind::postgresql) {
            KELPO_REQUIRE_POSTGRES();
            const std::string conninfo = PostgresServer::shared()->createDatabase();
            // The opener captures the conninfo by value, so it keeps working after SetUp returns.
            // Tests call open_() for a connection of their own to inspect what the store wrote,
            // outside the store's pool.
            open_ = [conninfo] { return sql::openPostgres(conninfo); };
            backend_ = sql::Backend::postgresql;
        } else {
            // SQLite needs no server: a fresh file under the per-test directory gives the same
            // isolation a new PostgreSQL database does.
            const std::string file = dir_.path() + "/records.db";
            open_ = [file] { return sql::openSqlite(file); };
            backend_ = sql::Backend::sqlite;
        }
        // The store is given the fixed clock, so every time it writes (stored_at, applied_at) is
        // the same known value and can be compared exactly.
        store_ = std::make_unique<Store>(std::make_unique<sql::Pool>(backend_, open_, 8), clock_);
        // Migrating here means every test starts at the newest schema; the ASSERT in SetUp stops
        // the case if migration fails, before any test body runs.
        auto v = store_->migrate();
        ASSERT_TRUE(v) << v.error().message;
    }

    // Builds the smallest record the store accepts: a PASS verdict, equal start and end times, an
    // empty JSON document and one PASS step with a number. Tests change a verdict on it to make
    // the table's checks refuse it.
    static Record unit(const std::string& id, const std::string& serial) {
        Record r;
        r.id = id;
        r.serial = serial;
        r.verdict = "PASS";
        r.startedAt = r.endedAt = "2026-12-17T08:00:00Z";
        // The microsecond fields are derived from the same text, so they always agree with it; the
        // dereference relies on the literal above being valid RFC 3339.
        r.startedUs = r.endedUs = *parseRfc3339(r.startedAt);
        r.document = "{}";
        Step s;
        s.name = "wifi_signal";
        s.valueNumber = -52.25;
        s.verdict = "PASS";
        r.steps.push_back(s);
        return r;
    }

    // The store's clock, held still: what it stores is dated by it.
    const web::FixedClock clock_{1797321600};  // 2026-12-15T08:00:00Z
    // Holds the SQLite files, the fixture's records.db and the older.db the upgrade tests build by
    // hand.
    e2e::TempDir dir_;
    sql::Opener open_;
    // Defaults to SQLite; SetUp overwrites it for the PostgreSQL case before the store is made.
    sql::Backend backend_ = sql::Backend::sqlite;
    std::unique_ptr<Store> store_;
};

// SetUp has already migrated, so this second call must find nothing to do and still report the
// latest version.
TEST_P(StoreTest, MigrationsApplyOnceAndNoteEachVersion) {
    auto again = store_->migrate();
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again.value(), migrations().back().version);
    auto c = open_();
    ASSERT_TRUE(c) << c.error().message;
    auto rows = c.value()->query("SELECT version, name FROM schema_migrations ORDER BY version", {});
    ASSERT_TRUE(rows) << rows.error().message;
    // An exact count shows that no migration was noted twice by the repeated migrate.
    ASSERT_EQ(rows->size(), migrations().size());
    for (std::size_t i = 0; i < rows->size(); ++i) {
        EXPECT_EQ((*rows)[i].integer(0), migrations()[i].version);
        EXPECT_EQ((*rows)[i].text(1), migrations()[i].name);
    }
    // A database from a newer program is not touched.
    ASSERT_TRUE(
        c.value()->query("INSERT INTO schema_migrations (version, name, applied_at) VALUES (99, 'x', 'y')", {}));
    // With a version noted that this program does not know, migrate must fail and say the database
    // is newer, rather than apply or undo anything.
    auto newer = store_->migrate();
    ASSERT_FALSE(newer);
    EXPECT_NE(newer.error().message.find("newer"), std::string::npos);
}

// What a schema holds, as text: tables, columns, indexes and triggers, the built-in limit set
// and the migrations noted.
std::string catalog(sql::Connection& c) {
    // SQLite keeps each object's full CREATE statement in sqlite_master, so one query covers
    // tables, indexes and triggers. PostgreSQL needs the three catalog queries below.
    const bool lite = c.backend() == sql::Backend::sqlite;
    std::string out;
    // Appends each row as its columns joined by single spaces, one line per row. A failed query
    // adds a non-fatal failure and no text, so the comparison that follows still shows where the
    // schemas differ.
    const auto add = [&](std::string_view statement) {
        auto rows = c.query(statement, {});
        EXPECT_TRUE(rows) << rows.error().message;
        if (!rows) return;
        for (const sql::Row& r : rows.value()) {
            for (std::size_t i = 0; i < r.size(); ++i) out += (i == 0 ? "" : " ") + r.text(i);
            out += "\n";
        }
    };
    if (lite) {
        add("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
    } else {
        // Every query is ordered, so two databases with the same schema always produce the same
        // text whatever order the server keeps its objects in.
        add("SELECT table_name, column_name, data_type, is_nullable, column_default FROM information_schema.columns"
            " WHERE table_schema = 'public' ORDER BY table_name, column_name");
        add("SELECT indexname, indexdef FROM pg_indexes WHERE schemaname = 'public' ORDER BY indexname");
        add("SELECT tgname, pg_get_triggerdef(oid) FROM pg_trigger WHERE NOT tgisinternal ORDER BY tgname");
    }
    // The default limit set is data the migrations put in, so it is compared as part of the
    // schema.
    add("SELECT limits FROM limit_sets WHERE name = 'default' AND version = 1");
    // Only version and name are read, so the placeholder applied_at the upgrade test writes cannot
    // make the two catalogs differ.
    add("SELECT version, name FROM schema_migrations ORDER BY version");
    return out;
}

// A database the earlier program left at an older version is brought to the same schema as a
// new one; on SQLite both are the schema that program made (its sqlite_master, kept in
// data/schema-sqlite.txt).
TEST_P(StoreTest, AnOlderDatabaseUpgradesToTheSameSchema) {
    // For PostgreSQL, createDatabase runs once when the lambda is made, so every call to older()
    // opens the same database. For SQLite it opens a second file beside the fixture's.
    const sql::Opener older = GetParam() == Kind::postgresql
                                  ? sql::Opener([conninfo = PostgresServer::shared()->createDatabase()] {
                                        return sql::openPostgres(conninfo);
                                    })
                                  : sql::Opener([file = dir_.path() + "/older.db"] { return sql::openSqlite(file); });
    {
        // The braces close this connection before the store below opens its own, so the hand-built
        // state is complete when migrate sees it.
        auto c = older();
        ASSERT_TRUE(c) << c.error().message;
        // The bookkeeping table is made by hand with the columns the store reads, since the loop
        // below runs migration scripts directly instead of going through migrate.
        ASSERT_TRUE(
            c.value()->script("CREATE TABLE schema_migrations ("
                              " version INTEGER PRIMARY KEY, name TEXT NOT NULL, applied_at TEXT NOT NULL)"));
        for (const Migration& m : migrations()) {
            // Applies only versions 1 to 3. Breaking at the first larger version relies on
            // migrations() being in ascending order.
            if (m.version > 3) break;
            ASSERT_TRUE(c.value()->script(backend_ == sql::Backend::sqlite ? m.sqlite : m.postgresql)) << m.name;
            // Each hand-applied step is noted as migrate would note it, so the upgrade resumes at
            // version 4 instead of running everything again.
            ASSERT_TRUE(
                c.value()->query("INSERT INTO schema_migrations (version, name, applied_at) VALUES ($1, $2, 'x')",
                                 {std::int64_t{m.version}, std::string(m.name)}));
        }
    }
    // A small pool over the older database; migrate must apply every remaining step.
    Store upgraded(std::make_unique<sql::Pool>(backend_, older, 2), clock_);
    auto v = upgraded.migrate();
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(v.value(), migrations().back().version);
    auto a = older();
    auto b = open_();
    ASSERT_TRUE(a && b);
    const std::string fresh = catalog(*b.value());
    // The upgraded database and the fresh one must read the same through catalog, down to indexes,
    // triggers and the seeded limit set.
    EXPECT_EQ(catalog(*a.value()), fresh);
    if (backend_ == sql::Backend::sqlite) {
        // On SQLite the fresh schema is also pinned to the text kept in the test data.
        EXPECT_EQ(fresh, e2e::readFile(KELPO_STATION_TEST_DATA "/schema-sqlite.txt"));
    }
}

// The id decides identity: a second put with the same id and another serial stores nothing and
// answers the first record, serial S-1 included. Attempts count per serial: S-2's first record
// gets 1, and S-1's second distinct record gets 2.
TEST_P(StoreTest, PutStoresOnceAndNumbersAttemptsPerSerial) {
    auto a = store_->put(unit("id-aaaa-0001", "S-1"));
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_TRUE(a->created);
    EXPECT_EQ(a->attempt, 1);
    auto again = store_->put(unit("id-aaaa-0001", "S-other"));
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->created);
    EXPECT_EQ(again->serial, "S-1");
    EXPECT_EQ(store_->put(unit("id-aaaa-0002", "S-2"))->attempt, 1);
    EXPECT_EQ(store_->put(unit("id-aaaa-0003", "S-1"))->attempt, 2);
    // With both bounds empty the dashboard input holds all three records and one reading per
    // stored step. The reading -52.25 is exactly representable, so it comes back unchanged.
    auto in = store_->dashboardInput(std::nullopt, std::nullopt);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->records.size(), 3U);
    ASSERT_EQ(in->readings.size(), 3U);
    EXPECT_DOUBLE_EQ(in->readings[0].value, -52.25);
}

// The record's own times say 2026-12-17, but storedAt comes from the store's clock, formatted with
// milliseconds.
TEST_P(StoreTest, WhatIsStoredIsDatedByTheStoresClock) {
    ASSERT_TRUE(store_->put(unit("id-cccc-0001", "S-4")));
    auto found = store_->find("id-cccc-0001");
    ASSERT_TRUE(found && found.value());
    EXPECT_EQ(found.value()->storedAt, "2026-12-15T08:00:00.000Z");
    auto c = open_();
    ASSERT_TRUE(c);
    // Every migration ran in SetUp at the same fixed instant, so DISTINCT leaves exactly one
    // applied_at.
    auto applied = c.value()->query("SELECT DISTINCT applied_at FROM schema_migrations", {});
    ASSERT_TRUE(applied && applied->size() == 1U);
    EXPECT_EQ(applied->front().text(0), "2026-12-15T08:00:00.000Z");
}

// Each record carries the version of the program that stored it (the store's, not the
// document's) and the page's when the page said it. Records stored before the schema held
// versions come through an upgrade with none, not with a version guessed for them.
TEST_P(StoreTest, RecordsCarryTheVersionsThatMadeThemAndOlderOnesNone) {
    const sql::Opener older = GetParam() == Kind::postgresql
                                  ? sql::Opener([conninfo = PostgresServer::shared()->createDatabase()] {
                                        return sql::openPostgres(conninfo);
                                    })
                                  : sql::Opener([file = dir_.path() + "/older.db"] { return sql::openSqlite(file); });
    // The last schema whose records had no version columns.
    const auto step = std::find_if(migrations().begin(), migrations().end(),
                                   [](const Migration& m) { return m.name == "records carry software versions"; });
    ASSERT_NE(step, migrations().end());
    const int beforeVersions = step->version - 1;
    {
        auto c = older();
        ASSERT_TRUE(c) << c.error().message;
        ASSERT_TRUE(
            c.value()->script("CREATE TABLE schema_migrations ("
                              " version INTEGER PRIMARY KEY, name TEXT NOT NULL, applied_at TEXT NOT NULL)"));
        for (const Migration& m : migrations()) {
            if (m.version > beforeVersions) break;
            ASSERT_TRUE(c.value()->script(backend_ == sql::Backend::sqlite ? m.sqlite : m.postgresql)) << m.name;
            ASSERT_TRUE(
                c.value()->query("INSERT INTO schema_migrations (version, name, applied_at) VALUES ($1, $2, 'x')",
                                 {std::int64_t{m.version}, std::string(m.name)}));
        }
        // A record as the earlier program stored it.
        ASSERT_TRUE(c.value()->query(
            "INSERT INTO records (id, serial, attempt, verdict, station, operator, work_order, node_address, firmware,"
            " sn_read, sn_programmed, limit_name, limit_version, started_at, ended_at, started_us, ended_us, stored_at,"
            " document) VALUES ('id-old-00001', 'S-old', 1, 'PASS', '', '', '', '', '', '', '', '', 0,"
            " '2026-12-14T08:00:00Z', '2026-12-14T08:00:00Z', 0, 0, '2026-12-14T08:00:00.000Z',"
            " '{\"id\":\"id-old-00001\"}')",
            {}));
    }
    // The third argument is the program version the store stamps on what it stores.
    Store upgraded(std::make_unique<sql::Pool>(backend_, older, 2), clock_, "7.8.9~rc1");
    auto v = upgraded.migrate();
    ASSERT_TRUE(v) << v.error().message;

    Record said = unit("id-new-00001", "S-old");
    said.pageVersion = "7.8.8";
    // The document claims a server_version of its own; the expectations below require the store's
    // version instead, so a page cannot set it.
    said.document = R"({"id":"id-new-00001","server_version":"0.0.1-forged"})";
    ASSERT_TRUE(upgraded.put(said));
    // No pageVersion is given, so it must come back empty, not as the store's version or an empty
    // string.
    Record unsaid = unit("id-new-00002", "S-new");
    unsaid.document = R"({"id":"id-new-00002"})";
    ASSERT_TRUE(upgraded.put(unsaid));

    using Versions = std::pair<std::optional<std::string>, std::optional<std::string>>;
    // The old record has neither version, and both new ones have the store's version. Only the
    // record that gave one has a page version.
    const std::map<std::string, Versions> expected = {
        {"id-old-00001", {std::nullopt, std::nullopt}},
        {"id-new-00001", {"7.8.9~rc1", "7.8.8"}},
        {"id-new-00002", {"7.8.9~rc1", std::nullopt}},
    };
    for (const auto& [id, versions] : expected) {
        auto found = upgraded.find(id);
        ASSERT_TRUE(found && found.value()) << id;
        EXPECT_EQ(found.value()->serverVersion, versions.first) << id;
        EXPECT_EQ(found.value()->pageVersion, versions.second) << id;
    }
    // The list with an empty filter, the find above and the document reader below must all agree
    // on the versions.
    auto listed = upgraded.list(Filter{});
    ASSERT_TRUE(listed) << listed.error().message;
    ASSERT_EQ(listed->first.size(), expected.size());
    for (const Summary& s : listed->first) {
        EXPECT_EQ((Versions{s.serverVersion, s.pageVersion}), expected.at(s.id)) << s.id;
    }
    // The callback returns true for every document, and the set of ids read shows that all three
    // were delivered.
    auto reader = upgraded.readDocuments(Filter{});
    ASSERT_TRUE(reader) << reader.error().message;
    std::set<std::string> read;
    ASSERT_TRUE(reader->each([&](const StoredDocument& d) {
        // The id is taken from the stored document JSON, which is how each document is matched to
        // its expected versions.
        const std::string id = Json::parse(d.document).value("id", "");
        read.insert(id);
        const auto want = expected.find(id);
        EXPECT_TRUE(want != expected.end()) << id;
        if (want != expected.end()) {
            EXPECT_EQ((Versions{d.serverVersion, d.pageVersion}), want->second) << id;
        }
        return true;
    }));
    EXPECT_EQ(read.size(), expected.size());
}

// Records may hold ERROR from the step that allows it on: the records kept from before come
// through it whole, their steps still theirs, and the table stays append-only. (SQLite makes
// the table again for it, so this is where rows, keys and triggers could be lost.)
TEST_P(StoreTest, RecordsComeThroughTheErrorVerdictStepWholeAndAppendOnly) {
    const sql::Opener older = GetParam() == Kind::postgresql
                                  ? sql::Opener([conninfo = PostgresServer::shared()->createDatabase()] {
                                        return sql::openPostgres(conninfo);
                                    })
                                  : sql::Opener([file = dir_.path() + "/older.db"] { return sql::openSqlite(file); });
    // The migration that lets records hold ERROR; on SQLite it rebuilds the table, so it is the
    // step where rows, keys or triggers could be lost.
    const auto step = std::find_if(migrations().begin(), migrations().end(),
                                   [](const Migration& m) { return m.name == "records may hold error"; });
    ASSERT_NE(step, migrations().end());
    {
        auto c = older();
        ASSERT_TRUE(c) << c.error().message;
        ASSERT_TRUE(
            c.value()->script("CREATE TABLE schema_migrations ("
                              " version INTEGER PRIMARY KEY, name TEXT NOT NULL, applied_at TEXT NOT NULL)"));
        for (const Migration& m : migrations()) {
            // Stops strictly before that step, so the old verdict check is still in force.
            if (m.version >= step->version) break;
            ASSERT_TRUE(c.value()->script(backend_ == sql::Backend::sqlite ? m.sqlite : m.postgresql)) << m.name;
            ASSERT_TRUE(
                c.value()->query("INSERT INTO schema_migrations (version, name, applied_at) VALUES ($1, $2, 'x')",
                                 {std::int64_t{m.version}, std::string(m.name)}));
        }
        // Without the ERROR verdict yet: refused.
        EXPECT_FALSE(c.value()->query(
            "INSERT INTO records (id, serial, attempt, verdict, station, operator, work_order, node_address, firmware,"
            " sn_read, sn_programmed, limit_name, limit_version, started_at, ended_at, started_us, ended_us, stored_at,"
            " document) VALUES ('id-old-err01', 'S-old', 9, 'ERROR', '', '', '', '', '', '', '', '', 0, '', '', 0, 0,"
            " '', '{}')",
            {}));
        // id[11] is the last digit of each id, so the two records get attempts 1 and 2 on serial
        // S-old.
        for (const char* id : {"id-old-00001", "id-old-00002"}) {
            ASSERT_TRUE(c.value()->query(
                "INSERT INTO records (id, serial, attempt, verdict, station, operator, work_order, node_address,"
                " firmware, sn_read, sn_programmed, limit_name, limit_version, started_at, ended_at, started_us,"
                " ended_us, stored_at, document, server_version) VALUES ($1, 'S-old', $2, 'FAIL', '', '', '', '', '',"
                " '', '', '', 0, '2026-12-14T08:00:00Z', '2026-12-14T08:00:00Z', 0, 0, '2026-12-14T08:00:00.000Z',"
                " '{}', '0.0.9')",
                {std::string(id), std::int64_t{id[11] - '0'}}));
            // Each step is tied to its record through the record's seq, selected by id, so the
            // later join only matches if the upgrade kept those keys.
            ASSERT_TRUE(
                c.value()->query("INSERT INTO steps (record_seq, position, name, unit, verdict, note, body)"
                                 " SELECT seq, 0, 'wifi_signal', 'dBm', 'FAIL', 'weak', '' FROM records WHERE id = $1",
                                 {std::string(id)}));
        }
    }
    auto c = older();
    ASSERT_TRUE(c) << c.error().message;
    // Migrates through this connection directly, so the same connection can then be checked for
    // foreign-key enforcement.
    auto v = migrate(*c.value(), clock_);
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(v.value(), migrations().back().version);
    if (backend_ == sql::Backend::sqlite) {
        // The connection that migrated enforces foreign keys again: a step of no record is refused.
        EXPECT_FALSE(
            c.value()->query("INSERT INTO steps (record_seq, position, name, unit, verdict, note, body)"
                             " VALUES (999999, 0, 'ping', '', 'PASS', '', '')",
                             {}));
    }
    // The store over the same database must find nothing left to migrate.
    Store upgraded(std::make_unique<sql::Pool>(backend_, older, 2), clock_);
    ASSERT_TRUE(upgraded.migrate());
    // The join pairs each old record with its step by seq; two rows back means both records and
    // both links survived.
    auto kept = c.value()->query(
        "SELECT r.id, r.attempt, r.verdict, r.server_version, s.name, s.note FROM records r"
        " JOIN steps s ON s.record_seq = r.seq ORDER BY r.id",
        {});
    ASSERT_TRUE(kept) << kept.error().message;
    ASSERT_EQ(kept->size(), 2U);
    for (std::size_t i = 0; i < kept->size(); ++i) {
        const sql::Row& r = (*kept)[i];
        // Ids, attempts, verdicts, server versions and step contents are exactly what was inserted
        // before the upgrade.
        EXPECT_EQ(r.text(0), "id-old-0000" + std::to_string(i + 1));
        EXPECT_EQ(r.integer(1), static_cast<std::int64_t>(i + 1));
        EXPECT_EQ((std::vector<std::string>{r.text(2), r.text(3), r.text(4), r.text(5)}),
                  (std::vector<std::string>{"FAIL", "0.0.9", "wifi_signal", "weak"}));
    }
    // Still append-only; the verdicts the table knows are the three.
    for (const char* change : {"UPDATE records SET verdict = 'PASS'", "DELETE FROM records",
                               "UPDATE steps SET note = 'x'", "DELETE FROM steps"}) {
        EXPECT_FALSE(c.value()->query(change, {})) << change;
    }
    Record cut = unit("id-new-err01", "S-old");
    cut.verdict = "ERROR";
    cut.steps.front().verdict = "ERROR";
    auto put = upgraded.put(cut);
    ASSERT_TRUE(put) << put.error().message;
    // Attempt 3, because S-old already holds attempts 1 and 2 from the records carried over.
    EXPECT_EQ(put->attempt, 3);
    auto found = upgraded.find("id-new-err01");
    ASSERT_TRUE(found && found.value());
    Filter errors;
    errors.verdict = "ERROR";
    EXPECT_EQ(upgraded.count(errors).value(), 1);
    Record odd = unit("id-new-odd01", "S-old");
    odd.verdict = "MAYBE";
    // A verdict outside PASS, FAIL and ERROR is still refused.
    EXPECT_FALSE(upgraded.put(odd)) << "the table's check still stands";
}

// The record row and its first step are written before the second step is refused, so the checks
// below prove the whole write was undone.
TEST_P(StoreTest, AFailedStepRollsTheWholeRecordBack) {
    Record r = unit("id-bbbb-0001", "S-3");
    r.steps.push_back(r.steps.front());
    r.steps.back().verdict = "NOT-A-VERDICT";  // the table's check refuses it
    auto put = store_->put(r);
    ASSERT_FALSE(put);
    Filter all;
    EXPECT_EQ(store_->count(all).value(), 0);
    auto c = open_();
    ASSERT_TRUE(c);
    // Counted on a separate connection, so nothing uncommitted from the store's side could be
    // seen.
    EXPECT_EQ(c.value()->query("SELECT COUNT(*) FROM steps", {})->front().integer(0), 0);
    // The connection that failed went back to the pool in a usable state.
    EXPECT_TRUE(store_->put(unit("id-bbbb-0002", "S-3")));
}

// Eighty puts on one serial from eight threads. Sorting the attempts in a multiset and expecting
// 1, 2, 3, up to 80 catches both duplicates and gaps.
TEST_P(StoreTest, ThreadsStoringOneSerialGetUniqueConsecutiveAttempts) {
    constexpr int kThreads = 8;
    constexpr int kEach = 10;
    std::vector<std::thread> threads;
    std::mutex mu;
    std::multiset<std::int64_t> attempts;
    std::atomic<int> errors{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Each id is unique per thread and iteration, so every put must create a record
                // and take a number.
                auto s = store_->put(unit("id-par-" + std::to_string(t) + "-" + std::to_string(i) + "x", "S-par"));
                if (!s) {
                    ++errors;
                    continue;
                }
                std::lock_guard lock(mu);
                attempts.insert(s->attempt);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(errors.load(), 0);
    ASSERT_EQ(attempts.size(), static_cast<std::size_t>(kThreads * kEach));
    std::int64_t expect = 1;
    for (const auto a : attempts) EXPECT_EQ(a, expect++);
}

// A batch in which one record fails (a step the table refuses, after the record's own row
// went in): that record leaves nothing behind, the others are stored and numbered as if it
// had never been sent, and an id sent twice in the batch is the same object both times.
TEST_P(StoreTest, ARecordThatFailsInABatchLeavesTheOthersStored) {
    Record bad = unit("id-batch-bad1", "S-batch");
    bad.steps.push_back(bad.steps.front());
    bad.steps.back().verdict = "NOT-A-VERDICT";
    const Record a = unit("id-batch-0001", "S-batch");
    const Record b = unit("id-batch-0002", "S-batch");
    const Record c = unit("id-batch-0003", "S-other");
    // Records go by pointer, and the results line up with the input positions; a is sent twice on
    // purpose.
    const auto results = store_->putAll({&a, &bad, &b, &a, &c});
    ASSERT_EQ(results.size(), 5U);
    ASSERT_TRUE(results[0]) << results[0].error().message;
    EXPECT_FALSE(results[1]);
    ASSERT_TRUE(results[2]) << results[2].error().message;
    ASSERT_TRUE(results[3]) << results[3].error().message;
    ASSERT_TRUE(results[4]) << results[4].error().message;
    EXPECT_EQ(results[0]->attempt, 1);
    // The failed record in position 1 left no number behind, so b, the next on S-batch, gets 2.
    EXPECT_EQ(results[2]->attempt, 2) << "the failed record took no attempt number";
    EXPECT_FALSE(results[3]->created) << "the retry in the same batch finds the first";
    EXPECT_EQ(results[3]->attempt, 1);
    EXPECT_EQ(results[4]->attempt, 1);

    Filter all;
    EXPECT_EQ(store_->count(all).value(), 3);
    EXPECT_FALSE(store_->find("id-batch-bad1").value().has_value());
    auto conn = open_();
    ASSERT_TRUE(conn);
    // Three records stored, one step each; the failed record's steps are all gone.
    EXPECT_EQ(conn.value()->query("SELECT COUNT(*) FROM steps", {})->front().integer(0), 3);
}

// Threads posting at once, one record in eight failing: every good record is stored exactly
// once with consecutive attempts per serial, every retry of an id answers the same object,
// and every bad one fails alone.
TEST_P(StoreTest, ConcurrentPutsWithFailuresAmongThemLoseNothing) {
    constexpr int kThreads = 16;
    constexpr int kEach = 12;
    std::mutex mu;
    std::map<std::string, std::multiset<std::int64_t>> attempts;
    std::vector<std::string> faults;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // The serials rotate over three values, so threads keep meeting on the same
                // serial.
                const std::string serial = "S-con-" + std::to_string((t + i) % 3);
                Record r = unit("id-con-" + std::to_string(t) + "-" + std::to_string(i) + "x", serial);
                // Every eighth put by its overall index fails: 24 of the 192, leaving 168 stored.
                const bool failing = (t * kEach + i) % 8 == 0;
                if (failing) {
                    r.steps.push_back(r.steps.front());
                    r.steps.back().verdict = "NOT-A-VERDICT";
                }
                auto s = store_->put(r);
                // The same record is put again at once; for a good record the second answer must
                // report no creation and the same attempt.
                auto again = store_->put(r);
                std::lock_guard lock(mu);
                if (failing) {
                    if (s || again) faults.push_back(r.id + " was stored");
                    continue;
                }
                if (!s || !again) {
                    faults.push_back(r.id + ": " + (s ? again.error().message : s.error().message));
                    continue;
                }
                if (!s->created || again->created || again->attempt != s->attempt) {
                    faults.push_back(r.id + ": the retry did not answer the same record");
                }
                attempts[serial].insert(s->attempt);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_TRUE(faults.empty()) << faults.front();
    std::size_t stored = 0;
    for (const auto& [serial, got] : attempts) {
        std::int64_t expect = 1;
        for (const auto a : got) EXPECT_EQ(a, expect++) << serial;
        stored += got.size();
    }
    // 16 times 12 is 192; minus the 24 failing records gives 168.
    EXPECT_EQ(stored, static_cast<std::size_t>(kThreads * kEach - kThreads * kEach / 8));
    Filter all;
    EXPECT_EQ(store_->count(all).value(), static_cast<std::int64_t>(stored));
}

// Gives the instantiated cases readable suffixes instead of parameter indexes.
std::string kindName(const ::testing::TestParamInfo<Kind>& p) {
    return p.param == Kind::sqlite ? "sqlite" : "postgresql";
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::Values(Kind::sqlite, Kind::postgresql), kindName);

// 2026-12-17T10:00:00Z is 1797501600 s, 50 hours after the fixture's clock. Lower-case t and z are
// accepted, and offsets are moved to UTC: 11:30+01:30 and 08:00-02:00 are both 10:00Z. A fraction
// of .5 gives 500000 µs, and digits past microseconds are cut. Feb 29 is accepted only in a leap
// year; hour 24, second 60, a missing zone, a space separator, an empty fraction, an offset
// without a colon, trailing space, month 13 and an empty string are all refused.
TEST(TimeText, ReadsRfc3339AndRefusesTheRest) {
    const struct {
        const char* text;
        std::optional<Micros> us;
    } cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2026-12-17T10:00:00Z", 1797501600000000},
        {"2026-12-17t10:00:00z", 1797501600000000},
        {"2026-12-17T11:30:00+01:30", 1797501600000000},
        {"2026-12-17T08:00:00-02:00", 1797501600000000},
        {"2026-12-17T10:00:00.5Z", 1797501600500000},
        {"2026-12-17T10:00:00.123456789Z", 1797501600123456},
        {"2024-02-29T00:00:00Z", 1709164800000000},
        {"1969-12-31T23:59:59Z", -1000000},
        {"2025-02-29T00:00:00Z", std::nullopt},
        {"2026-12-17T24:00:00Z", std::nullopt},
        {"2026-12-17T10:00:60Z", std::nullopt},
        {"2026-12-17T10:00:00", std::nullopt},
        {"2026-12-17 10:00:00Z", std::nullopt},
        {"2026-12-17T10:00:00.Z", std::nullopt},
        {"2026-12-17T10:00:00+0100", std::nullopt},
        {"2026-12-17T10:00:00Z ", std::nullopt},
        {"2026-13-01T00:00:00Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseRfc3339(c.text), c.us) << c.text;
    }
    // Cuts to milliseconds: 123456 µs shows as .123.
    EXPECT_EQ(formatMillis(1797501600123456), "2026-12-17T10:00:00.123Z");
    // -1000 µs is one millisecond before the epoch, so the result lands in 1969.
    EXPECT_EQ(formatMillis(-1000), "1969-12-31T23:59:59.999Z");
    // 10:59 in the same day truncates to the start of hour 10.
    EXPECT_EQ(formatHour(1797501600000000 + 59 * 60 * 1000000LL), "2026-12-17T10:00:00Z");
    // Goes down, not toward zero: one microsecond before the epoch belongs to the hour starting
    // 1969-12-31T23:00:00Z.
    EXPECT_EQ(formatHour(-1), "1969-12-31T23:00:00Z");
}

}  // namespace
}  // namespace kelpo::station::test
