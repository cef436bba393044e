// The station server as a program: its page files, settings, data directory and secrets.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libpq-fe.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "station/postgres_server.hpp"
#include "station/station_harness.hpp"
#include "station/storage/schema.hpp"

namespace kelpo::station::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// "1,2,...": every migration's version, as schema_migrations lists them when each was
// applied once.
std::string allVersions() {
    // Versions are joined in the order migrations() returns them; the tests compare this with
    // versions sorted ascending.
    std::string out;
    for (const auto& m : migrations()) {
        out += out.empty() ? "" : ",";
        out += std::to_string(m.version);
    }
    return out;
}

std::string stderrOf(e2e::ServerProcess& p) {
    // Waits up to 10 s for the exit so that stderr is complete; if the process still runs,
    // whatever it has written is returned.
    p.waitExit(10s);
    return p.err();
}

int exitStatus(e2e::ServerProcess& p) {
    const auto st = p.waitExit(10s);
    // -1 when the process has not exited within 10 s or was ended by a signal.
    return st && WIFEXITED(*st) ? WEXITSTATUS(*st) : -1;
}

TEST(StationPage, ServesThePageFilesAndChartJs) {
    Station s(Backend::sqlite);
    const std::string page = e2e::sourceDir() + "/station";
    auto root = s.get("/");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->status, 200);
    EXPECT_EQ(root->header("Content-Type"), "text/html; charset=utf-8");
    // Served bytes must equal the files on disk, for the index page and for every file in js/.
    EXPECT_EQ(root->body, e2e::readFile(page + "/index.html"));
    auto css = s.get("/style.css");
    ASSERT_TRUE(css);
    EXPECT_EQ(css->status, 200);
    EXPECT_EQ(css->header("Content-Type"), "text/css; charset=utf-8");
    for (const auto& entry : fs::directory_iterator(page + "/js")) {
        const std::string name = entry.path().filename().string();
        auto js = s.get("/js/" + name);
        ASSERT_TRUE(js) << name;
        EXPECT_EQ(js->status, 200) << name;
        EXPECT_EQ(js->header("Content-Type"), "text/javascript; charset=utf-8") << name;
        EXPECT_EQ(js->body, e2e::readFile(entry.path().string())) << name;
    }
    auto chart = s.get("/vendor/chart.js");
    ASSERT_TRUE(chart);
    // Fatal here, since the body comparisons below mean nothing without the file.
    ASSERT_EQ(chart->status, 200) << "Debian's libjs-chart.js must be installed";
    EXPECT_EQ(chart->header("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(chart->body, e2e::readFile("/usr/share/javascript/chart.js/chart.min.js"));
    EXPECT_NE(chart->body.find("Chart"), std::string::npos);
    // HEAD keeps the status but sends no body.
    auto head = s.request("HEAD", "/index.html");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_TRUE(head->body.empty());
}

TEST(StationPage, FilesNeverComeFromOutsideThePageDirectory) {
    e2e::TempDir dir;
    dir.write("page/index.html", "<p>page</p>");
    dir.write("page/js/app.js", "export const x = 1;");
    dir.write("page/.secret.html", "dot file");
    dir.write("page/notes.conf", "not a page file");
    dir.write("outside.html", "OUTSIDE");
    dir.write("outside.js", "OUTSIDE");
    // One file link from js/ to a file outside the page directory, and one directory link to /etc.
    ASSERT_EQ(::symlink((dir.path() + "/outside.js").c_str(), (dir.path() + "/page/js/out.js").c_str()), 0);
    ASSERT_EQ(::symlink("/etc", (dir.path() + "/page/etc").c_str()), 0);
    Station::Options o;
    o.env["KELPO_STATION_PAGE_DIR"] = dir.path() + "/page";
    Station s(o);
    const struct {
        const char* target;
        int status;
    } cases[] = {
        {"/", 200},
        {"/js/app.js", 200},
        {"/../outside.html", 404},
        {"/js/../../outside.html", 404},
        {"/%2e%2e/outside.html", 404},
        {"/js/..%2f..%2foutside.html", 404},
        {"/js/%2e%2e%5coutside.js", 404},
        {"//outside.html", 404},
        {"/js/out.js", 404},  // a link that leads out
        {"/etc/passwd", 404},
        {"/etc/hostname.html", 404},
        {"/.secret.html", 404},
        {"/notes.conf", 404},
        {"/js/", 404},  // no listing
        {"/js", 404},
        {"/index.html%00.js", 404},
        {"/missing.html", 404},
    };
    // Even for 200 answers, no body may contain the outside marker or a passwd-style line.
    for (const auto& c : cases) {
        auto r = s.get(c.target);
        ASSERT_TRUE(r) << c.target;
        EXPECT_EQ(r->status, c.status) << c.target;
        EXPECT_EQ(r->body.find("OUTSIDE"), std::string::npos) << c.target;
        EXPECT_EQ(r->body.find("root:"), std::string::npos) << c.target;
    }
    // Writing is not a thing the page directory takes.
    auto put = s.post("/index.html", "x", "text/plain");
    ASSERT_TRUE(put);
    EXPECT_EQ(put->status, 404);
}

TEST(StationApi, UnknownPathsAndMethodsAnswerJson) {
    Station s(Backend::sqlite);
    auto none = s.get("/api/nothing");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 404);
    // Unknown API paths answer JSON too, with an empty "field".
    EXPECT_EQ(Json::parse(none->body)["field"], "");
    auto del = s.request("DELETE", "/api/records");
    ASSERT_TRUE(del);
    EXPECT_EQ(del->status, 405);
    // The collection allows GET, HEAD and POST; a single record allows only GET and HEAD, and a
    // deeper path is not found.
    EXPECT_EQ(del->header("Allow"), "GET, HEAD, POST");
    auto postDash = s.post("/api/dashboard", "{}");
    ASSERT_TRUE(postDash);
    EXPECT_EQ(postDash->status, 405);
    auto postOne = s.post("/api/records/rec-0000-0001", "{}");
    ASSERT_TRUE(postOne);
    EXPECT_EQ(postOne->status, 405);
    EXPECT_EQ(postOne->header("Allow"), "GET, HEAD");
    auto deeper = s.get("/api/records/rec-0000-0001/steps");
    ASSERT_TRUE(deeper);
    EXPECT_EQ(deeper->status, 404);
}

