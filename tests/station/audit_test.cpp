// The audit trail on the real kelpo-station, both backends: a scripted shift (users added and
// disabled at the command line, logins failed and made, a limit-set version, records, the
// override of a finalize, the finalize results and a set-aside the page reports, a change of
// slots) read back whole, by filter and in the three formats, and the records' exports
// carrying what was done with each unit; only roles that may read it do; the database keeps
// it append-only.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <algorithm>
#include <set>

#include "station/postgres_server.hpp"
#include "station/station_harness.hpp"
#include "station/storage/postgres.hpp"
#include "station/storage/sqlite.hpp"
#include "station/supervisor.hpp"

namespace kelpo::station::test {
namespace {

// The supervisor passphrase serves twice. SetUp hashes it into the station's environment, and
// guarded changes send it in their body. An entry made through it gets the actor "supervisor
// passphrase" and no named supervisor.
constexpr const char* kPassphrase = "line 7 supervisor";

// One request on its own connection. A login is an Argon2id verification, which on a busy
// machine may take seconds.
std::optional<e2e::Response> request(int port, const std::string& bytes) {
    // A fresh client per call, so no session or keep-alive state carries between requests. A
    // failed connect yields nullopt rather than a response.
    e2e::Client c(port);
    if (c.fd() < 0) return std::nullopt;
    c.send(bytes);
    // Waits up to 30 seconds for the whole answer, long enough for a slow passphrase or PIN check.
    return c.read(std::chrono::seconds(30));
}

class AuditTrail : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        // Each test runs once per backend. The PostgreSQL run must pass KELPO_REQUIRE_POSTGRES
        // before the station starts.
        if (GetParam() == Backend::postgresql) {
            KELPO_REQUIRE_POSTGRES();
        }
        // The hash must be made before the station starts, because it reaches the station only
        // through the environment set in o.env.
        auto hash = hashPassphrase(kPassphrase);
        ASSERT_TRUE(hash);
        Station::Options o;
        o.backend = GetParam();
        // The hash goes in directly. The file variable is put on o.unset next to it, so the hash
        // configured here is the one the station is given.
        o.env["KELPO_STATION_SUPERVISOR_HASH"] = hash.value();
        o.unset.push_back("KELPO_STATION_SUPERVISOR_HASH_FILE");
        o.loginRole = "";  // the trail holds only what the tests do
        // Each test gets its own station. Users, records and trail entries never carry over from
        // one test or backend to the next.
        station_ = std::make_unique<Station>(o);
    }

    // One request with the given cookie; the answer (fails the test without one).
    e2e::Response send(const std::string& method, const std::string& target, const std::string& body = "",
                       const std::string& cookie = "") {
        // A raw HTTP/1.1 request. Only POST gets a JSON Content-Type and a Content-Length from the
        // body's byte size.
        std::string head = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (method == "POST") {
            head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        }
        // No X-CSRF-Token is ever added here. A POST sent this way with a cookie is refused with
        // 403, which one of the tests relies on.
        if (!cookie.empty()) head += "Cookie: " + cookie + "\r\n";
        auto r = request(station_->port(), head + "\r\n" + body);
        // A missing answer fails the test but returns an empty Response, so the caller's own
        // checks run on its default status instead of crashing.
        EXPECT_TRUE(r) << method << " " << target;
        return r ? *r : e2e::Response{};
    }
    // Logs in; the cookie to send ("kelpo_session=...").
    std::string login(const std::string& name, const std::string& pin) {
        // A successful login answers with a Set-Cookie header and a JSON body carrying the
        // session's CSRF token.
        const auto r = send("POST", "/api/login", Json{{"name", name}, {"pin", pin}}.dump());
        EXPECT_EQ(r.status, 200) << r.body;
        const std::string c = r.header("Set-Cookie");
        // Every login overwrites lastCsrf_, so postAs always uses the token of the most recent
        // login. The tests log in as a user right before posting as them.
        lastCsrf_ = Json::parse(r.body, nullptr, false).value("csrf", "");
        // Keeps only "name=value" by cutting at the first ';', which drops the cookie's
        // attributes. With no ';' the whole header is kept.
        return c.substr(0, c.find(';'));
    }
    // A POST in the session of cookie, with the CSRF token of the last login.
    e2e::Response postAs(const std::string& target, const Json& body, const std::string& cookie) {
        const std::string text = body.dump();
        // Always sends X-CSRF-Token, even when no login has set lastCsrf_ and it is empty.
        auto a = request(station_->port(), "POST " + target +
                                               " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                               "application/json\r\nContent-Length: " +
                                               std::to_string(text.size()) + "\r\nCookie: " + cookie +
                                               "\r\nX-CSRF-Token: " + lastCsrf_ + "\r\n\r\n" + text);
        EXPECT_TRUE(a) << target;
        return a ? *a : e2e::Response{};
    }
    // Only the status matters to callers; 201 means the record was stored.
    int postRecord(const Json& r, const std::string& cookie) { return postAs("/api/records", r, cookie).status; }

