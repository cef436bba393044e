// The station server as an administrator runs it: secrets as systemd credentials, backup
// while serving, restore once stopped, the copy kept before migrations, downgrades refused.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "station/postgres_server.hpp"
#include "station/station_harness.hpp"
#include "station/storage/schema.hpp"
#include "station/storage/sqlite.hpp"
#include "station/storage/sqlite_files.hpp"
#include "station/supervisor.hpp"

namespace kelpo::station::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Status stays -1 when popen fails or when the shell did not exit normally, for example when it
// was killed by a signal.
struct Ran {
    int status = -1;
    std::string output;  // standard output and error
};

// A shell command; waits for it to end.
Ran run(const std::string& command) {
    // The command runs through the shell that popen starts. Only the shell's standard output is
    // captured, so error text reaches output only when the command itself adds 2>&1.
    Ran r;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return r;
    // fgets stops at each newline or after 511 bytes. Longer lines arrive in pieces and are
    // appended unchanged, so output matches the stream exactly.
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) r.output += buf;
    // pclose waits for the shell and returns its wait status. Only a normal exit gives a status;
    // anything else leaves the -1.
    const int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// kelpo-station with arguments, on a data directory.
Ran runStation(const std::string& dataDir, const std::string& args) {
    // The data directory is set for this one command only, by the assignment in front of it. 2>&1
    // sends the server's complaints into output, where the tests search for their wording.
    return run("KELPO_STATION_DATA=" + dataDir + " " + stationBinary() + " " + args + " 2>&1");
}

// Returns -1 when the file cannot be opened, has no records table, or the query yields no row.
// Without the create flag, a missing file is not made, so it also gives -1. Opening read-only
// keeps counting from changing a backup copy.
std::int64_t countIn(const std::string& file) {
    sqlite3* db = nullptr;
    std::int64_t n = -1;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM records", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            n = sqlite3_column_int64(st, 0);
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return n;
}

// sqlite3_open creates the file when it does not exist, which is how the tests make a database
// from nothing. The ASSERT returns early from this void helper when opening fails.
void execSql(const std::string& file, const char* statement) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, statement, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// Adding 10000 keeps the width fixed for small i: i = 7 gives "300410007". numbered(7) gives id
// "rec-adm-100007". Each i therefore gives a distinct record and serial with the same result and
// time.
std::string serial(int i) { return "3004" + std::to_string(10000 + i); }
Json numbered(int i) {
    return record("rec-adm-" + std::to_string(100000 + i), serial(i), "PASS", "2026-12-17T08:00:00Z");
}

// Sorted, so results compare in a fixed order. For backup names that carry a time, this puts the
// oldest first.
std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The hash file and the empty database file are both mode 0400. That mode passes the server's
// checks, and an empty database value selects SQLite. Posting a limit set with the matching
// passphrase proves the hash was read from the directory.
TEST(StationCredentials, SecretsComeFromTheCredentialsDirectory) {
    e2e::TempDir creds;
    auto hash = hashPassphrase("line 7 supervisor");
    ASSERT_TRUE(hash);
    creds.write("supervisor-hash", hash.value() + "\n", 0400);
    creds.write("database", "", 0400);  // the package's empty stand-in: SQLite
    Station::Options o;
    o.env["CREDENTIALS_DIRECTORY"] = creds.path();
    Station s(o);
    EXPECT_EQ(s.getJson("/api/health")["backend"], "sqlite");
    const Json set{{"name", "bench-9"},
                   {"passphrase", "line 7 supervisor"},
                   {"limits", {{"wifi", {{"kind", "range"}, {"low", -70}, {"high", -10}}}}}};
    auto a = s.post("/api/limit-sets", set.dump());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 201) << a->body;
}