// Held connections are closed after the station's head limit (10 s); a refused HEAD has no
// body; 415 goes out with its reason phrase.
TEST(StationApi, HeldConnectionsAreClosedAndRefusalsAreWellFormed) {
    Station s(Backend::sqlite);
    e2e::expectHeldConnectionsClosed(s.port(), "/api/health", 20s);
    e2e::Client head(s.port());
    // A HEAD with two Host headers must be refused with 400.
    head.send("HEAD /api/health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n");
    // Read up to the close: whatever follows the head would show as a body.
    const auto refused = head.read(5s);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(refused->body, "") << refused->raw;
    const auto form = s.post("/api/records", "a=b", "application/x-www-form-urlencoded");
    ASSERT_TRUE(form);
    EXPECT_EQ(form->status, 415);
    EXPECT_TRUE(form->raw.starts_with("HTTP/1.1 415 Unsupported Media Type\r\n")) << form->raw;
}

// The local address a listening TCP socket of ours has, from /proc/net/tcp (hex, as the
// kernel writes it), or "" when none listens on the port.
std::string listeningAddress(int port) {
    char portHex[8];
    // The port as four uppercase hex digits, as the kernel writes it after the colon in
    // "ADDR:PORT": port 8080 is 1F90. The 8-byte buffer holds any port up to FFFF plus the NUL.
    std::snprintf(portHex, sizeof portHex, "%04X", port);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream in(e2e::readFile(table));
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string slot, local, remote, state;
            f >> slot >> local >> remote >> state;
            // State 0A is LISTEN in the kernel's table; the part before the colon is returned,
            // still in kernel hex.
            if (state == "0A" && local.size() > 5 && local.substr(local.size() - 4) == portHex) {
                return local.substr(0, local.find(':'));
            }
        }
    }
    return "";
}