    // Token of the last login, read by postAs.
    std::string lastCsrf_;

    std::unique_ptr<Station> station_;
};

// A finalize's answer as the page reports it.
Json finalized(const std::string& id, const std::string& verdict, const std::string& note, Json status,
               const std::string& body) {
    // Every result built here belongs to the first record and its serial, so both finalize results
    // land on one record. A null http_status stands for a node that sent no answer.
    return Json{{"id", id},
                {"record_id", "rec-audit-0001"},
                {"serial", "300400500"},
                {"verdict", verdict},
                {"note", note},
                {"http_status", std::move(status)},
                {"body", body},
                {"done_at", "2026-12-17T08:05:00.000Z"}};
}

// Every kind of action of a shift, made through the real server and the command line, read
// back whole, by filter and in the three formats; the records' exports carry the overrides,
// finalize results and set-asides of their units.
TEST_P(AuditTrail, AShiftLeavesEveryActionInOrderAndOnlyReadersReadIt) {
    // The trail starts empty, so the first three entries are these command-line user additions, in
    // this order.
    Station& s = *station_;
    s.addUser("eva", "engineer", "2468");
    s.addUser("otto", "operator", "1357");
    s.addUser("tina", "technician", "8642");
    // A wrong PIN gives 401 and becomes entry 3, "login-failed", with the name tried as actor.
    EXPECT_EQ(send("POST", "/api/login", R"({"name":"otto","pin":"0000"})").status, 401);
    const std::string otto = login("otto", "1357");
    // Posting records leaves no trail entry of its own; the expected list has none.
    ASSERT_EQ(postRecord(record("rec-audit-0001", "300400500", "FAIL", "2026-12-17T08:00:00Z"), otto), 201);
    ASSERT_EQ(postRecord(record("rec-audit-0002", "300400501", "PASS", "2026-12-17T08:01:00Z"), otto), 201);
    // No cookie: the passphrase in the body authorizes it. The entry's actor is "supervisor
    // passphrase" and its detail is version 1, the first version of this name.
    ASSERT_EQ(send("POST", "/api/limit-sets",
                   Json{{"name", "KTV6"},
                        {"limits", {{"wifi", {{"kind", "range"}, {"low", -70}, {"high", -10}, {"unit", "dBm"}}}}},
                        {"passphrase", kPassphrase}}
                       .dump())
                  .status,
              201);
    // The reason is a spreadsheet formula. It must come back unchanged in JSON and the trail, and
    // only the CSV cells of the exports mark it as text.
    ASSERT_EQ(
        send(
            "POST", "/api/finalize-overrides",
            Json{{"record_id", "rec-audit-0001"}, {"reason", "=cmd|' /C calc'!A0"}, {"passphrase", kPassphrase}}.dump())
            .status,
        201);
    // The node answered the first finalize (its service went on), the second ended it; the
    // second sent again after a lost answer is stored once.
    const auto first = postAs(
        "/api/finalize-results",
        finalized("fin-audit-0001", "fail", "answered 200; the service should have ended", 200, R"({"status":"OK"})"),
        otto);
    ASSERT_EQ(first.status, 201) << first.body;
    // The same body, with the same id, is sent twice.
    const Json ended = finalized("fin-audit-0002", "pass", "connection closed without an answer", nullptr, "");
    ASSERT_EQ(postAs("/api/finalize-results", ended, otto).status, 201);
    const auto again = postAs("/api/finalize-results", ended, otto);
    // The repeat answers 200 with "stored": true instead of 201. The trail still shows two
    // finalize-result entries, one per id, not three.
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(
        Json::parse(again.body, nullptr, false),
        (Json{{"id", "fin-audit-0002"}, {"record_id", "rec-audit-0001"}, {"serial", "300400500"}, {"stored", true}}));
    const Json aside{{"id", "aside-audit-0001"},      {"record_id", "rec-audit-0002"},
                     {"serial", "300400501"},         {"reason", "  @SUM(1+1) scratched housing \n"},
                     {"station", "line-2 station 4"}, {"slot", "Slot 2"}};
    // The refused set-aside leaves no entry; the expected list has no set-aside before the
    // technician's.
    EXPECT_EQ(postAs("/api/set-asides", aside, otto).status, 403) << "an operator does not set units aside";
    EXPECT_EQ(send("POST", "/api/logout", "", otto).status, 200);
    // Disabling through the command line against the same database. Its entry follows the logout,
    // with a "command line (" actor.
    const auto off = runStation(s.databaseEnv(), {"user", "disable", "otto"});
    ASSERT_EQ(off.status, 0) << off.err;
    const std::string tina = login("tina", "8642");
    // The set-aside body carries a "user" field. Naming someone else is refused with 403 and
    // "field":"user", while naming the logged-in user is accepted.
    Json theirs = aside;
    theirs["user"] = "otto";
    const auto notTheirs = postAs("/api/set-asides", theirs, tina);
    EXPECT_EQ(notTheirs.status, 403) << "done by otto, so it is not tina's to send: " << notTheirs.body;
    EXPECT_NE(notTheirs.body.find("\"field\":\"user\""), std::string::npos) << notTheirs.body;
    theirs["user"] = "tina";
    ASSERT_EQ(postAs("/api/set-asides", theirs, tina).status, 201);

    // Who may read it: nobody without a session, not an operator, an engineer.
    EXPECT_EQ(send("GET", "/api/audit").status, 401);
    // The operator's addition and login are actions too, so they appear as entries 13 and 14.
    s.addUser("olga", "operator", "9753");
    EXPECT_EQ(send("GET", "/api/audit", "", login("olga", "9753")).status, 403);
    // Logging in as the engineer also replaces lastCsrf_, which the slots POST right after needs.
    const std::string eva = login("eva", "2468");
    const Json slots{
        {"station", "line-2 station 4"},
        {"slots", Json::array({Json{{"name", "Slot 1"}, {"address", "127.0.0.1:3101"}, {"fixture", ""}}})}};
    ASSERT_EQ(postAs("/api/slots", slots, eva).status, 200);
    const auto all = send("GET", "/api/audit", "", eva);
    ASSERT_EQ(all.status, 200) << all.body;
    const Json entries = Json::parse(all.body)["entries"];
    // Reduced to (action, subject) pairs so the whole sequence is compared at once, in the order
    // the trail returns.
    std::vector<std::pair<std::string, std::string>> seen;  // action, subject
    for (const Json& e : entries) seen.emplace_back(e["action"], e["subject"]);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"user-added", "eva"},
        {"user-added", "otto"},
        {"user-added", "tina"},
        {"login-failed", "otto"},
        {"login", "otto"},
        {"limit-set-version", "KTV6"},
        {"finalize-override", "rec-audit-0001"},
        {"finalize-result", "rec-audit-0001"},
        {"finalize-result", "rec-audit-0001"},
        {"logout", "otto"},
        {"user-disabled", "otto"},
        {"login", "tina"},
        {"set-aside", "rec-audit-0002"},
        {"user-added", "olga"},
        {"login", "olga"},
        {"login", "eva"},
        {"slots", "line-2 station 4"},
    };
    EXPECT_EQ(seen, expected) << all.body;
    // Fatal, so the fixed indices below, up to 16, are within range.
    ASSERT_EQ(entries.size(), expected.size());
    EXPECT_EQ(entries[0]["detail"], (Json{{"role", "engineer"}}));
    EXPECT_EQ(entries[0]["address"], "") << "the command line has no client address";
    // rfind(prefix, 0) equals 0 only when the actor begins with "command line (". The rest of the
    // actor text is left unchecked.
    EXPECT_EQ(entries[0]["actor"].get<std::string>().rfind("command line (", 0), 0U) << entries[0];
    EXPECT_EQ(entries[3]["actor"], "otto") << "the name tried";
    EXPECT_EQ(entries[3]["address"], "127.0.0.1");
    // Entry 5 is the limit-set version.
    EXPECT_EQ(entries[5]["detail"], (Json{{"version", 1}}));
    EXPECT_EQ(entries[5]["actor"], "supervisor passphrase");
    // Entry 6, the override, keeps the reason exactly as sent.
    EXPECT_EQ(entries[6]["detail"], (Json{{"reason", "=cmd|' /C calc'!A0"}}));
    EXPECT_EQ(entries[7]["actor"], "otto");
    // Entry 7 is the first finalize result. Its detail holds everything the page reported except
    // the id and record_id, which is the subject.
    EXPECT_EQ(entries[7]["detail"], (Json{{"serial", "300400500"},
                                          {"verdict", "fail"},
                                          {"note", "answered 200; the service should have ended"},
                                          {"http_status", 200},
                                          {"body", R"({"status":"OK"})"},
                                          {"done_at", "2026-12-17T08:05:00.000Z"}}));
    EXPECT_EQ(entries[12]["actor"], "tina");
    // Entry 12, the set-aside: the reason is trimmed of surrounding spaces and the line end, and
    // done_at is null because the report gave none.
    EXPECT_EQ(entries[12]["detail"], (Json{{"serial", "300400501"},
                                           {"reason", "@SUM(1+1) scratched housing"},
                                           {"station", "line-2 station 4"},
                                           {"slot", "Slot 2"},
                                           {"done_at", nullptr}}));
    EXPECT_EQ(entries[16]["actor"], "eva");

    // Filters return a "total" count beside the entries.
    const Json failed = Json::parse(send("GET", "/api/audit?action=login-failed", "", eva).body);
    EXPECT_EQ(failed["total"], 1);
    // The operator is actor of five entries: the failed login, the login, two finalize results and
    // the logout. The disable is by the command line and the set-aside by the technician.
    EXPECT_EQ(Json::parse(send("GET", "/api/audit?actor=otto", "", eva).body)["total"], 5)
        << "failed, in, two finalizes, out";
    // Five entries have the operator as subject: added, failed, login, logout, disabled. Offset 1
    // with limit 2 must return exactly 2.
    EXPECT_EQ(Json::parse(send("GET", "/api/audit?subject=otto&limit=2&offset=1", "", eva).body)["entries"].size(), 2U);
    // A time filter that is not a timestamp is refused with 400.
    EXPECT_EQ(send("GET", "/api/audit?from=yesterday", "", eva).status, 400);

    // CSV: every kind of action, the columns as the header says.
    const auto csv = send("GET", "/api/audit?format=csv", "", eva);
    ASSERT_EQ(csv.status, 200);
    EXPECT_EQ(csv.header("Content-Type"), "text/csv; charset=utf-8");
    const auto rows = parseCsv(csv.body);
    // One row per entry plus the header row.
    ASSERT_EQ(rows.size(), expected.size() + 1) << csv.body;
    EXPECT_EQ(rows[0], (std::vector<std::string>{"seq", "at", "actor", "action", "subject", "detail", "address"}));
    std::set<std::string> kinds;
    // Column 3 is "action" by the header, so every kind of action made in the shift shows up.
    for (std::size_t i = 1; i < rows.size(); ++i) kinds.insert(rows[i][3]);
    EXPECT_EQ(kinds, (std::set<std::string>{"user-added", "user-disabled", "login", "login-failed", "logout",
                                            "limit-set-version", "finalize-override", "finalize-result", "set-aside",
                                            "slots"}));
    // Row 7 is entry 6, one down from the JSON index because of the header.
    EXPECT_EQ(rows[7][4], "rec-audit-0001");
    // In the trail's CSV the formula sits inside the JSON detail, so the cell starts with '{' and
    // stays unprefixed, unlike the record exports below.
    EXPECT_EQ(rows[7][5], R"({"reason":"=cmd|' /C calc'!A0"})");
    // Row 13 is entry 12, the set-aside.
    EXPECT_EQ(rows[13][2], "tina");
    const auto json = send("GET", "/api/audit?format=json", "", eva);
    ASSERT_EQ(json.status, 200);
    EXPECT_NE(json.header("Content-Disposition").find("station-audit.json"), std::string::npos);
    // The downloadable JSON carries exactly the entries of the plain read.
    EXPECT_EQ(Json::parse(json.body)["entries"], entries);
    // JUnit: a test case per entry; the failed login and the finalize the node answered are
    // failures.
    const auto junit = send("GET", "/api/audit?format=junit", "", eva);
    ASSERT_EQ(junit.status, 200);
    EXPECT_EQ(junit.header("Content-Type"), "application/xml; charset=utf-8");
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(junit.body.c_str())) << junit.body;
    const auto suite = doc.child("testsuites").child("testsuite");
    EXPECT_EQ(suite.attribute("tests").as_int(), static_cast<int>(entries.size()));
    // Two failures: the failed login and the finalize whose verdict is "fail". The other 15
    // entries pass.
    EXPECT_EQ(suite.attribute("failures").as_int(), 2);
    std::vector<std::string> messages;
    for (const auto tc : suite.children("testcase")) {
        // Only a failing test case has a failure child, so messages lists just those, in trail
        // order.
        if (const auto f = tc.child("failure")) messages.emplace_back(f.attribute("message").value());
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"login failed for otto from 127.0.0.1",
                                                  "finalize fail for rec-audit-0001: answered 200; the service "
                                                  "should have ended"}));

    // The records' exports carry who overrode, what each finalize met and the set-aside.
    const auto recJson = send("GET", "/api/export?format=json&from=2026-12-17T00:00:00Z", "", eva);
    ASSERT_EQ(recJson.status, 200) << recJson.body;
    const Json recs = Json::parse(recJson.body);
    ASSERT_EQ(recs.size(), 2U);
    // Newest first: the second record, posted a minute later, is recs[0].
    const Json& failedUnit = recs[1];  // newest first
    ASSERT_EQ(failedUnit["id"], "rec-audit-0001");
    ASSERT_EQ(failedUnit["overrides"].size(), 1U);
    EXPECT_EQ(failedUnit["overrides"][0]["reason"], "=cmd|' /C calc'!A0");
    // Because the override came through the passphrase, no user is recorded as supervisor.
    EXPECT_EQ(failedUnit["overrides"][0]["supervisor"], nullptr) << "the shared passphrase names no one";
    ASSERT_EQ(failedUnit["finalize_results"].size(), 2U) << failedUnit.dump();
    // Results are listed in the order they were stored; [1] is the repeated "ended" report, kept
    // once.
    const Json& endedResult = failedUnit["finalize_results"][1];
    EXPECT_EQ(endedResult["id"], "fin-audit-0002");
    EXPECT_EQ(endedResult["by"], "otto");
    EXPECT_EQ(endedResult["verdict"], "pass");
    EXPECT_EQ(endedResult["http_status"], nullptr);
    EXPECT_EQ(endedResult["done_at"], "2026-12-17T08:05:00.000Z");
    EXPECT_EQ(failedUnit["finalize_results"][0]["body"], R"({"status":"OK"})");
    // The set-aside belongs to the other record, so this one has an empty array rather than no
    // key.
    EXPECT_EQ(failedUnit["set_asides"], Json::array());
    ASSERT_EQ(recs[0]["set_asides"].size(), 1U);
    EXPECT_EQ(recs[0]["set_asides"][0]["by"], "tina");
    EXPECT_EQ(recs[0]["set_asides"][0]["slot"], "Slot 2");
    EXPECT_EQ(Json::parse(send("GET", "/api/records/rec-audit-0001", "", eva).body), failedUnit)
        << "a record reads as its export gives it";

    const auto recCsv = send("GET", "/api/export?format=csv&from=2026-12-17T00:00:00Z", "", eva);
    ASSERT_EQ(recCsv.status, 200);
    const auto lines = parseCsv(recCsv.body);
    ASSERT_EQ(lines.size(), 3U) << recCsv.body;
    // Columns are looked up by header name so the checks hold if columns move.
    const auto col = [&](const std::string& name) {
        const auto it = std::find(lines[0].begin(), lines[0].end(), name);
        EXPECT_NE(it, lines[0].end()) << name;
        return static_cast<std::size_t>(it - lines[0].begin());
    };
    // A reason a spreadsheet would run is kept as text, as every CSV cell of the exports.
    EXPECT_EQ(lines[2][col("override_reason")], "'=cmd|' /C calc'!A0");
    EXPECT_EQ(lines[2][col("override_supervisor")], "");
    // Several results of one record share a cell, joined by a line end in stored order.
    EXPECT_EQ(lines[2][col("finalize_result")], "fail\npass");
    EXPECT_EQ(lines[2][col("finalize_by")], "otto\notto");
    EXPECT_EQ(lines[2][col("finalize_note")],
              "answered 200; the service should have ended\nconnection closed without an answer");
    // The set-aside reason is trimmed first and then prefixed.
    EXPECT_EQ(lines[1][col("set_aside_reason")], "'@SUM(1+1) scratched housing");
    EXPECT_EQ(lines[1][col("set_aside_by")], "tina");
    EXPECT_EQ(lines[1][col("finalize_result")], "");
    // A record without a set-aside has an empty cell, not a missing column.
    EXPECT_EQ(lines[2][col("set_aside_at")], "");

    const auto recJunit = send("GET", "/api/export?format=junit&from=2026-12-17T00:00:00Z", "", eva);
    ASSERT_EQ(recJunit.status, 200);
    pugi::xml_document rj;
    ASSERT_TRUE(rj.load_string(recJunit.body.c_str())) << recJunit.body;
    // Each record is a testsuite found by its id attribute.
    const auto unit = rj.child("testsuites").find_child_by_attribute("testsuite", "id", "rec-audit-0001");
    ASSERT_TRUE(unit) << recJunit.body;
    std::vector<std::pair<std::string, std::string>> props;
    for (const auto p : unit.child("properties").children("property")) {
        const std::string name = p.attribute("name").value();
        // Other properties are ignored. Only the three kinds of unit action are gathered, in
        // document order.
        if (name == "override" || name == "finalize" || name == "set_aside") {
            const std::string value = p.attribute("value").value();
            props.emplace_back(name, value.substr(value.find(' ') + 1));  // after the time
        }
    }
    // No set_aside appears because the set-aside belongs to the other record. The override's actor
    // reads "supervisor passphrase".
    EXPECT_EQ(props, (std::vector<std::pair<std::string, std::string>>{
                         {"override", "supervisor passphrase: =cmd|' /C calc'!A0"},
                         {"finalize", "otto: fail, answered 200; the service should have ended"},
                         {"finalize", "otto: pass, connection closed without an answer"}}));
}