// waitReady is false because the server is expected to quit rather than serve. In the first case
// the file is mode 0644. In the second, the hash comes both as a file and as an environment
// variable. Each case must exit with 1, name its reason, and never echo the password from the
// database file.
TEST(StationCredentials, ASecretGivenTwiceOrReadableByOthersStopsTheServer) {
    e2e::TempDir creds;
    creds.write("database", "host=/nowhere password=Sup3rSecretPw\n", 0644);
    e2e::TempDir twice;
    twice.write("supervisor-hash", hashPassphrase("x").value(), 0400);
    const struct {
        std::string dir;
        std::map<std::string, std::string> env;
        std::string named;
    } cases[] = {
        {creds.path(), {}, "can be read by group or others"},
        {twice.path(), {{"KELPO_STATION_SUPERVISOR_HASH", hashPassphrase("x").value()}}, "not more"},
    };
    for (const auto& c : cases) {
        Station::Options o;
        o.env = c.env;
        o.env["CREDENTIALS_DIRECTORY"] = c.dir;
        o.waitReady = false;
        Station s(o);
        const auto st = s.process().waitExit(10s);
        EXPECT_TRUE(st && WIFEXITED(*st) && WEXITSTATUS(*st) == 1) << c.named;
        EXPECT_NE(s.process().err().find("refusing to start"), std::string::npos) << s.process().err();
        EXPECT_NE(s.process().err().find(c.named), std::string::npos) << s.process().err();
        EXPECT_EQ(s.process().err().find("Sup3rSecretPw"), std::string::npos);
    }
}

// Twenty records go in first. A writer thread then keeps posting while the backup runs, and the 50
// ms sleep makes the two overlap. A consistent copy holds at least those 20 and at most the number
// ever stored.
TEST(StationBackup, ACopyWhileServingIsOneCommittedStateAndRestoreNeedsTheServerStopped) {
    e2e::TempDir dir;
    Station::Options o;
    o.dataDir = dir.path() + "/data";
    const std::string copy = dir.path() + "/copy.db";
    std::int64_t before = 0;
    {
        Station s(o);
        for (int i = 0; i < 20; ++i) ASSERT_EQ(s.postRecord(numbered(i))->status, 201);
        // Records keep arriving while the copy is taken.
        std::atomic<bool> stop{false};
        std::atomic<int> stored{20};
        std::thread writer([&] {
            for (int i = 20; !stop && i < 2000; ++i) {
                if (auto a = s.postRecord(numbered(i)); a && a->status == 201) ++stored;
            }
        });
        std::this_thread::sleep_for(50ms);
        const Ran b = runStation(o.dataDir, "backup " + copy);
        stop = true;
        writer.join();
        EXPECT_EQ(b.status, 0) << b.output;
        before = countIn(copy);
        EXPECT_GE(before, 20);
        EXPECT_LE(before, stored.load());
        // A single file, whole: it checks clean without the server's log files beside it.
        EXPECT_FALSE(fs::exists(copy + "-wal"));
        EXPECT_TRUE(sqlite_files::check(copy)) << sqlite_files::check(copy).error().message;
        EXPECT_EQ(sqlite_files::schemaVersion(copy).value(), migrations().back().version);

        // A second backup to the same path is refused rather than overwriting the copy. A restore
        // is refused while the server runs, and the server keeps serving afterward.
        const Ran again = runStation(o.dataDir, "backup " + copy);
        EXPECT_EQ(again.status, 1);
        EXPECT_NE(again.output.find("exists already"), std::string::npos) << again.output;
        const Ran busy = runStation(o.dataDir, "restore " + copy);
        EXPECT_EQ(busy.status, 1);
        EXPECT_NE(busy.output.find("the station server is running"), std::string::npos) << busy.output;
        EXPECT_GT(s.getJson("/api/records?limit=1")["total"].get<std::int64_t>(), 0);
    }
    // The server has stopped at the end of the block above, so this count is the live file that
    // the restore is about to replace.
    const std::int64_t replaced = countIn(o.dataDir + "/records.db");
    const Ran r = runStation(o.dataDir, "restore " + copy);
    ASSERT_EQ(r.status, 0) << r.output;
    // The records replaced are kept beside the data.
    const auto kept = namesIn(o.dataDir + "/backups");
    ASSERT_EQ(kept.size(), 1U);
    EXPECT_NE(kept[0].find("-before-restore.db"), std::string::npos);
    EXPECT_EQ(countIn(o.dataDir + "/backups/" + kept[0]), replaced);
    // After restarting, the total must equal the copy's count, not the records posted after it,
    // and new records are still accepted.
    Station s(o);
    EXPECT_EQ(s.getJson("/api/records?limit=1")["total"], before);
    EXPECT_EQ(s.postRecord(numbered(5000))->status, 201);
}

