// Limit sets and the supervisor's finalize overrides: the rules a limit must keep, the
// passphrase hash, and the real kelpo-station storing versions on both backends.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>

#include "station/domain/limits.hpp"
#include "station/postgres_server.hpp"
#include "station/station_harness.hpp"
#include "station/supervisor.hpp"

namespace kelpo::station::test {
namespace {

// The passphrase the fixture's hash is made from; its text is also searched for in the station's
// output, which must never hold it.
constexpr const char* kPassphrase = "line 7 supervisor";

Json with(Json j, const Json& more) {
    // update replaces the copy's top-level members with those of more and adds the rest, so
    // with(good, {{"passphrase", ""}}) is good plus an empty passphrase.
    j.update(more);
    return j;
}

// A pattern is taken only in the syntax JavaScript (u flag) and RE2 read alike.
TEST(LimitPatterns, TakenOnlyWhereJavaScriptAndRe2ReadThemAlike) {
    // Escapes, counts, non-capturing groups and classes that both engines read the same way are
    // taken.
    for (const char* ok : {"^OK$", "^[0-9A-Z][0-9A-Z-]{0,63}$", "^[0-9]+(\\.[0-9]+)+$", "^KTV\\d-[A-F0-9]{4}$",
                           "^(?:WIFI|ETH)$", "^a\\/b$", "[a\\-z]", "^x{2,}$", "^\\s*\\w+\\b"}) {
        EXPECT_EQ(patternFault(ok), std::nullopt) << ok;
    }
    // Each refused pattern comes with a piece of the message its fault must contain; inline flags,
    // named groups and lookaheads all fall under "only (?:".
    const std::pair<const char*, const char*> refused[] = {
        {"", "required"},
        {"([", "not closed"},
        {"(a", "does not compile"},
        {"^\\p{N}+$", "\\p is not allowed"},
        {"(?i)ok", "only (?:"},
        {"(?P<x>a)", "only (?:"},
        {"(?=a)", "only (?:"},
        {"\\Aok\\z", "\\A is not allowed"},
        {"^a\\1$", "\\1 is not allowed"},
        {"[[:digit:]]", "[: classes"},
        {"a{", "a { must start a count"},
        {"a{x}", "a { must start a count"},
        {"a}", "lone }"},
        {"a]", "lone ]"},
        {"[]", "empty [] class"},
        {"[^]", "empty [] class"},
        {"KTV6\\-12AB", "\\- is not allowed"},
        {"ok\\", "lone \\"},
        {"a{2000}", "does not compile"},
    };
    for (const auto& [pattern, why] : refused) {
        const auto fault = patternFault(pattern);
        ASSERT_TRUE(fault.has_value()) << pattern;
        EXPECT_NE(fault->find(why), std::string::npos) << pattern << ": " << *fault;
    }
    // A pattern of 257 characters is refused on its length alone.
    EXPECT_TRUE(patternFault(std::string(257, 'a')).has_value());
}

TEST(LimitSets, EveryLimitIsCheckedAndABlankBoundIsNeverOpen) {
    // The field is a dotted path to the limit at fault. A range bound that is null, empty, missing
    // or a number in quotes is refused rather than read as open. A low above high is refused on
    // low. Attempts of 0, 11 or 2.5 are refused, and a limit name with a space or a value that is
    // no object is named itself.
    const std::pair<const char*, const char*> refused[] = {
        {R"({"wifi":{"kind":"range","low":null,"high":-10}})", "limits.wifi.low"},
        {R"({"wifi":{"kind":"range","low":"","high":-10}})", "limits.wifi.low"},
        {R"({"wifi":{"kind":"range","high":-10}})", "limits.wifi.low"},
        {R"({"wifi":{"kind":"range","low":"-75","high":-10}})", "limits.wifi.low"},
        {R"({"temp":{"kind":"range","low":60,"high":50}})", "limits.temp.low"},
        {R"({"fw":{"kind":"pattern","pattern":"([","text":"x"}})", "limits.fw.pattern"},
        {R"({"fw":{"kind":"pattern","pattern":"^1$"}})", "limits.fw.text"},
        {R"({"fw":{"kind":"pattern","pattern":"^1$","text":"  "}})", "limits.fw.text"},
        {R"({"fw":{"kind":"between","low":1,"high":2}})", "limits.fw.kind"},
        {R"({"wifi":{"kind":"range","low":1,"high":2,"attempts":0}})", "limits.wifi.attempts"},
        {R"({"wifi":{"kind":"range","low":1,"high":2,"attempts":11}})", "limits.wifi.attempts"},
        {R"({"wifi":{"kind":"range","low":1,"high":2,"attempts":2.5}})", "limits.wifi.attempts"},
        {R"({"wifi":{"kind":"range","low":1,"high":2,"unit":7}})", "limits.wifi.unit"},
        {R"({"wi fi":{"kind":"range","low":1,"high":2}})", "limits.wi fi"},
        {R"({"wifi":5})", "limits.wifi"},
        {R"({})", "limits"},
        {R"([1])", "limits"},
    };
    for (const auto& [json, field] : refused) {
        const CheckedLimits c = checkLimits(json);
        ASSERT_TRUE(c.fault.has_value()) << json;
        EXPECT_EQ(c.fault->field, field) << json << ": " << c.fault->message;
    }
    // What is stored: the known fields only, attempts and unit filled in.
    const CheckedLimits ok = checkLimits(R"({"wifi":{"kind":"range","low":-75,"high":-10,"unit":"dBm","extra":1},)"
                                         R"("fw":{"kind":"pattern","pattern":"^1$","text":"one","attempts":5}})");
    ASSERT_FALSE(ok.fault.has_value()) << ok.fault->message;
    // Comparing parsed JSON makes member order irrelevant.
    EXPECT_EQ(Json::parse(ok.json),
              Json::parse(R"({"wifi":{"kind":"range","low":-75,"high":-10,"unit":"dBm","attempts":3},)"
                          R"("fw":{"kind":"pattern","pattern":"^1$","text":"one","unit":"","attempts":5}})"));
}

TEST(SupervisorPassphrase, SaltedHashesThatOnlyThePassphraseOpens) {
    auto a = hashPassphrase(kPassphrase);
    auto b = hashPassphrase(kPassphrase);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a.value(), b.value()) << "a fresh salt each time";
    EXPECT_TRUE(looksLikeHash(a.value()));
    EXPECT_EQ(a.value().find(kPassphrase), std::string::npos);
    // The accepting side is a Supervisor built from the stored hash.
    const Supervisor s(a.value());
    EXPECT_TRUE(s.accepts(kPassphrase));
    EXPECT_TRUE(Supervisor(b.value()).accepts(kPassphrase));
    // A trailing space, a change of case or a prefix is refused: only the exact text opens.
    for (const char* wrong : {"", "line 7 supervisor ", "Line 7 supervisor", "line 7"})
        EXPECT_FALSE(s.accepts(wrong)) << wrong;
    EXPECT_FALSE(Supervisor().accepts(kPassphrase)) << "no hash set: nothing opens";
    EXPECT_FALSE(looksLikeHash(kPassphrase));
}

// Uses EXPECT rather than ASSERT because the helper returns a value; on failure it returns an
// empty string.
std::string hashOf(const char* passphrase) {
    auto h = hashPassphrase(passphrase);
    EXPECT_TRUE(h);
    return h ? h.value() : std::string();
}

// Each test runs once per backend against its own station, started with the supervisor hash from
// the environment.
class LimitSetApi : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        if (GetParam() == Backend::postgresql) {
            KELPO_REQUIRE_POSTGRES();
        }
        Station::Options o;
        o.backend = GetParam();
        // The hash comes from the environment and the file variable is unset, because a station
        // given both refuses to start (see the last setting case).
        o.env["KELPO_STATION_SUPERVISOR_HASH"] = hashOf(kPassphrase);
        o.unset.push_back("KELPO_STATION_SUPERVISOR_HASH_FILE");
        station_ = std::make_unique<Station>(o);
    }
    Station& station() { return *station_; }