// Reports of a finalize and a set-aside are checked before anything is stored: a clear
// refusal naming the field, and nothing in the trail.
TEST_P(AuditTrail, BadReportsAreRefusedNamingTheFieldAndStoreNothing) {
    Station& s = *station_;
    // Reports need a session and a role allowed to send them. The technician may send both kinds.
    s.addUser("tina", "technician", "8642");
    const std::string tina = login("tina", "8642");
    // Minimal bodies: each case changes exactly one field of these and expects that field named.
    const Json fin{{"id", "fin-bad-0001"}, {"serial", "300400500"}, {"verdict", "pass"}};
    const Json aside{{"id", "aside-bad-0001"}, {"serial", "300400500"}, {"reason", "dent"}};
    // Takes its Json by value, so each case changes its own copy and the bases stay as they are. A
    // discarded value means "remove the key".
    const auto with = [](Json j, const char* key, Json value) {
        if (value.is_discarded()) {
            j.erase(key);
        } else {
            j[key] = std::move(value);
        }
        return j;
    };
    // A discarded Json is never a real value, so it serves as the mark for removing a field.
    const Json gone = Json(Json::value_t::discarded);
    const struct {
        const char* target;
        Json body;
        const char* field;
    } cases[] = {
        {"/api/finalize-results", with(fin, "id", gone), "id"},
        {"/api/finalize-results", with(fin, "id", "short"), "id"},
        {"/api/finalize-results", with(fin, "record_id", "no/slash-allowed"), "record_id"},
        {"/api/finalize-results", with(fin, "serial", ""), "serial"},
        {"/api/finalize-results", with(fin, "serial", "bad\tserial"), "serial"},
        {"/api/finalize-results", with(fin, "verdict", "ended"), "verdict"},
        {"/api/finalize-results", with(fin, "verdict", gone), "verdict"},
        {"/api/finalize-results", with(fin, "http_status", 42), "http_status"},
        {"/api/finalize-results", with(fin, "body", std::string(4097, 'x')), "body"},
        {"/api/finalize-results", with(fin, "done_at", "yesterday"), "done_at"},
        {"/api/finalize-results", with(fin, "note", 7), "note"},
        {"/api/set-asides", with(aside, "reason", " \t "), "reason"},
        {"/api/set-asides", with(aside, "reason", gone), "reason"},
        {"/api/set-asides", with(aside, "reason", std::string(1025, 'r')), "reason"},
        {"/api/set-asides", with(aside, "slot", "Slot\n1"), "slot"},
    };
    // Every case must be refused with 422 and name its field. A 201 would also store an entry,
    // which the totals at the end would catch.
    for (const auto& c : cases) {
        const auto r = postAs(c.target, c.body, tina);
        EXPECT_EQ(r.status, 422) << c.target << " " << c.body.dump() << ": " << r.body;
        // Parsing without exceptions keeps a body that is not JSON from aborting the loop; it
        // yields an empty field and fails the comparison.
        EXPECT_EQ(Json::parse(r.body, nullptr, false).value("field", ""), c.field) << r.body;
    }
    // Without a session, and without its CSRF token.
    EXPECT_EQ(send("POST", "/api/finalize-results", fin.dump()).status, 401);
    // send never adds the CSRF header, so a valid session alone gets 403.
    EXPECT_EQ(send("POST", "/api/set-asides", aside.dump(), tina).status, 403) << "no X-CSRF-Token";
    s.addUser("eva", "engineer", "2468");
    const std::string eva = login("eva", "2468");
    // Totals of zero show that no refused report, of any kind above, reached the trail.
    EXPECT_EQ(Json::parse(send("GET", "/api/audit?action=finalize-result", "", eva).body)["total"], 0);
    EXPECT_EQ(Json::parse(send("GET", "/api/audit?action=set-aside", "", eva).body)["total"], 0);
}