// The station under "other" runs only to leave a fully migrated file. That file is copied, then
// given a version 999 migration row so it looks newer than this release. All four sources fail
// with status 1, and no records file appears in the data directory.
TEST(StationBackup, RestoreRefusesWhatIsNoCopyOfRecords) {
    e2e::TempDir dir;
    const std::string data = dir.path() + "/data";
    fs::create_directories(data);
    const std::string junk = dir.write("junk.db", "not a database at all, just text");
    const std::string empty = dir.path() + "/empty.db";
    execSql(empty, "CREATE TABLE t (x)");
    const std::string newer = dir.path() + "/newer.db";
    {
        Station::Options o;
        o.dataDir = dir.path() + "/other";
        Station s(o);
    }
    ASSERT_EQ(sqlite_files::backup(dir.path() + "/other/records.db", newer).ok(), true);
    execSql(newer, "INSERT INTO schema_migrations (version, name, applied_at) VALUES (999, 'later', 'x')");
    const std::pair<std::string, const char*> cases[] = {
        {dir.path() + "/missing.db", "No such file"},
        {junk, "not an SQLite database"},
        {empty, "holds no station records"},
        {newer, "would be a downgrade"},
    };
    for (const auto& [source, why] : cases) {
        const Ran r = runStation(data, "restore " + source);
        EXPECT_EQ(r.status, 1) << why;
        EXPECT_NE(r.output.find(why), std::string::npos) << r.output;
    }
    EXPECT_FALSE(fs::exists(data + "/records.db"));
}

// The first station creates and migrates the file and then stops. The version 999 row then makes
// the second start exit with 1.
TEST(StationUpgrade, ADatabaseOfANewerReleaseIsRefusedAsADowngrade) {
    e2e::TempDir dir;
    Station::Options o;
    o.dataDir = dir.path() + "/data";
    { Station s(o); }
    execSql(o.dataDir + "/records.db",
            "INSERT INTO schema_migrations (version, name, applied_at) VALUES (999, 'later', 'x')");
    o.waitReady = false;
    Station s(o);
    const auto st = s.process().waitExit(10s);
    EXPECT_TRUE(st && WIFEXITED(*st) && WEXITSTATUS(*st) == 1);
    EXPECT_NE(s.process().err().find("refusing to start"), std::string::npos) << s.process().err();
    EXPECT_NE(s.process().err().find("this is a downgrade"), std::string::npos) << s.process().err();
}