    // The passphrase's path: sent without the test's session.
    e2e::Response post(const std::string& target, const Json& body) {
        // Without a session, only the passphrase in the body can authorise the request.
        auto a = station().postWithoutSession(target, body.dump());
        EXPECT_TRUE(a.has_value());
        // A missing answer yields an empty Response after the EXPECT above has failed.
        return a ? *a : e2e::Response{};
    }
    // The versions of one name, which the checks below show newest first.
    Json versions(const std::string& name) { return station().getJson("/api/limit-sets?name=" + name)["limit_sets"]; }

    // Only wifi's low differs between calls, which lets the tests tell versions apart by it.
    static Json wifiLimits(double low) {
        return Json{{"wifi", {{"kind", "range"}, {"low", low}, {"high", -10}, {"unit", "dBm"}}},
                    {"snRead",
                     {{"kind", "pattern"},
                      {"pattern", "^KTV\\d-[0-9A-F]{4}$"},
                      {"text", "KTV, a digit, a dash, four hex digits"}}}};
    }

private:
    std::unique_ptr<Station> station_;
};

TEST_P(LimitSetApi, TheBuiltInSetIsVersionOneAndEveryChangeIsTheNextVersion) {
    // A fresh station holds only the built-in default set, at version 1.
    const Json first = station().getJson("/api/limit-sets")["limit_sets"];
    ASSERT_EQ(first.size(), 1U);
    EXPECT_EQ(first[0]["name"], "default");
    EXPECT_EQ(first[0]["version"], 1);
    EXPECT_EQ(first[0]["limits"]["snRead"]["text"], "capital letters, digits and dashes");
    EXPECT_EQ(first[0]["limits"]["temp"]["unit"], "\u00b0C");

    // Two changes to default become version 2 with low -70 and version 3 with low -65.
    for (double low : {-70.0, -65.0}) {
        const auto a =
            post("/api/limit-sets", {{"name", "default"}, {"limits", wifiLimits(low)}, {"passphrase", kPassphrase}});
        ASSERT_EQ(a.status, 201) << a.body;
        EXPECT_EQ(Json::parse(a.body)["limits"]["wifi"]["low"], low);
    }
    const Json all = versions("default");
    // Listed newest first: 3, 2, 1.
    ASSERT_EQ(all.size(), 3U);
    EXPECT_EQ(all[0]["version"], 3);
    EXPECT_EQ(all[1]["version"], 2);
    EXPECT_EQ(all[2]["version"], 1);
    // An old version stays as it was.
    EXPECT_EQ(station().getJson("/api/limit-set?name=default&version=2")["limits"]["wifi"]["low"], -70.0);
    EXPECT_EQ(station().getJson("/api/limit-set?name=default")["version"], 3);
    // Version 1 reads back exactly as the listing gave it.
    EXPECT_EQ(station().getJson("/api/limit-set?name=default&version=1"), first[0]);
    auto missing = station().get("/api/limit-set?name=default&version=9");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    // Zero, trailing letters, a sign, a number too large and an empty version each give a 400
    // naming version, while an unknown version 9 gives a 404.
    for (const char* bad : {"0", "1x", "-1", "99999999999", ""}) {
        auto a = station().get(std::string("/api/limit-set?name=default&version=") + bad);
        ASSERT_TRUE(a) << bad;
        EXPECT_EQ(a->status, 400) << bad << ": " << a->body;
        EXPECT_EQ(Json::parse(a->body, nullptr, false).value("field", "?"), "version") << bad;
    }

    // A product of its own starts at version 1 beside the default.
    ASSERT_EQ(
        post("/api/limit-sets", {{"name", "KTV6"}, {"limits", wifiLimits(-60)}, {"passphrase", kPassphrase}}).status,
        201);
    // Without a name, the listing gives each name once at its newest version, the most recently
    // stored name first.
    const Json newest = station().getJson("/api/limit-sets")["limit_sets"];
    ASSERT_EQ(newest.size(), 2U);
    EXPECT_EQ(newest[0]["name"], "KTV6");
    EXPECT_EQ(newest[0]["version"], 1);
    EXPECT_EQ(newest[1]["version"], 3);

    // A record names the version it ran with, and reads back so.
    Json r = record("rec-limits-0001", "KTV6-12AB", "PASS", "2026-12-17T09:00:00Z");
    r["limit_set"] = {{"name", "KTV6"}, {"version", 1}};
    ASSERT_EQ(station().postRecord(r)->status, 201);
    // The limit_set a record was posted with comes back unchanged.
    EXPECT_EQ(station().getJson("/api/records/rec-limits-0001")["limit_set"], (Json{{"name", "KTV6"}, {"version", 1}}));
}

TEST_P(LimitSetApi, WithoutTheRightPassphraseOrWithBadLimitsNothingIsStored) {
    // Valid except for the passphrase, which each case adds, changes or leaves out.
    const Json good = {{"name", "default"}, {"limits", wifiLimits(-70)}};
    struct Case {
        const char* what;
        Json body;
        int status;
        const char* field;
    };
    // A missing, empty or non-text passphrase is 401 and a wrong one is 403. Bad content with the
    // right passphrase is 422, naming the field.
    const Case cases[] = {
        {"no passphrase", good, 401, "passphrase"},
        {"empty passphrase", with(good, {{"passphrase", ""}}), 401, "passphrase"},
        {"wrong passphrase", with(good, {{"passphrase", "line 7 supervisor!"}}), 403, "passphrase"},
        {"passphrase not text", with(good, {{"passphrase", 7}}), 401, "passphrase"},
        {"blank bound",
         {{"name", "default"},
          {"passphrase", kPassphrase},
          {"limits", {{"wifi", {{"kind", "range"}, {"low", nullptr}, {"high", -10}}}}}},
         422,
         "limits.wifi.low"},
        {"pattern only JavaScript reads",
         {{"name", "default"},
          {"passphrase", kPassphrase},
          {"limits", {{"fw", {{"kind", "pattern"}, {"pattern", "^\\p{N}+$"}, {"text", "digits"}}}}}},
         422,
         "limits.fw.pattern"},
        {"bad name", with(good, {{"passphrase", kPassphrase}, {"name", "../x"}}), 422, "name"},
        {"no limits", {{"name", "default"}, {"passphrase", kPassphrase}}, 422, "limits"},
    };
    for (const Case& c : cases) {
        const auto a = post("/api/limit-sets", c.body);
        EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
        const Json j = Json::parse(a.body, nullptr, false);
        EXPECT_EQ(j.value("field", "?"), c.field) << c.what;
    }
    // Malformed JSON is 400 and a form body is 415.
    auto notJson = station().post("/api/limit-sets", "{", "application/json");
    ASSERT_TRUE(notJson);
    EXPECT_EQ(notJson->status, 400);
    auto form = station().post("/api/limit-sets", "name=default", "application/x-www-form-urlencoded");
    ASSERT_TRUE(form);
    EXPECT_EQ(form->status, 415);
    // After all these refusals, default still has only version 1.
    EXPECT_EQ(versions("default").size(), 1U) << "nothing stored";
    // Whatever was sent, the passphrase never reaches the log.
    ASSERT_EQ(post("/api/limit-sets", with(good, {{"passphrase", kPassphrase}})).status, 201);
    // Both the station's standard output and its standard error are searched.
    EXPECT_EQ(station().process().out().find("line 7 supervisor"), std::string::npos);
    EXPECT_EQ(station().process().err().find("line 7 supervisor"), std::string::npos);
}

// The JSON export carries each record's overrides, oldest first, and an empty list for a
// record nobody overrode.
TEST_P(LimitSetApi, TheJsonExportHoldsEachRecordsOverrides) {
    for (const char* id : {"rec-export-ov-1", "rec-export-ov-2"}) {
        // id[14] is the id's last character, so the serials are 30041 and 30042.
        ASSERT_EQ(
            station().postRecord(record(id, std::string("3004") + id[14], "FAIL", "2026-12-17T09:10:00Z"))->status,
            201);
    }
    // Two overrides are added to the first record, in this order, which the export must keep.
    for (const char* why : {"fixture fault", "checked again by hand"}) {
        ASSERT_EQ(post("/api/finalize-overrides",
                       {{"record_id", "rec-export-ov-1"}, {"reason", why}, {"passphrase", kPassphrase}})
                      .status,
                  201);
    }
    const auto a = station().get("/api/export?format=json");
    ASSERT_TRUE(a);
    ASSERT_EQ(a->status, 200) << a->body;
    std::map<std::string, Json> byId;
    // Records are keyed by id, so the checks do not depend on the export's order.
    for (const Json& r : Json::parse(a->body)) byId[r["id"]] = r;
    ASSERT_EQ(byId.size(), 2U);
    const Json& ov = byId["rec-export-ov-1"]["overrides"];
    ASSERT_EQ(ov.size(), 2U) << ov.dump();
    EXPECT_EQ(ov[0]["reason"], "fixture fault");
    EXPECT_EQ(ov[1]["reason"], "checked again by hand");
    EXPECT_FALSE(ov[0]["created_at"].get<std::string>().empty());
    EXPECT_EQ(ov[0]["supervisor"], nullptr) << "the shared passphrase names no one";
    EXPECT_EQ(byId["rec-export-ov-2"]["overrides"], Json::array());
    // A single record reads as its export gives it.
    EXPECT_EQ(station().getJson("/api/records/rec-export-ov-1"), byId["rec-export-ov-1"]);
}

TEST_P(LimitSetApi, AFinalizeOverrideNeedsTheSupervisorAReasonAndAStoredRecord) {
    ASSERT_EQ(station().postRecord(record("rec-override-01", "200300401", "FAIL", "2026-12-17T09:10:00Z"))->status,
              201);
    // The reason has spaces around it, and the stored one is trimmed.
    const Json base = {{"record_id", "rec-override-01"}, {"reason", "  bench fixture fault, unit checked by hand  "}};
    // No passphrase is 401 and a wrong one is 403.
    EXPECT_EQ(post("/api/finalize-overrides", base).status, 401);
    EXPECT_EQ(post("/api/finalize-overrides", with(base, {{"passphrase", "guess"}})).status, 403);
    // A reason of only whitespace is a 422 naming reason.
    const auto noReason = post("/api/finalize-overrides", with(base, {{"passphrase", kPassphrase}, {"reason", " \n"}}));
    EXPECT_EQ(noReason.status, 422);
    EXPECT_EQ(Json::parse(noReason.body)["field"], "reason");
    // An id with no stored record is a 404 naming record_id.
    const auto unknown =
        post("/api/finalize-overrides", with(base, {{"passphrase", kPassphrase}, {"record_id", "rec-nothing-1"}}));
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(Json::parse(unknown.body)["field"], "record_id");
    // None of the refused requests stored an override.
    EXPECT_EQ(station().getJson("/api/finalize-overrides?record_id=rec-override-01")["overrides"], Json::array());

    const auto ok = post("/api/finalize-overrides", with(base, {{"passphrase", kPassphrase}}));
    ASSERT_EQ(ok.status, 201) << ok.body;
    const Json kept = station().getJson("/api/finalize-overrides?record_id=rec-override-01")["overrides"];
    ASSERT_EQ(kept.size(), 1U);
    // The override carries the record's serial, which the request body never gave.
    EXPECT_EQ(kept[0]["serial"], "200300401");
    EXPECT_EQ(kept[0]["reason"], "bench fixture fault, unit checked by hand");
}

// The override dialog on an operator's page: the supervisor's badge and PIN, checked by the
// server as a login is (without a session of theirs), the override kept with them as who,
// the operator as who asked. Only a role that may override, with the right PIN, within the
// page's own session and its CSRF token; nothing stored otherwise.
TEST_P(LimitSetApi, AFinalizeOverrideByASupervisorsLoginNamesThem) {
    // A user whose role may not override, with a PIN that is right for that user.
    station().addUser("tess", "technician", "pin-of-tess");
    station().dropSession();
    // The rest of this test acts as an operator, whose session posts the record.
    station().logInAs("operator");
    ASSERT_EQ(station().postRecord(record("rec-override-ann", "200300402", "FAIL", "2026-12-17T09:12:00Z"))->status,
              201);
    const Json base = {{"record_id", "rec-override-ann"}, {"reason", "antenna re-seated, checked by hand"}};
    const auto as = [&](const Json& supervisor) { return with(base, {{"supervisor", supervisor}}); };
    const Json ann = {{"name", "ann"}, {"pin", "pin-of-supervisor"}};
    // The page's session without its token: as a page of another origin would send it.
    const std::string headers = station().sessionHeaders();
    // Keeps only the first header line with its CRLF, which the test takes to be the cookie, so
    // the CSRF token is left out.
    const std::string cookieOnly = headers.substr(0, headers.find("\r\n") + 2);
    const std::string body = as(ann).dump();
    const auto noToken = e2e::request(
        station().port(), "POST /api/finalize-overrides HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookieOnly +
                              "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body);
    ASSERT_TRUE(noToken);
    EXPECT_EQ(noToken->status, 403);
    EXPECT_EQ(Json::parse(noToken->body)["field"], "X-CSRF-Token");
    // post() sends no session, so even the right supervisor PIN is refused with 401.
    EXPECT_EQ(post("/api/finalize-overrides", as(ann)).status, 401) << "no session: the supervisor's PIN is not enough";

    // A wrong PIN and an unknown name both answer 403 naming supervisor.pin, the same way. A right
    // PIN for a login whose role may not override, or for the operator's own login, answers 403
    // naming supervisor.name. A missing PIN, a name with a space, or a supervisor that is no
    // object is 422.
    const struct {
        const char* what;
        Json supervisor;
        int status;
        const char* field;
    } refused[] = {
        {"a wrong PIN", {{"name", "ann"}, {"pin", "pin-of-nobody"}}, 403, "supervisor.pin"},
        {"no such user", {{"name", "nobody"}, {"pin", "pin-of-supervisor"}}, 403, "supervisor.pin"},
        {"a technician's right PIN", {{"name", "tess"}, {"pin", "pin-of-tess"}}, 403, "supervisor.name"},
        {"the operator's own login", {{"name", "test-operator"}, {"pin", "pin-of-operator"}}, 403, "supervisor.name"},
        {"no PIN", {{"name", "ann"}}, 422, "supervisor.pin"},
        {"a name that is no user name", {{"name", "ann smith"}, {"pin", "pin-of-supervisor"}}, 422, "supervisor.name"},
        {"not an object", "ann", 422, "supervisor.name"},
    };
    for (const auto& c : refused) {
        const auto a = station().post("/api/finalize-overrides", as(c.supervisor).dump());
        ASSERT_TRUE(a) << c.what;
        EXPECT_EQ(a->status, c.status) << c.what << ": " << a->body;
        EXPECT_EQ(Json::parse(a->body, nullptr, false).value("field", ""), c.field) << c.what;
    }
    // Nothing was stored by any refused attempt.
    EXPECT_EQ(station().getJson("/api/finalize-overrides?record_id=rec-override-ann")["overrides"], Json::array());

    const auto ok = station().post("/api/finalize-overrides", as(ann).dump());
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->status, 201) << ok->body;
    // The supervisor's name comes back in the answer, in the stored override and in the export.
    EXPECT_EQ(Json::parse(ok->body)["supervisor"], "ann");
    const Json kept = station().getJson("/api/finalize-overrides?record_id=rec-override-ann")["overrides"];
    ASSERT_EQ(kept.size(), 1U);
    EXPECT_EQ(kept[0]["supervisor"], "ann");
    EXPECT_EQ(kept[0]["reason"], "antenna re-seated, checked by hand");
    const Json exported = Json::parse(station().get("/api/export?format=json&serial=200300402")->body);
    ASSERT_EQ(exported.size(), 1U);
    EXPECT_EQ(exported[0]["overrides"][0]["supervisor"], "ann");
    // The operator's session is still theirs: the supervisor's PIN opened no session.
    EXPECT_EQ(station().getJson("/api/session")["user"], "test-operator");

    // The audit trail: who allowed it and who asked; the refused PINs as failed logins.
    station().dropSession();
    // Reading the audit takes a supervisor's session.
    station().logInAs("supervisor");
    const Json entries = station().getJson("/api/audit?action=finalize-override&subject=rec-override-ann")["entries"];
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0]["actor"], "ann");
    // actor is the supervisor who allowed the override, and requested_by is the operator whose
    // session sent it.
    EXPECT_EQ(entries[0]["detail"]["requested_by"], "test-operator");
    const Json failed = station().getJson("/api/audit?action=login-failed")["entries"];
    // Two failed logins: the wrong PIN and the unknown name. The two right PINs refused on role
    // are not counted.
    EXPECT_EQ(failed.size(), 2U) << failed.dump();
}