// A login stands in for the supervisor passphrase where its role allows the change, and the
// trail then names the user; without the session's CSRF token, or in the wrong role, nothing
// is stored.
TEST_P(AuditTrail, AGuardedChangeByALoginNamesTheUser) {
    Station& s = *station_;
    s.addUser("sven", "supervisor", "1122");
    s.addUser("eva", "engineer", "2468");
    // Logged in by hand, because the token must be kept apart to send it wrong, missing or right
    // below.
    const auto in = send("POST", "/api/login", R"({"name":"sven","pin":"1122"})");
    ASSERT_EQ(in.status, 200);
    const std::string sven = in.header("Set-Cookie").substr(0, in.header("Set-Cookie").find(';'));
    const std::string csrf = Json::parse(in.body)["csrf"];
    // postRecord goes through postAs, which needs this token.
    lastCsrf_ = csrf;
    ASSERT_EQ(postRecord(record("rec-audit-0002", "300400501", "FAIL", "2026-12-17T08:00:00Z"), sven), 201);
    const std::string override = Json{{"record_id", "rec-audit-0002"}, {"reason", "cable swapped"}}.dump();
    // Unlike postAs, the token is chosen per call and left out when empty. A missing answer reads
    // as status 0.
    const auto post = [&](const std::string& target, const std::string& body, const std::string& cookie,
                          const std::string& token) {
        std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
        head += "Content-Length: " + std::to_string(body.size()) + "\r\nCookie: " + cookie + "\r\n";
        if (!token.empty()) head += "X-CSRF-Token: " + token + "\r\n";
        auto r = request(s.port(), head + "\r\n" + body);
        return r ? r->status : 0;
    };
    // A missing token and an altered one are both refused before the override is stored; only the
    // exact token passes.
    EXPECT_EQ(post("/api/finalize-overrides", override, sven, ""), 403) << "no CSRF token";
    EXPECT_EQ(post("/api/finalize-overrides", override, sven, csrf + "x"), 403) << "another token";
    EXPECT_EQ(post("/api/finalize-overrides", override, sven, csrf), 201);
    const std::string limits =
        Json{{"name", "KTV7"}, {"limits", {{"wifi", {{"kind", "range"}, {"low", -70}, {"high", -10}}}}}}.dump();
    // The supervisor's login allows overrides but not limit sets. The engineer's allows the
    // reverse.
    EXPECT_EQ(post("/api/limit-sets", limits, sven, csrf), 403) << "a supervisor does not edit limits";
    const auto evaIn = send("POST", "/api/login", R"({"name":"eva","pin":"2468"})");
    const std::string eva = evaIn.header("Set-Cookie").substr(0, evaIn.header("Set-Cookie").find(';'));
    const std::string evaCsrf = Json::parse(evaIn.body)["csrf"];
    EXPECT_EQ(post("/api/finalize-overrides", override, eva, evaCsrf), 403) << "an engineer does not override";
    EXPECT_EQ(post("/api/limit-sets", limits, eva, evaCsrf), 201);

    // Of the four override attempts only the one with the right token and role was stored.
    EXPECT_EQ(
        Json::parse(send("GET", "/api/finalize-overrides?record_id=rec-audit-0002", "", eva).body)["overrides"].size(),
        1U)
        << "the refused ones stored nothing";
    // The record post leaves no entry, so the one entry for this record is the override, naming
    // the user instead of "supervisor passphrase".
    const Json trail = Json::parse(send("GET", "/api/audit?subject=rec-audit-0002", "", eva).body)["entries"];
    ASSERT_EQ(trail.size(), 1U);
    EXPECT_EQ(trail[0]["actor"], "sven");
    // The supervisor's refused limit set left nothing; the only version is the engineer's.
    const Json versions = Json::parse(send("GET", "/api/audit?action=limit-set-version", "", eva).body)["entries"];
    ASSERT_EQ(versions.size(), 1U);
    EXPECT_EQ(versions[0]["actor"], "eva");
    EXPECT_EQ(versions[0]["subject"], "KTV7");
}