TEST(StationSettings, ListensOnLoopbackUnlessToldOtherwise) {
    {
        // In its own scope, so this server stops before the second one starts.
        Station s(Backend::sqlite);
        EXPECT_EQ(listeningAddress(s.port()), "0100007F");  // 127.0.0.1
    }
    Station::Options o;
    o.env["KELPO_STATION_BIND"] = "0.0.0.0";
    o.env["KELPO_STATION_INSECURE_HTTP"] = "1";
    Station any(o);
    EXPECT_EQ(listeningAddress(any.port()), "00000000");
}

// Each case starts with waitReady false, so the constructor only launches the process; the test
// expects exit status 1 and a stderr naming the variable or path.
TEST(StationSettings, BadSettingsStopTheServerNamingThem) {
    e2e::TempDir dir;
    dir.write("a-file", "x");
    const struct {
        std::map<std::string, std::string> env;
        std::string named;
    } cases[] = {
        {{{"KELPO_STATION_PORT", "0"}}, "KELPO_STATION_PORT"},
        {{{"KELPO_STATION_PORT", "http"}}, "KELPO_STATION_PORT"},
        {{{"KELPO_STATION_PORT", "70000"}}, "KELPO_STATION_PORT"},
        {{{"KELPO_STATION_BIND", "localhost"}}, "KELPO_STATION_BIND"},
        {{{"KELPO_STATION_DATA", dir.path() + "/a-file"}}, dir.path() + "/a-file"},
        {{{"KELPO_STATION_DATABASE", "host=/nowhere"}, {"KELPO_STATION_DATABASE_FILE", dir.path() + "/a-file"}},
         "not more"},
        {{{"KELPO_STATION_DATABASE_FILE", dir.path() + "/missing"}}, dir.path() + "/missing"},
        {{{"KELPO_STATION_HOSTS", "station-7.line.example, bad name"}}, "KELPO_STATION_HOSTS"},
    };
    for (const auto& c : cases) {
        Station::Options o;
        o.env = c.env;
        o.waitReady = false;
        Station s(o);
        EXPECT_EQ(exitStatus(s.process()), 1) << c.named;
        const std::string err = stderrOf(s.process());
        EXPECT_NE(err.find("refusing to start"), std::string::npos) << err;
        EXPECT_NE(err.find(c.named), std::string::npos) << err;
    }
}