// Limit sets, overrides and the query filters keep the record's rule on control characters:
// none in names, patterns and filters, tab and line ends only in an override's reason. A NUL
// matters most: PostgreSQL's text parameters end at it, so "rec-ctl-0001<NUL>x" would have
// named the stored rec-ctl-0001 there and nothing on SQLite.
TEST_P(LimitSetApi, ControlCharactersAreRefusedInLimitSetsOverridesAndFilters) {
    // A FAIL record with a work order, so the filter cases have stored values to match.
    Json failed = record("rec-ctl-0001", "S-CTL-1", "FAIL", "2026-12-17T09:00:00Z");
    failed["work_order"] = "WO-1";
    ASSERT_EQ(station().postRecord(failed)->status, 201);
    // A one-byte string holding NUL; joining it with + keeps the byte, where a literal would end
    // at it.
    const std::string nul(1, '\0');
    // Builds an otherwise valid limit set named ctl with one member of fw replaced.
    const auto limitsWith = [](const char* member, const std::string& text) {
        Json fw = {{"kind", "pattern"}, {"pattern", "^1\\.[0-9]+$"}, {"text", "1.x"}, {"unit", ""}};
        fw[member] = text;
        return Json{{"name", "ctl"}, {"passphrase", kPassphrase}, {"limits", {{"fw", fw}}}};
    };
    // An override body with the right passphrase for the given record and reason.
    const auto overrideWith = [&](const std::string& id, const std::string& reason) {
        return Json{{"record_id", id}, {"reason", reason}, {"passphrase", kPassphrase}};
    };
    const struct {
        const char* what;
        const char* target;  // POSTed when the body is set, else a GET
        Json body;
        int status;
        const char* field;
    } cases[] = {
        {"NUL in a pattern", "/api/limit-sets", limitsWith("pattern", "^1" + nul + "$"), 422, "limits.fw.pattern"},
        {"LF in a pattern", "/api/limit-sets", limitsWith("pattern", "^1$\n"), 422, "limits.fw.pattern"},
        {"tab in a pattern's text", "/api/limit-sets", limitsWith("text", "one\tdot"), 422, "limits.fw.text"},
        {"ESC in a pattern's text", "/api/limit-sets", limitsWith("text", "\x1b[2J1.x"), 422, "limits.fw.text"},
        {"NUL in a unit", "/api/limit-sets", limitsWith("unit", "V" + nul), 422, "limits.fw.unit"},
        {"NUL in a record_id", "/api/finalize-overrides", overrideWith("rec-ctl-0001" + nul + "x", "checked"), 422,
         "record_id"},
        {"LF in a record_id", "/api/finalize-overrides", overrideWith("rec-ctl-0001\n", "checked"), 422, "record_id"},
        {"NUL in a reason", "/api/finalize-overrides", overrideWith("rec-ctl-0001", "checked" + nul + "twice"), 422,
         "reason"},
        {"bell in a reason", "/api/finalize-overrides", overrideWith("rec-ctl-0001", "checked\a"), 422, "reason"},
        {"NUL in a serial filter", "/api/records?serial=S-CTL-1%00x", nullptr, 400, "serial"},
        {"tab in a serial filter", "/api/export?format=csv&serial=S-CTL-1%09", nullptr, 400, "serial"},
        {"NUL in a work order filter", "/api/records?work_order=WO-1%00", nullptr, 400, "work_order"},
        {"LF in a work order filter", "/api/export?format=json&work_order=WO-1%0A", nullptr, 400, "work_order"},
        {"NUL in an override's record_id", "/api/finalize-overrides?record_id=rec-ctl-0001%00x", nullptr, 400,
         "record_id"},
    };
    // Bodies are refused with 422 and the JSON path of the member; query filters are refused with
    // 400 and the parameter's name. %00, %09 and %0A are NUL, tab and LF, percent-encoded.
    for (const auto& c : cases) {
        const auto a = c.body.is_null() ? station().get(c.target) : station().post(c.target, c.body.dump());
        ASSERT_TRUE(a.has_value()) << c.what;
        EXPECT_EQ(a->status, c.status) << c.what << ": " << a->body;
        const Json e = Json::parse(a->body, nullptr, false);
        // An answer that is not a JSON object is reported and the case skipped, so the field
        // checks below never read a non-object.
        if (!e.is_object()) {
            ADD_FAILURE() << c.what << ": not a refusal: " << a->body.substr(0, 200);
            continue;
        }
        EXPECT_EQ(e.value("field", "?"), c.field) << c.what << ": " << a->body;
        // Every refusal here names control characters in its error message.
        EXPECT_NE(e.value("error", "").find("control characters"), std::string::npos) << c.what << ": " << a->body;
    }
    EXPECT_EQ(versions("ctl"), Json::array()) << "no limit set stored";
    // No override was stored either.
    EXPECT_EQ(station().getJson("/api/finalize-overrides?record_id=rec-ctl-0001")["overrides"], Json::array());

    // What the rules allow is kept exactly: tab and line ends inside a reason, a pattern that
    // names them by their escapes.
    const std::string reason = "fixture fault:\n\tunit checked by hand\r\nsigned off";
    const auto ok = post("/api/finalize-overrides", overrideWith("rec-ctl-0001", reason));
    ASSERT_EQ(ok.status, 201) << ok.body;
    EXPECT_EQ(station().getJson("/api/finalize-overrides?record_id=rec-ctl-0001")["overrides"][0]["reason"], reason);
    // The C++ literal holds a backslash followed by t, n or r as text, not the characters
    // themselves, so no control character reaches the pattern.
    ASSERT_EQ(post("/api/limit-sets", limitsWith("pattern", "^1\\t[^\\n\\r]+$")).status, 201);
    EXPECT_EQ(versions("ctl")[0]["limits"]["fw"]["pattern"], "^1\\t[^\\n\\r]+$");
}

