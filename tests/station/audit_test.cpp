// The audit trail on the real kelpo-station, both backends: a scripted shift (users added and
// disabled at the command line, logins failed and made, a limit-set version, a record and the
// override of its finalize) read back whole, by filter and as CSV; only roles that may read
// it do; the database keeps it append-only.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include "station/postgres_server.hpp"
#include "station/station_harness.hpp"
#include "station/storage/postgres.hpp"
#include "station/storage/sqlite.hpp"
#include "station/supervisor.hpp"

namespace kelpo::station::test {
namespace {

constexpr const char* kPassphrase = "line 7 supervisor";

// One request on its own connection. A login is an Argon2id verification, which on a busy
// machine may take seconds.
std::optional<e2e::Response> request(int port, const std::string& bytes) {
    e2e::Client c(port);
    if (c.fd() < 0) return std::nullopt;
    c.send(bytes);
    return c.read(std::chrono::seconds(30));
}

class AuditTrail : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        if (GetParam() == Backend::postgresql) {
            KELPO_REQUIRE_POSTGRES();
        }
        auto hash = hashPassphrase(kPassphrase);
        ASSERT_TRUE(hash);
        Station::Options o;
        o.backend = GetParam();
        o.env["KELPO_STATION_SUPERVISOR_HASH"] = hash.value();
        o.unset.push_back("KELPO_STATION_SUPERVISOR_HASH_FILE");
        o.loginRole = "";  // the trail holds only what the tests do
        station_ = std::make_unique<Station>(o);
    }

    // One request with the given cookie; the answer (fails the test without one).
    e2e::Response send(const std::string& method, const std::string& target, const std::string& body = "",
                       const std::string& cookie = "") {
        std::string head = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (method == "POST") {
            head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        }
        if (!cookie.empty()) head += "Cookie: " + cookie + "\r\n";
        auto r = request(station_->port(), head + "\r\n" + body);
        EXPECT_TRUE(r) << method << " " << target;
        return r ? *r : e2e::Response{};
    }
    // Logs in; the cookie to send ("kelpo_session=...").
    std::string login(const std::string& name, const std::string& pin) {
        const auto r = send("POST", "/api/login", Json{{"name", name}, {"pin", pin}}.dump());
        EXPECT_EQ(r.status, 200) << r.body;
        const std::string c = r.header("Set-Cookie");
        lastCsrf_ = Json::parse(r.body, nullptr, false).value("csrf", "");
        return c.substr(0, c.find(';'));
    }
    // A record posted in the session of cookie, with the CSRF token of the last login.
    int postRecord(const Json& r, const std::string& cookie) {
        const std::string body = r.dump();
        auto a = request(station_->port(),
                         "POST /api/records HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                         "application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nCookie: " + cookie + "\r\nX-CSRF-Token: " + lastCsrf_ +
                             "\r\n\r\n" + body);
        return a ? a->status : 0;
    }

    std::string lastCsrf_;

    std::unique_ptr<Station> station_;
};