// The file is built by hand with every migration except the last, each recorded in
// schema_migrations. The server therefore has exactly one step to apply.
TEST(StationUpgrade, MigratingAnOlderFileKeepsACopyOfItAndTheNewestThree) {
    e2e::TempDir dir;
    const std::string data = dir.path() + "/data";
    fs::create_directories(data + "/backups");
    // A file as the release before this one left it: every step but the last.
    {
        auto c = sql::openSqlite(data + "/records.db");
        ASSERT_TRUE(c) << c.error().message;
        ASSERT_TRUE(
            (*c)->script("CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL,"
                         " applied_at TEXT NOT NULL)"));
        for (std::size_t i = 0; i + 1 < migrations().size(); ++i) {
            const Migration& m = migrations()[i];
            ASSERT_TRUE((*c)->script(m.sqlite)) << m.name;
            ASSERT_TRUE((*c)->query("INSERT INTO schema_migrations (version, name, applied_at) VALUES ($1, $2, 'x')",
                                    {std::int64_t{m.version}, std::string(m.name)}));
        }
    }
    // The second-to-last version, which the new pre-migration copy must carry in its name and
    // content.
    const int older = migrations()[migrations().size() - 2].version;
    // Copies of earlier upgrades, older by their names' times.
    for (const char* old : {"records-20200101T000000Z-schema-1.db", "records-20210101T000000Z-schema-2.db",
                            "records-20220101T000000Z-schema-3.db"}) {
        // The three copies are dated 2020 to 2022. After one more copy is made, the expected
        // result keeps the newest three and drops the 2020 one.
        ASSERT_TRUE(sqlite_files::backup(data + "/records.db", data + "/backups/" + old));
    }
    Station::Options o;
    o.dataDir = data;
    {
        Station s(o);
        EXPECT_EQ(s.getJson("/api/health")["schema_version"], migrations().back().version);
    }
    auto kept = namesIn(data + "/backups");
    ASSERT_EQ(kept.size(), 3U);
    EXPECT_EQ(kept[0], "records-20210101T000000Z-schema-2.db");
    EXPECT_EQ(kept[1], "records-20220101T000000Z-schema-3.db");
    // The new copy sorts last because the time in its name is later than 2022.
    EXPECT_NE(kept[2].find("-schema-" + std::to_string(older) + ".db"), std::string::npos) << kept[2];
    EXPECT_EQ(sqlite_files::schemaVersion(data + "/backups/" + kept[2]).value(), older);
    // Started again at the newest version: nothing more is copied.
    { Station s(o); }
    EXPECT_EQ(namesIn(data + "/backups"), kept);
}

// The PostgreSQL commands the README and the manual page give, as written there.
TEST(StationPostgresBackup, PgDumpAndPgRestoreAsDocumented) {
    // Skips unless a PostgreSQL server is available. The client tools are taken from a fixed
    // install directory.
    KELPO_REQUIRE_POSTGRES();
    const std::string bin = "/usr/lib/postgresql/15/bin/";
    e2e::TempDir dir;
    const std::string dump = dir.path() + "/station.dump";
    Station::Options o;
    o.backend = Backend::postgresql;
    {
        Station s(o);
        for (int i = 0; i < 3; ++i) ASSERT_EQ(s.postRecord(numbered(i))->status, 201);
        o.conninfo = s.conninfo();
        // The dump holds three records. The fourth record, posted after it, must vanish when the
        // dump is restored.
        const Ran d = run(bin + "pg_dump --format=custom --file=" + dump + " '" + o.conninfo + "' 2>&1");
        ASSERT_EQ(d.status, 0) << d.output;
        // Stored after the dump: the restore takes the database back to the dump.
        ASSERT_EQ(s.postRecord(numbered(3))->status, 201);
    }
    // --clean with --if-exists drops existing objects before recreating them. This lets the same
    // command restore both over the source database and into an empty one.
    const std::string restore = bin + "pg_restore --clean --if-exists --no-owner --exit-on-error --dbname='";
    // Over the database it came from (the append-only triggers do not stand in the way),
    // and into a new one.
    const Ran same = run(restore + o.conninfo + "' " + dump + " 2>&1");
    ASSERT_EQ(same.status, 0) << same.output;
    const std::string fresh = PostgresServer::shared()->createDatabase();
    const Ran other = run(restore + fresh + "' " + dump + " 2>&1");
    ASSERT_EQ(other.status, 0) << other.output;
    // Both databases must show only the three dumped records at the newest schema version. A new
    // record for serial(0) must count as attempt 2, so the restored record for that serial is
    // counted too.
    for (const std::string& conninfo : {o.conninfo, fresh}) {
        Station::Options again = o;
        again.conninfo = conninfo;
        Station s(again);
        EXPECT_EQ(s.getJson("/api/records?limit=10")["total"], 3) << conninfo;
        EXPECT_EQ(s.getJson("/api/health")["schema_version"], migrations().back().version);
        auto a = s.postRecord(record("rec-adm-again-01", serial(0), "PASS", "2026-12-17T09:00:00Z"));
        ASSERT_TRUE(a);
        EXPECT_EQ(Json::parse(a->body)["attempt"], 2);
    }
}

}  // namespace
}  // namespace kelpo::station::test