// A member nested thousands of levels deep, or a number beyond a double's range, inside bodies
// that are otherwise right (the right passphrase too), on every endpoint that takes JSON:
// refused at the parse (the depth naming the bound, the number naming its field), and the
// server answers on. (The JSON writer recursed once per level on the connection thread's
// stack: such a body used to end the server.)
TEST_P(LimitSetApi, HostileMembersAreRefusedAndTheServerAnswersOn) {
    const Json fine = record("rec-deep-0001", "200300499", "FAIL", "2026-12-17T09:20:00Z");
    ASSERT_EQ(station().postRecord(fine)->status, 201);
    // The dumped form of the string "@deep@", quotes included. Replacing it in the dumped body
    // puts the hostile text there raw, never passing it through the JSON writer.
    const std::string deepMarker = "\"@deep@\"";
    const struct {
        const char* target;
        Json body;
        const char* member;  // where the marker is
    } endpoints[] = {
        {"/api/records",
         with(record("rec-deep-0002", "200300499", "PASS", "2026-12-17T09:30:00Z"), {{"extra", "@deep@"}}), "extra"},
        {"/api/limit-sets",
         {{"name", "deep"},
          {"passphrase", kPassphrase},
          {"limits", {{"wifi", {{"kind", "range"}, {"low", -75}, {"high", -10}, {"extra", "@deep@"}}}}}},
         "limits.wifi.extra"},
        {"/api/finalize-overrides",
         {{"record_id", "rec-deep-0001"}, {"reason", "deep"}, {"passphrase", kPassphrase}, {"extra", "@deep@"}},
         "extra"},
    };
    const auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    // Two depths far above the bound, and two numbers out of a double's range, one bare and one
    // inside an array.
    const struct {
        std::string member;
        const char* message;
        bool named;  // whether the refusal names the member
    } hostile[] = {
        {nested(2000), "nested deeper than 64 levels", false},
        {nested(100000), "nested deeper than 64 levels", false},
        {"1e400", "must be a finite number", true},
        {"[-1.8e308]", "must be a finite number", true},
    };
    for (const auto& h : hostile) {
        // The first 12 characters label the case in failure messages.
        const std::string what = h.member.substr(0, 12);
        for (const auto& e : endpoints) {
            std::string body = e.body.dump();
            body.replace(body.find(deepMarker), deepMarker.size(), h.member);
            const auto a = station().post(e.target, body);
            ASSERT_TRUE(a.has_value()) << e.target << " with " << what << ": no answer";
            EXPECT_EQ(a->status, 422) << e.target << " with " << what << ": " << a->body;
            EXPECT_NE(a->body.find(h.message), std::string::npos) << a->body;
            // Depth refusals name no field. A bare number names the member, and one inside an
            // array names its first entry, for example limits.wifi.extra[0] on /api/limit-sets.
            const std::string field = !h.named ? "" : h.member[0] == '[' ? std::string(e.member) + "[0]" : e.member;
            EXPECT_EQ(Json::parse(a->body, nullptr, false)["field"], field) << e.target << " with " << what;
            // A health check after every post shows that the server still answers.
            const auto health = station().get("/api/health");
            ASSERT_TRUE(health.has_value()) << "the server ended after " << e.target << " with " << what;
            EXPECT_EQ(health->status, 200);
        }
    }
    EXPECT_EQ(versions("deep"), Json::array()) << "nothing stored";
    // Only the record posted at the start is stored.
    EXPECT_EQ(station().getJson("/api/records")["total"], 1);
    EXPECT_EQ(station().getJson("/api/finalize-overrides?record_id=rec-deep-0001")["overrides"], Json::array());
    // Nesting up to the bound is taken.
    const std::string at64 = std::string(63, '[') + std::string(63, ']');  // inside the record: 64
    std::string body =
        with(record("rec-deep-0003", "200300499", "PASS", "2026-12-17T09:40:00Z"), {{"extra", "@deep@"}}).dump();
    body.replace(body.find(deepMarker), deepMarker.size(), at64);
    const auto a = station().post("/api/records", body);
    ASSERT_TRUE(a.has_value());
    // At exactly the bound, the record is stored.
    EXPECT_EQ(a->status, 201) << a->body;
}