TEST(StationData, RecordsSurviveARestartInWalMode) {
    e2e::TempDir dir;
    Station::Options o;
    // A two-level path that does not exist yet: the station must create it.
    o.dataDir = dir.path() + "/deep/data";
    {
        Station s(o);
        auto a = s.postRecord(record("rec-keep-0001", "100200330", "FAIL", "2026-12-17T08:00:00Z"));
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 201);
    }
    ASSERT_TRUE(fs::exists(o.dataDir + "/records.db"));
    {
        Station s(o);
        EXPECT_EQ(s.getJson("/api/records/rec-keep-0001")["verdict"], "FAIL");
        auto a = s.postRecord(record("rec-keep-0002", "100200330", "PASS", "2026-12-17T09:00:00Z"));
        ASSERT_TRUE(a);
        // Attempt 2 shows that the first start-up's record for the same serial was still counted
        // after the restart.
        EXPECT_EQ(Json::parse(a->body)["attempt"], 2);
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((o.dataDir + "/records.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // The first column of the first row as text; an empty string when the query fails or returns
    // no row.
    const auto scalar = [&](const char* q) {
        sqlite3_stmt* st = nullptr;
        std::string out;
        if (sqlite3_prepare_v2(db, q, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
            out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        }
        sqlite3_finalize(st);
        return out;
    };
    EXPECT_EQ(scalar("PRAGMA journal_mode"), "wal");
    // Each migration applied once, over two start-ups.
    EXPECT_EQ(scalar("SELECT group_concat(version) FROM (SELECT version FROM schema_migrations ORDER BY version)"),
              allVersions());
    // The store refuses changes to what was stored.
    EXPECT_NE(sqlite3_exec(db, "UPDATE records SET verdict = 'PASS'", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_NE(sqlite3_exec(db, "DELETE FROM records", nullptr, nullptr, nullptr), SQLITE_OK);
    // Both records are still there after the refused DELETE.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM records"), "2");
    sqlite3_close(db);
}

constexpr const char* kSecret = "Sup3rSecretPw";

TEST(StationSecrets, ADatabaseFileOthersCanReadIsRefused) {
    e2e::TempDir dir;
    // Mode 0644 lets others read the file; the error must name the variable and the mode, but
    // never the password.
    const std::string file = dir.write("db.conf", std::string("host=/nowhere password=") + kSecret + "\n", 0644);
    Station::Options o;
    o.env["KELPO_STATION_DATABASE_FILE"] = file;
    o.waitReady = false;
    Station s(o);
    EXPECT_EQ(exitStatus(s.process()), 1);
    const std::string err = stderrOf(s.process());
    EXPECT_NE(err.find("KELPO_STATION_DATABASE_FILE"), std::string::npos) << err;
    EXPECT_NE(err.find("0644"), std::string::npos) << err;
    EXPECT_EQ(err.find(kSecret), std::string::npos) << err;
}

TEST(StationSecrets, TheConnectionTextIsNeverShown) {
    // One unreachable server, one unparsable keyword list and one malformed URI, each carrying the
    // password.
    const std::string texts[] = {
        // no such server
        std::string("host=/nonexistent-kelpo port=5999 user=u dbname=x password=") + kSecret,
        // cannot be parsed: libpq's own message would quote it
        std::string("host=/nonexistent-kelpo password=") + kSecret + " bogus",
        std::string("postgresql://u:") + kSecret + "@[::1:5999/x",
    };
    for (const auto& text : texts) {
        Station::Options o;
        o.env["KELPO_STATION_DATABASE"] = text;
        o.waitReady = false;
        Station s(o);
        EXPECT_EQ(exitStatus(s.process()), 1) << text;
        // Both streams are searched, so the text may not appear on either.
        const std::string err = stderrOf(s.process()) + s.process().out();
        EXPECT_NE(err.find("refusing to start"), std::string::npos) << err;
        EXPECT_EQ(err.find(kSecret), std::string::npos) << err;
        // This fragment would only appear if the connection text itself were echoed.
        EXPECT_EQ(err.find("nonexistent-kelpo port"), std::string::npos) << err;
    }
}

TEST(StationPostgres, TakesTheConnectionTextFromAnOwnerOnlyFile) {
    KELPO_REQUIRE_POSTGRES();
    e2e::TempDir dir;
    // The file holds a fresh database's connection text, with an owner-only mode.
    const std::string file = dir.write("db.conf", PostgresServer::shared()->createDatabase() + "\n", 0600);
    Station::Options o;
    o.env["KELPO_STATION_DATABASE_FILE"] = file;
    o.loginRole = "";  // the user command is not given that file
    Station s(o);
    // The options keep the SQLite backend, so KELPO_STATION_DATA is set as well; the test expects
    // the database named by the file to be used.
    EXPECT_EQ(s.getJson("/api/health")["backend"], "postgresql");
}

TEST(StationPostgres, ServesOnWhenPostgresRestarts) {
    KELPO_REQUIRE_POSTGRES();
    Station s(Backend::postgresql);
    // Several connections in the pool, all idle when the server goes away.
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        // Four concurrent GETs make the server open several pooled connections.
        readers.emplace_back([&] { s.get("/api/dashboard"); });
    }
    for (auto& t : readers) t.join();
    auto first = s.postRecord(record("rec-restart-01", "100200340", "FAIL", "2026-12-17T08:00:00Z"));
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 201);
    ASSERT_TRUE(PostgresServer::shared()->restart());
    // The connections the restart ended are dropped when next lent, not used.
    for (int i = 0; i < 4; ++i) {
        // Four sequential reads, so several pooled connections are lent after the restart.
        const Json h = s.getJson("/api/records?serial=100200340");
        EXPECT_EQ(h["total"], 1) << i;
    }
    auto second = s.postRecord(record("rec-restart-02", "100200340", "PASS", "2026-12-17T09:00:00Z"));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 201) << second->body;
    // Attempt 2 shows that the record written before the restart is still counted.
    EXPECT_EQ(Json::parse(second->body)["attempt"], 2);
}

TEST(StationPostgres, TwoServersWritingOneDatabaseKeepAttemptsConsecutive) {
    KELPO_REQUIRE_POSTGRES();
    const std::string db = PostgresServer::shared()->createDatabase();
    Station::Options o;
    o.backend = Backend::postgresql;
    o.conninfo = db;
    // Both start at once on a fresh database: the migrations run once.
    o.waitReady = false;
    // Both processes are launched before either is polled, so their start-ups and migrations
    // overlap.
    Station a(o);
    Station b(o);
    for (Station* s : {&a, &b}) {
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto r = s->get("/api/health"); r && r->status == 200) break;
            ASSERT_TRUE(s->process().running()) << s->process().err();
            std::this_thread::sleep_for(20ms);
        }
        // The second login's user add fails because the database is shared, and logInAs ignores
        // that.
        s->logInAs("supervisor");
    }
    constexpr int kThreads = 4;  // per server
    constexpr int kEach = 10;
    const std::string serials[] = {"200300401", "200300402", "200300403"};
    std::atomic<int> created{0}, repeated{0}, failed{0};
    std::vector<std::thread> threads;
    // Eight threads: even ones post to a and retry on b, odd ones the reverse, ten records each.
    // The serial rotates as (t + i) % 3, so every serial gets concurrent writes through both
    // servers.
    for (int t = 0; t < 2 * kThreads; ++t) {
        threads.emplace_back([&, t] {
            Station& mine = t % 2 == 0 ? a : b;
            Station& other = t % 2 == 0 ? b : a;
            for (int i = 0; i < kEach; ++i) {
                const std::string id = "rec-two-" + std::to_string(t) + "-" + std::to_string(i);
                const Json r = record(id, serials[(t + i) % 3], "PASS", "2026-12-17T08:00:00Z");
                auto first = mine.postRecord(r);
                // The page's retry, reaching the other server.
                auto again = other.postRecord(r);
                if (first && first->status == 201)
                    ++created;
                else
                    ++failed;
                // The retry of the same id must answer 200 with the first answer's attempt, not a
                // new record.
                if (again && again->status == 200 && first &&
                    Json::parse(again->body)["attempt"] == Json::parse(first->body)["attempt"]) {
                    ++repeated;
                } else {
                    ++failed;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    // created and repeated must each reach 2 × 4 × 10 = 80, and failed counts any miss in either.
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(created.load(), 2 * kThreads * kEach);
    EXPECT_EQ(repeated.load(), 2 * kThreads * kEach);
    int total = 0;
    for (const auto& serial : serials) {
        std::vector<int> attempts;
        const Json history = a.getJson("/api/records?limit=1000&serial=" + serial);
        for (const auto& r : history["records"]) {
            attempts.push_back(r["attempt"].get<int>());
        }
        std::sort(attempts.begin(), attempts.end());
        // Sorted attempts per serial must run 1, 2, …, n with no gap or duplicate.
        for (std::size_t i = 0; i < attempts.size(); ++i) {
            EXPECT_EQ(attempts[i], static_cast<int>(i) + 1) << serial;
        }
        total += static_cast<int>(attempts.size());
    }
    EXPECT_EQ(total, 2 * kThreads * kEach);
    // A direct connection checks that the concurrent start-ups applied each migration once and
    // that stored records reject UPDATE.
    PGconn* c = PQconnectdb(db.c_str());
    ASSERT_EQ(PQstatus(c), CONNECTION_OK);
    PGresult* r = PQexec(c, "SELECT string_agg(version::text, ',' ORDER BY version) FROM schema_migrations");
    ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK);
    EXPECT_EQ(std::string(PQgetvalue(r, 0, 0)), allVersions());
    PQclear(r);
    r = PQexec(c, "UPDATE records SET verdict = 'FAIL'");
    EXPECT_EQ(PQresultStatus(r), PGRES_FATAL_ERROR) << "records are append-only";
    PQclear(r);
    PQfinish(c);
}

}  // namespace
}  // namespace kelpo::station::test