TEST_P(AuditTrail, AShiftLeavesEveryActionInOrderAndOnlyReadersReadIt) {
    Station& s = *station_;
    s.addUser("eva", "engineer", "2468");
    s.addUser("otto", "operator", "1357");
    EXPECT_EQ(send("POST", "/api/login", R"({"name":"otto","pin":"0000"})").status, 401);
    const std::string otto = login("otto", "1357");
    ASSERT_EQ(postRecord(record("rec-audit-0001", "300400500", "FAIL", "2026-12-17T08:00:00Z"), otto), 201);
    ASSERT_EQ(send("POST", "/api/limit-sets",
                   Json{{"name", "KTV6"},
                        {"limits", {{"wifi", {{"kind", "range"}, {"low", -70}, {"high", -10}, {"unit", "dBm"}}}}},
                        {"passphrase", kPassphrase}}
                       .dump())
                  .status,
              201);
    ASSERT_EQ(
        send(
            "POST", "/api/finalize-overrides",
            Json{{"record_id", "rec-audit-0001"}, {"reason", "=cmd|' /C calc'!A0"}, {"passphrase", kPassphrase}}.dump())
            .status,
        201);
    EXPECT_EQ(send("POST", "/api/logout", "", otto).status, 200);
    const auto off = runStation(s.databaseEnv(), {"user", "disable", "otto"});
    ASSERT_EQ(off.status, 0) << off.err;

    // Who may read it: nobody without a session, not an operator, an engineer.
    EXPECT_EQ(send("GET", "/api/audit").status, 401);
    s.addUser("olga", "operator", "9753");
    EXPECT_EQ(send("GET", "/api/audit", "", login("olga", "9753")).status, 403);
    const std::string eva = login("eva", "2468");
    const auto all = send("GET", "/api/audit", "", eva);
    ASSERT_EQ(all.status, 200) << all.body;
    const Json entries = Json::parse(all.body)["entries"];
    std::vector<std::pair<std::string, std::string>> seen;  // action, subject
    for (const Json& e : entries) seen.emplace_back(e["action"], e["subject"]);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"user-added", "eva"},
        {"user-added", "otto"},
        {"login-failed", "otto"},
        {"login", "otto"},
        {"limit-set-version", "KTV6"},
        {"finalize-override", "rec-audit-0001"},
        {"logout", "otto"},
        {"user-disabled", "otto"},
        {"user-added", "olga"},
        {"login", "olga"},
        {"login", "eva"},
    };
    EXPECT_EQ(seen, expected) << all.body;
    ASSERT_EQ(entries.size(), expected.size());
    EXPECT_EQ(entries[0]["detail"], (Json{{"role", "engineer"}}));
    EXPECT_EQ(entries[0]["address"], "") << "the command line has no client address";
    EXPECT_EQ(entries[0]["actor"].get<std::string>().rfind("command line (", 0), 0U) << entries[0];
    EXPECT_EQ(entries[2]["actor"], "otto") << "the name tried";
    EXPECT_EQ(entries[2]["address"], "127.0.0.1");
    EXPECT_EQ(entries[4]["detail"], (Json{{"version", 1}}));
    EXPECT_EQ(entries[4]["actor"], "supervisor passphrase");
    EXPECT_EQ(entries[5]["detail"], (Json{{"reason", "=cmd|' /C calc'!A0"}}));

    const Json failed = Json::parse(send("GET", "/api/audit?action=login-failed", "", eva).body);
    EXPECT_EQ(failed["total"], 1);
    EXPECT_EQ(Json::parse(send("GET", "/api/audit?actor=otto", "", eva).body)["total"], 3) << "failed, in, out";
    EXPECT_EQ(Json::parse(send("GET", "/api/audit?subject=otto&limit=2&offset=1", "", eva).body)["entries"].size(), 2U);
    EXPECT_EQ(send("GET", "/api/audit?from=yesterday", "", eva).status, 400);

    const auto csv = send("GET", "/api/audit?format=csv&action=finalize-override", "", eva);
    ASSERT_EQ(csv.status, 200);
    EXPECT_EQ(csv.header("Content-Type"), "text/csv; charset=utf-8");
    const auto rows = parseCsv(csv.body);
    ASSERT_EQ(rows.size(), 2U) << csv.body;
    EXPECT_EQ(rows[0], (std::vector<std::string>{"seq", "at", "actor", "action", "subject", "detail", "address"}));
    EXPECT_EQ(rows[1][4], "rec-audit-0001");
    EXPECT_EQ(rows[1][5], R"({"reason":"=cmd|' /C calc'!A0"})");
    const auto json = send("GET", "/api/audit?format=json", "", eva);
    ASSERT_EQ(json.status, 200);
    EXPECT_NE(json.header("Content-Disposition").find("station-audit.json"), std::string::npos);
    EXPECT_EQ(Json::parse(json.body)["entries"], entries);
    // JUnit: a test case per entry, the failed login a failure.
    const auto junit = send("GET", "/api/audit?format=junit", "", eva);
    ASSERT_EQ(junit.status, 200);
    EXPECT_EQ(junit.header("Content-Type"), "application/xml; charset=utf-8");
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(junit.body.c_str())) << junit.body;
    const auto suite = doc.child("testsuites").child("testsuite");
    EXPECT_EQ(suite.attribute("tests").as_int(), static_cast<int>(entries.size()));
    EXPECT_EQ(suite.attribute("failures").as_int(), 1);
    const auto refused = suite.find_child_by_attribute("testcase", "classname", "audit.login-failed");
    ASSERT_TRUE(refused) << junit.body;
    EXPECT_STREQ(refused.child("failure").attribute("message").value(), "login failed for otto from 127.0.0.1");
}