TEST_P(AuditTrail, TheDatabaseRefusesToChangeOrRemoveEntries) {
    Station& s = *station_;
    // Gives the audit table one row for the statements below to target.
    s.addUser("eva", "engineer", "2468");
    // An empty conninfo means the SQLite backend, whose database is records.db in the station's
    // data directory.
    auto c = s.conninfo().empty() ? sql::openSqlite(s.dataDir() + "/records.db") : sql::openPostgres(s.conninfo());
    ASSERT_TRUE(c) << c.error().message;
    // A row written straight into unit_actions, so that table has a row to update or delete too.
    ASSERT_TRUE(c.value()->query(
        "INSERT INTO unit_actions (id, kind, record_id, serial, actor, detail, at, at_us)"
        " VALUES ('fin-db-0001', 'finalize', '', '300400500', 'eva', '{}', '2026-12-17T08:00:00.000Z', 0)",
        {}));
    // Every UPDATE and DELETE on either table must fail, with "append-only" in the error.
    for (const char* change : {"UPDATE audit SET actor = 'nobody'", "DELETE FROM audit",
                               "UPDATE unit_actions SET actor = 'nobody'", "DELETE FROM unit_actions"}) {
        const auto r = c.value()->query(change, {});
        ASSERT_FALSE(r) << change;
        EXPECT_NE(r.error().message.find("append-only"), std::string::npos) << r.error().message;
    }
    // Counts survivors: one audit row (the user addition) whose actor is unchanged, plus the one
    // unit_actions row by the engineer, so 2.
    auto n = c.value()->query(
        "SELECT (SELECT COUNT(*) FROM audit WHERE actor <> 'nobody') + (SELECT COUNT(*) FROM unit_actions WHERE "
        "actor = 'eva')",
        {});
    ASSERT_TRUE(n);
    EXPECT_EQ(n->front().integer(0), 2);
}

// Names each instance after its backend, so a failure shows which database it ran on.
std::string paramName(const ::testing::TestParamInfo<Backend>& p) { return backendName(p.param); }
INSTANTIATE_TEST_SUITE_P(Backends, AuditTrail, ::testing::Values(Backend::sqlite, Backend::postgresql), paramName);

}  // namespace
}  // namespace kelpo::station::test