// Test names carry the backend through backendName.
INSTANTIATE_TEST_SUITE_P(Backends, LimitSetApi, ::testing::Values(Backend::sqlite, Backend::postgresql),
                         [](const ::testing::TestParamInfo<Backend>& p) { return backendName(p.param); });

// The setting: a hash file others can read, or text that is no hash, stops the server.
TEST(SupervisorSetting, ABadHashSettingStopsTheServerNamingIt) {
    e2e::TempDir dir;
    // The hash file gets a valid hash and a newline.
    const std::string file = dir.path() + "/supervisor.hash";
    std::ofstream(file) << hashOf(kPassphrase) << "\n";
    // 0644 lets group and others read the file, which the first case must refuse.
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    // A readable file, a plain passphrase given as the hash, and both the hash and the file at
    // once: each must stop the station with the quoted reason.
    const std::pair<std::map<std::string, std::string>, const char*> cases[] = {
        {{{"KELPO_STATION_SUPERVISOR_HASH_FILE", file}}, "can be read by group or others"},
        {{{"KELPO_STATION_SUPERVISOR_HASH", kPassphrase}}, "is not a passphrase hash"},
        {{{"KELPO_STATION_SUPERVISOR_HASH", hashOf(kPassphrase)}, {"KELPO_STATION_SUPERVISOR_HASH_FILE", file}},
         "not more"},
    };
    for (const auto& [env, why] : cases) {
        Station::Options o;
        o.env = env;
        // The station is expected to exit, so the harness does not wait for it to answer.
        o.waitReady = false;
        Station s(o);
        const auto st = s.process().waitExit(std::chrono::seconds(10));
        // Exit status 1 within 10 seconds.
        EXPECT_TRUE(st && WIFEXITED(*st) && WEXITSTATUS(*st) == 1) << why;
        EXPECT_NE(s.process().err().find(why), std::string::npos) << s.process().err();
        EXPECT_NE(s.process().err().find("refusing to start"), std::string::npos);
        // Even when the passphrase itself was passed as the hash, standard error does not show it.
        EXPECT_EQ(s.process().err().find(kPassphrase), std::string::npos);
    }
    // Owner-only, it is taken.
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    Station::Options o;
    o.env = {{"KELPO_STATION_SUPERVISOR_HASH_FILE", file}};
    // The hash variable is unset, so the file is the only setting.
    o.unset = {"KELPO_STATION_SUPERVISOR_HASH"};
    Station s(o);
    auto a = s.post("/api/limit-sets", Json{{"name", "default"},
                                            {"passphrase", kPassphrase},
                                            {"limits", {{"wifi", {{"kind", "range"}, {"low", -70}, {"high", -10}}}}}}
                                           .dump());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 201) << a->body;
}

}  // namespace
}  // namespace kelpo::station::test