// A login stands in for the supervisor passphrase where its role allows the change, and the
// trail then names the user; without the session's CSRF token, or in the wrong role, nothing
// is stored.
TEST_P(AuditTrail, AGuardedChangeByALoginNamesTheUser) {
    Station& s = *station_;
    s.addUser("sven", "supervisor", "1122");
    s.addUser("eva", "engineer", "2468");
    const auto in = send("POST", "/api/login", R"({"name":"sven","pin":"1122"})");
    ASSERT_EQ(in.status, 200);
    const std::string sven = in.header("Set-Cookie").substr(0, in.header("Set-Cookie").find(';'));
    const std::string csrf = Json::parse(in.body)["csrf"];
    lastCsrf_ = csrf;
    ASSERT_EQ(postRecord(record("rec-audit-0002", "300400501", "FAIL", "2026-12-17T08:00:00Z"), sven), 201);
    const std::string override = Json{{"record_id", "rec-audit-0002"}, {"reason", "cable swapped"}}.dump();
    const auto post = [&](const std::string& target, const std::string& body, const std::string& cookie,
                          const std::string& token) {
        std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
        head += "Content-Length: " + std::to_string(body.size()) + "\r\nCookie: " + cookie + "\r\n";
        if (!token.empty()) head += "X-CSRF-Token: " + token + "\r\n";
        auto r = request(s.port(), head + "\r\n" + body);
        return r ? r->status : 0;
    };
    EXPECT_EQ(post("/api/finalize-overrides", override, sven, ""), 403) << "no CSRF token";
    EXPECT_EQ(post("/api/finalize-overrides", override, sven, csrf + "x"), 403) << "another token";
    EXPECT_EQ(post("/api/finalize-overrides", override, sven, csrf), 201);
    const std::string limits =
        Json{{"name", "KTV7"}, {"limits", {{"wifi", {{"kind", "range"}, {"low", -70}, {"high", -10}}}}}}.dump();
    EXPECT_EQ(post("/api/limit-sets", limits, sven, csrf), 403) << "a supervisor does not edit limits";
    const auto evaIn = send("POST", "/api/login", R"({"name":"eva","pin":"2468"})");
    const std::string eva = evaIn.header("Set-Cookie").substr(0, evaIn.header("Set-Cookie").find(';'));
    const std::string evaCsrf = Json::parse(evaIn.body)["csrf"];
    EXPECT_EQ(post("/api/finalize-overrides", override, eva, evaCsrf), 403) << "an engineer does not override";
    EXPECT_EQ(post("/api/limit-sets", limits, eva, evaCsrf), 201);

    EXPECT_EQ(
        Json::parse(send("GET", "/api/finalize-overrides?record_id=rec-audit-0002", "", eva).body)["overrides"].size(),
        1U)
        << "the refused ones stored nothing";
    const Json trail = Json::parse(send("GET", "/api/audit?subject=rec-audit-0002", "", eva).body)["entries"];
    ASSERT_EQ(trail.size(), 1U);
    EXPECT_EQ(trail[0]["actor"], "sven");
    const Json versions = Json::parse(send("GET", "/api/audit?action=limit-set-version", "", eva).body)["entries"];
    ASSERT_EQ(versions.size(), 1U);
    EXPECT_EQ(versions[0]["actor"], "eva");
    EXPECT_EQ(versions[0]["subject"], "KTV7");
}

TEST_P(AuditTrail, TheDatabaseRefusesToChangeOrRemoveEntries) {
    Station& s = *station_;
    s.addUser("eva", "engineer", "2468");
    auto c = s.conninfo().empty() ? sql::openSqlite(s.dataDir() + "/records.db") : sql::openPostgres(s.conninfo());
    ASSERT_TRUE(c) << c.error().message;
    for (const char* change : {"UPDATE audit SET actor = 'nobody'", "DELETE FROM audit"}) {
        const auto r = c.value()->query(change, {});
        ASSERT_FALSE(r) << change;
        EXPECT_NE(r.error().message.find("append-only"), std::string::npos) << r.error().message;
    }
    auto n = c.value()->query("SELECT COUNT(*) FROM audit WHERE actor <> 'nobody'", {});
    ASSERT_TRUE(n);
    EXPECT_EQ(n->front().integer(0), 1);
}

std::string paramName(const ::testing::TestParamInfo<Backend>& p) { return backendName(p.param); }
INSTANTIATE_TEST_SUITE_P(Backends, AuditTrail, ::testing::Values(Backend::sqlite, Backend::postgresql), paramName);

}  // namespace
}  // namespace kelpo::station::test