namespace kelpo::station::test {
namespace {

// kelpo-station --hash-passphrase: the hash of the line on standard input, and nothing
// else on standard output; no passphrase, no hash.
TEST(HashPassphraseCommand, PrintsAHashThatOpensWithThePassphraseOnly) {
    e2e::TempDir dir;
    // Writes input to a file, runs the station binary with that file on standard input and
    // standard error discarded, and returns the exit code (-1 if the process did not exit
    // normally) with what it wrote on standard output.
    const auto run = [&](const std::string& input) {
        const std::string in = dir.path() + "/in", out = dir.path() + "/out";
        std::ofstream(in) << input;
        // Every path is single-quoted for the shell.
        const std::string cmd = "'" + stationBinary() + "' --hash-passphrase <'" + in + "' >'" + out + "' 2>/dev/null";
        const int st = std::system(cmd.c_str());
        std::ifstream f(out);
        std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        return std::pair{WIFEXITED(st) ? WEXITSTATUS(st) : -1, text};
    };
    const auto [status, text] = run(std::string(kPassphrase) + "\n");
    ASSERT_EQ(status, 0);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    // The hash is the output without its final newline.
    const std::string hash = text.substr(0, text.size() - 1);
    EXPECT_TRUE(looksLikeHash(hash)) << hash;
    EXPECT_TRUE(Supervisor(hash).accepts(kPassphrase));
    EXPECT_FALSE(Supervisor(hash).accepts("line 7"));
    // Exit code 2 is the refusal both for input with no line and for an empty line.
    EXPECT_EQ(run("").first, 2) << "no passphrase";
    EXPECT_EQ(run("\n").first, 2) << "an empty line";
}

}  // namespace
}  // namespace kelpo::station::test
