// The record API of the real kelpo-station over 127.0.0.1, on both backends.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <pugixml.hpp>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "station/postgres_server.hpp"
#include "station/station_harness.hpp"
#include "station/storage/schema.hpp"
#include "station/version.hpp"

namespace kelpo::station::test {
namespace {

// Each test runs once per backend. For PostgreSQL, SetUp gives up before any Station is made when
// the shared server is not available.
class Records : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        if (GetParam() == Backend::postgresql) {
            // The macro's FAIL or GTEST_SKIP returns from SetUp, so station_ stays null and gtest
            // does not run the test body.
            KELPO_REQUIRE_POSTGRES();
        }
        // A new Station for every test, so the totals each test expects count only the records
        // that test stored.
        station_ = std::make_unique<Station>(GetParam());
    }
    Station& station() { return *station_; }

    // Posts and expects the status; the answer parsed.
    Json store(const Json& r, int status = 201) {
        auto a = station().postRecord(r);
        EXPECT_TRUE(a.has_value());
        if (!a) return nullptr;
        EXPECT_EQ(a->status, status) << a->body;
        return Json::parse(a->body, nullptr, false);
    }

    // Keeps the server's order, so comparing against a vector checks the ordering as well as the
    // members.
    std::vector<std::string> ids(const Json& list) {
        std::vector<std::string> out;
        for (const auto& r : list["records"]) out.push_back(r["id"].get<std::string>());
        return out;
    }

private:
    std::unique_ptr<Station> station_;
};

// Names each instantiation by backendName of its parameter instead of its index.
std::string backendParamName(const ::testing::TestParamInfo<Backend>& info) { return backendName(info.param); }

TEST_P(Records, StoresARecordAndGivesItBackWhole) {
    // The three steps cover a number with limits, a text value and a null value.
    const Json steps = Json::array({step("wifi_signal", -52, "PASS", "dBm", -75, -10),
                                    step("serial_number", "100200300", "PASS"), step("ble_signal", nullptr, "SKIP")});
    Json r = record("rec-0000-0001", "100200300", "PASS", "2026-12-17T08:00:00Z", steps);
    // Explicit nulls on the third step check that nulls come back as nulls, not as missing
    // members.
    r["steps"][2]["started_at"] = nullptr;
    r["steps"][2]["ended_at"] = nullptr;
    r["steps"][2]["http_status"] = nullptr;
    r["page_version"] = "0.1.0~rc2";
    const Json answer = store(r);
    // The first record of a serial is attempt 1, and the answer echoes its id and serial.
    EXPECT_EQ(answer, (Json{{"id", "rec-0000-0001"}, {"serial", "100200300"}, {"attempt", 1}, {"stored", true}}));

    Json back = station().getJson("/api/records/rec-0000-0001");
    ASSERT_TRUE(back.is_object());
    EXPECT_EQ(back["attempt"], 1);
    ASSERT_TRUE(back["stored_at"].is_string());
    EXPECT_TRUE(back["stored_at"].get<std::string>().ends_with("Z"));
    EXPECT_EQ(back["server_version"], kStationVersion) << "stamped by the server that stored it";
    // What was decided and done with the unit since: nothing yet.
    for (const char* list : {"overrides", "finalize_results", "set_asides"}) EXPECT_EQ(back[list], Json::array());
    // These six members are the ones the server adds. With them removed, what is left must equal
    // the posted document exactly.
    for (const char* added :
         {"attempt", "stored_at", "server_version", "overrides", "finalize_results", "set_asides"}) {
        back.erase(added);
    }
    EXPECT_EQ(back, r) << "the record as posted, value types and nulls included";

    // An unknown id gives 404 with an error naming the id field.
    auto missing = station().get("/api/records/rec-0000-0404");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(Json::parse(missing->body)["field"], "id");
}

TEST_P(Records, ARetryWithTheSameIdStoresNothingTwice) {
    const Json first = record("rec-retry-0001", "100200301", "FAIL", "2026-12-17T08:00:00Z",
                              Json::array({step("wifi_signal", -90, "FAIL", "dBm", -75, -10)}));
    store(first);
    // The same id again, even with other fields: the first stays, the answer repeats it.
    Json changed = first;
    // Changing both verdict and serial shows that a match is by id alone: the answer is 200 and
    // still carries the first record's serial.
    changed["verdict"] = "PASS";
    changed["serial"] = "999999999";
    // Posting the changed copy twice shows that the answer stays the same on every repeat, not
    // just the first.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(store(changed, 200),
                  (Json{{"id", "rec-retry-0001"}, {"serial", "100200301"}, {"attempt", 1}, {"stored", true}}));
    }
    const Json all = station().getJson("/api/records");
    EXPECT_EQ(all["total"], 1);
    EXPECT_EQ(station().getJson("/api/records/rec-retry-0001")["verdict"], "FAIL");
    // The changed serial was never stored, so filtering by it finds nothing.
    EXPECT_EQ(station().getJson("/api/records?serial=999999999")["total"], 0);
    // The next record of the unit is still attempt 2.
    EXPECT_EQ(store(record("rec-retry-0002", "100200301", "PASS", "2026-12-17T09:00:00Z"))["attempt"], 2);
}

TEST_P(Records, AReRunIsAppendedAsTheNextAttemptAndHistoryIsNewestFirst) {
    // Attempts are counted per serial. The other unit's record between them takes its own attempt
    // 1 and does not advance 100200302, which goes 1, 2, 3.
    EXPECT_EQ(store(record("rec-rerun-0001", "100200302", "FAIL", "2026-12-17T08:00:00Z"))["attempt"], 1);
    EXPECT_EQ(store(record("rec-rerun-0002", "100200302", "FAIL", "2026-12-17T08:10:00Z"))["attempt"], 2);
    EXPECT_EQ(store(record("rec-other-0001", "100200399", "PASS", "2026-12-17T08:15:00Z"))["attempt"], 1);
    EXPECT_EQ(store(record("rec-rerun-0003", "100200302", "PASS", "2026-12-17T08:20:00Z"))["attempt"], 3);
    const Json h = station().getJson("/api/records?serial=100200302");
    EXPECT_EQ(h["total"], 3);
    // The history lists the newest first, and its attempt numbers run down to match.
    EXPECT_EQ(ids(h), (std::vector<std::string>{"rec-rerun-0003", "rec-rerun-0002", "rec-rerun-0001"}));
    std::vector<int> attempts;
    for (const auto& r : h["records"]) attempts.push_back(r["attempt"].get<int>());
    EXPECT_EQ(attempts, (std::vector<int>{3, 2, 1}));
    // Every field of a summary, from the record.
    EXPECT_EQ(h["records"][0], (Json{{"id", "rec-rerun-0003"},
                                     {"serial", "100200302"},
                                     {"attempt", 3},
                                     {"verdict", "PASS"},
                                     {"station", "line-1"},
                                     {"operator", "ann"},
                                     {"work_order", "WO-7"},
                                     {"node_address", "127.0.0.1:3000"},
                                     {"started_at", "2026-12-17T08:20:00Z"},
                                     {"ended_at", "2026-12-17T08:20:00Z"},
                                     {"server_version", kStationVersion},
                                     {"page_version", nullptr}}));
    // The earlier attempts are untouched.
    EXPECT_EQ(station().getJson("/api/records/rec-rerun-0001")["verdict"], "FAIL");
}

// One refusal case: a change applied to a good record, the status expected, and the field the
// error must name. The field uses the server's path form, such as "steps[1].verdict"; an empty
// field means the body as a whole.
struct BadCase {
    const char* what;
    std::function<void(Json&)> change;
    int status;
    std::string field;
};

TEST_P(Records, BadRecordsAreRefusedNamingTheField) {
    // Each case breaks one rule, on the top-level members, on each step's members, on the shape of
    // the body, and on control characters (NUL, line end, escape) in fields that are not prose.
    const std::vector<BadCase> cases = {
        {"no id", [](Json& r) { r.erase("id"); }, 422, "id"},
        {"short id", [](Json& r) { r["id"] = "abc-123"; }, 422, "id"},
        {"id with _", [](Json& r) { r["id"] = "abc_defgh"; }, 422, "id"},
        {"id of 65", [](Json& r) { r["id"] = std::string(65, 'a'); }, 422, "id"},
        {"id a number", [](Json& r) { r["id"] = 12345678; }, 422, "id"},
        {"empty serial", [](Json& r) { r["serial"] = ""; }, 422, "serial"},
        {"serial with a line end", [](Json& r) { r["serial"] = "1002\n00300"; }, 422, "serial"},
        {"serial of 65", [](Json& r) { r["serial"] = std::string(65, '1'); }, 422, "serial"},
        {"serial a number", [](Json& r) { r["serial"] = 100200300; }, 422, "serial"},
        {"station a number", [](Json& r) { r["station"] = 5; }, 422, "station"},
        {"limit_set a text", [](Json& r) { r["limit_set"] = "default"; }, 422, "limit_set"},
        {"negative limit version", [](Json& r) { r["limit_set"]["version"] = -1; }, 422, "limit_set.version"},
        {"fractional limit version", [](Json& r) { r["limit_set"]["version"] = 1.5; }, 422, "limit_set.version"},
        {"started_at not a time", [](Json& r) { r["started_at"] = "yesterday"; }, 422, "started_at"},
        {"started_at 30 February", [](Json& r) { r["started_at"] = "2026-02-30T08:00:00Z"; }, 422, "started_at"},
        {"started_at without zone", [](Json& r) { r["started_at"] = "2026-12-17T08:00:00"; }, 422, "started_at"},
        {"no ended_at", [](Json& r) { r.erase("ended_at"); }, 422, "ended_at"},
        {"ended before started", [](Json& r) { r["ended_at"] = "2026-12-17T07:59:59Z"; }, 422, "ended_at"},
        {"verdict in lower case", [](Json& r) { r["verdict"] = "pass"; }, 422, "verdict"},
        {"verdict SKIP", [](Json& r) { r["verdict"] = "SKIP"; }, 422, "verdict"},
        {"no verdict", [](Json& r) { r.erase("verdict"); }, 422, "verdict"},
        {"no steps", [](Json& r) { r.erase("steps"); }, 422, "steps"},
        {"steps an object", [](Json& r) { r["steps"] = Json::object(); }, 422, "steps"},
        {"step not an object", [](Json& r) { r["steps"][1] = "ping"; }, 422, "steps[1]"},
        {"step without name", [](Json& r) { r["steps"][0].erase("name"); }, 422, "steps[0].name"},
        {"step verdict unknown", [](Json& r) { r["steps"][1]["verdict"] = "MAYBE"; }, 422, "steps[1].verdict"},
        {"step value an object", [](Json& r) { r["steps"][0]["value"] = Json::object(); }, 422, "steps[0].value"},
        {"step value a boolean", [](Json& r) { r["steps"][0]["value"] = true; }, 422, "steps[0].value"},
        {"step low a text", [](Json& r) { r["steps"][0]["low"] = "-75"; }, 422, "steps[0].low"},
        {"step http_status a text", [](Json& r) { r["steps"][1]["http_status"] = "200"; }, 422, "steps[1].http_status"},
        {"step http_status 42", [](Json& r) { r["steps"][1]["http_status"] = 42; }, 422, "steps[1].http_status"},
        {"step started_at not a time", [](Json& r) { r["steps"][1]["started_at"] = "noon"; }, 422,
         "steps[1].started_at"},
        {"step attempt 0", [](Json& r) { r["steps"][0]["attempt"] = 0; }, 422, "steps[0].attempt"},
        {"body an array", [](Json& r) { r = Json::array({r}); }, 422, ""},
        {"NUL in a note", [](Json& r) { r["steps"][0]["note"] = std::string("weak\0signal", 11); }, 422,
         "steps[0].note"},
        {"line end in station", [](Json& r) { r["station"] = "line-1\n"; }, 422, "station"},
        {"escape in a value", [](Json& r) { r["steps"][1]["value"] = "OK\x1b[31m"; }, 422, "steps[1].value"},
        {"page_version empty", [](Json& r) { r["page_version"] = ""; }, 422, "page_version"},
        {"page_version a number", [](Json& r) { r["page_version"] = 1.2; }, 422, "page_version"},
        {"page_version with a blank", [](Json& r) { r["page_version"] = "0.1.0 beta"; }, 422, "page_version"},
        {"page_version starting with -", [](Json& r) { r["page_version"] = "-0.1.0"; }, 422, "page_version"},
        {"page_version of 65", [](Json& r) { r["page_version"] = std::string(65, '1'); }, 422, "page_version"},
    };
    // The good record has a numeric step with limits at index 0 and a text step at index 1, which
    // the step cases address by index.
    const Json good =
        record("rec-good-0001", "100200303", "PASS", "2026-12-17T08:00:00Z",
               Json::array({step("wifi_signal", -52, "PASS", "dBm", -75, -10), step("ping", "OK", "PASS")}));
    for (const auto& c : cases) {
        // Each case starts from a fresh copy of good, so exactly one fault is present and the
        // named field must be that one.
        Json r = good;
        c.change(r);
        auto a = station().postRecord(r);
        ASSERT_TRUE(a) << c.what;
        EXPECT_EQ(a->status, c.status) << c.what << ": " << a->body;
        // Every refusal is JSON, with a non-empty error text and the field, under the same
        // Content-Type.
        EXPECT_EQ(a->header("Content-Type"), "application/json; charset=utf-8") << c.what;
        const Json e = Json::parse(a->body, nullptr, false);
        ASSERT_TRUE(e.is_object()) << c.what << ": " << a->body;
        EXPECT_EQ(e["field"], c.field) << c.what << ": " << a->body;
        EXPECT_FALSE(e["error"].get<std::string>().empty()) << c.what;
    }
    // Nothing was stored by any of them; the good record still is.
    EXPECT_EQ(station().getJson("/api/records")["total"], 0);
    store(good);
}

// The record names who was logged in when it was posted: whatever the client put in its
// operator field (another name, nothing, a fault) is replaced, and the stored document says
// the same as its summary.
TEST_P(Records, TheOperatorIsTheLoggedInUserWhateverTheRecordSays) {
    // Plain function pointers are enough because none of the lambdas captures anything.
    const struct {
        const char* what;
        void (*change)(Json&);
    } cases[] = {
        {"another name", [](Json& r) { r["operator"] = "bob"; }},
        {"null", [](Json& r) { r["operator"] = nullptr; }},
        {"NUL in it", [](Json& r) { r["operator"] = std::string("ann\0", 4); }},
        {"left out", [](Json& r) { r.erase("operator"); }},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Cases get ids rec-operator-0001 to 0004 and serials 100200401 to 100200404. Each is a
        // unit of its own, so the history by serial finds that record at index 0.
        const std::string id = "rec-operator-000" + std::to_string(++n);
        Json r = record(id, "10020040" + std::to_string(n), "PASS", "2026-12-17T08:00:00Z");
        c.change(r);
        auto a = station().postRecord(r);
        ASSERT_TRUE(a) << c.what;
        EXPECT_EQ(a->status, 201) << c.what << ": " << a->body;
        // Both the whole document and the history summary must carry the session's user.
        EXPECT_EQ(station().getJson("/api/records/" + id)["operator"], station().sessionUser()) << c.what;
        EXPECT_EQ(station().getJson("/api/records?serial=" + r["serial"].get<std::string>())["records"][0]["operator"],
                  station().sessionUser())
            << c.what;
    }
}

// What the rules allow is stored exactly on both backends: tab and line ends in prose, the
// largest finite readings; the dashboard bins them.
TEST_P(Records, ProseKeepsItsLineEndsAndExtremeReadingsGetBins) {
    // ±1.7e308 are near the largest finite double. Their span, about 3.4e308, is beyond a double's
    // range, so this checks that binning still gives finite edges.
    Json r =
        record("rec-prose-0001", "100200305", "FAIL", "2026-12-17T08:00:00Z",
               Json::array({step("temperature", -1.7e308, "FAIL", "\u00b0C", 5, 50),
                            step("temperature", 1.7e308, "FAIL", "\u00b0C", 5, 50), step("ping", "OK\r\n", "PASS")}));
    // Tab and CR LF in prose fields and in a value must come back unchanged.
    r["steps"][0]["note"] = "too cold\tretry\r\nthen call";
    r["steps"][2]["body"] = "{\n\t\"message\": \"pong\"\n}";
    r["firmware"] = "1.4.2\n";
    store(r);
    const Json back = station().getJson("/api/records/rec-prose-0001");
    EXPECT_EQ(back["steps"][0]["note"], r["steps"][0]["note"]);
    EXPECT_EQ(back["steps"][2]["body"], r["steps"][2]["body"]);
    EXPECT_EQ(back["steps"][2]["value"], "OK\r\n");
    EXPECT_EQ(back["steps"][0]["value"], -1.7e308);
    const Json d = station().getJson("/api/dashboard");
    const Json& bins = d["histograms"]["temperature"]["bins"];
    // The dashboard gives ten bins. The outer edges are exactly the lowest and highest readings,
    // with one reading in each end bin.
    ASSERT_EQ(bins.size(), 10U) << d.dump();
    EXPECT_EQ(bins[0]["low"], -1.7e308);
    EXPECT_EQ(bins[9]["high"], 1.7e308);
    EXPECT_EQ(bins[0]["count"], 1);
    EXPECT_EQ(bins[9]["count"], 1);
    // The server still answers afterwards.
    EXPECT_EQ(station().getJson("/api/health")["status"], "OK");
}

TEST_P(Records, BodiesThatAreNotJsonRecordsGetTheirOwnStatus) {
    // One serialised good record, reused by several cases below.
    const std::string good = record("rec-body-0001", "100200304", "PASS", "2026-12-17T08:00:00Z").dump();
    // A reading written past a double's range: well-formed JSON, a value no field takes.
    std::string huge = record("rec-body-0003", "100200304", "FAIL", "2026-12-17T08:00:00Z",
                              Json::array({step("ping", "OK", "PASS"), step("temperature", 7, "FAIL", "C", 5, 50)}))
                           .dump();
    // The compact dump() has no spaces, so the nine characters of "value":7 are found and replaced
    // by a number beyond a double's range. The result is well-formed JSON that no field can hold.
    huge.replace(huge.find("\"value\":7"), 9, "\"value\":-1.5e309");
    struct Case {
        const char* what;
        std::string type;
        std::string body;
        int status;
        // An empty field is the default for statuses about the body as a whole, not about one
        // member.
        const char* field = "";
    };
    // 415 means a wrong media type, 400 malformed JSON, 413 a body over 8 MiB, and 422 a number
    // out of range. Cutting huge by two characters makes it malformed, and 400 comes ahead of the
    // out-of-range reading. The member case strips good's closing brace to add "x".
    const std::vector<Case> cases = {
        {"text/plain", "text/plain", good, 415},
        {"no content type", "", good, 415},
        {"form", "application/x-www-form-urlencoded", "id=rec-body-0001", 415},
        {"cut JSON", "application/json", good.substr(0, good.size() / 2), 400},
        {"two values", "application/json", good + good, 400},
        {"invalid UTF-8 in a string", "application/json", "{\"id\":\"rec-\xff-00001\"}", 400},
        {"larger than 8 MiB", "application/json",
         "{\"id\":\"rec-body-0002\",\"pad\":\"" + std::string((8 << 20) + 10, 'x') + "\"}", 413},
        {"a reading beyond a double", "application/json", huge, 422, "steps[1].value"},
        {"a member beyond a double", "application/json", good.substr(0, good.size() - 1) + ",\"x\":[1e999]}", 422,
         "x[0]"},
        {"beyond a double, cut", "application/json", huge.substr(0, huge.size() - 2), 400},
        {"a NUL byte after the record", "application/json", good + std::string(1, '\0') + "junk", 400},
    };
    for (const auto& c : cases) {
        auto a = station().post("/api/records", c.body, c.type);
        ASSERT_TRUE(a) << c.what;
        EXPECT_EQ(a->status, c.status) << c.what << ": " << a->body;
        EXPECT_EQ(Json::parse(a->body, nullptr, false)["field"], c.field) << c.what;
    }
    // None of the cases stored anything.
    EXPECT_EQ(station().getJson("/api/records")["total"], 0);
    // The media type's letter case and parameters do not matter.
    auto a = station().post("/api/records", good, "Application/JSON; charset=utf-8");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 201) << a->body;
}

TEST_P(Records, HistoryFilters) {
    // r5's +01:00 time is 10:00Z, which makes it the newest. r4's +00:00 is the same as Z.
    const struct {
        const char* id;
        const char* serial;
        const char* verdict;
        const char* workOrder;
        const char* startedAt;
    } fixture[] = {
        {"rec-filter-r1", "S1", "PASS", "WO-1", "2026-12-17T08:00:00Z"},
        {"rec-filter-r2", "S2", "FAIL", "WO-1", "2026-12-17T08:30:00Z"},
        {"rec-filter-r3", "S1", "FAIL", "WO-2", "2026-12-17T09:00:00Z"},
        {"rec-filter-r4", "S3", "PASS", "WO-2", "2026-12-17T09:30:00+00:00"},
        // Another zone, the same instant as 10:00Z.
        {"rec-filter-r5", "S1", "PASS", "WO-2", "2026-12-17T11:00:00+01:00"},
    };
    for (const auto& f : fixture) {
        Json r = record(f.id, f.serial, f.verdict, f.startedAt);
        r["work_order"] = f.workOrder;
        store(r);
    }
    // Ids are newest first. total counts every match whatever limit and offset say; for example,
    // serial=S1&limit=2 lists two records but total is 3, and offset=9 lists none with total 5.
    // "serial=s1" shows that serials match case-sensitively.
    const struct {
        std::string query;
        std::vector<std::string> ids;
        int total;
    } cases[] = {
        {"", {"rec-filter-r5", "rec-filter-r4", "rec-filter-r3", "rec-filter-r2", "rec-filter-r1"}, 5},
        {"serial=S1", {"rec-filter-r5", "rec-filter-r3", "rec-filter-r1"}, 3},
        {"serial=s1", {}, 0},
        {"verdict=FAIL", {"rec-filter-r3", "rec-filter-r2"}, 2},
        {"work_order=WO-2", {"rec-filter-r5", "rec-filter-r4", "rec-filter-r3"}, 3},
        {"from=2026-12-17T09:00:00Z", {"rec-filter-r5", "rec-filter-r4", "rec-filter-r3"}, 3},
        {"to=2026-12-17T09:00:00Z", {"rec-filter-r2", "rec-filter-r1"}, 2},
        {"from=2026-12-17T08:30:00Z&to=2026-12-17T10:00:00Z&verdict=PASS", {"rec-filter-r4"}, 1},
        {"from=2026-12-17T10:30:00%2B01:00", {"rec-filter-r5", "rec-filter-r4"}, 2},  // 09:30Z
        {"serial=S1&limit=2", {"rec-filter-r5", "rec-filter-r3"}, 3},
        {"serial=S1&limit=2&offset=2", {"rec-filter-r1"}, 3},
        {"offset=9", {}, 5},
    };
    // Time bounds: from=09:00 includes r3, which starts at 09:00, while to=09:00 leaves it out.
    // "%2B" is an encoded "+", so 10:30+01:00 is 09:30Z, and r4, which starts exactly then, is
    // included.
    for (const auto& c : cases) {
        const Json h = station().getJson("/api/records?" + c.query);
        EXPECT_EQ(ids(h), c.ids) << c.query;
        EXPECT_EQ(h["total"], c.total) << c.query;
    }
    std::vector<int> s1;
    const Json history = station().getJson("/api/records?serial=S1");
    for (const auto& r : history["records"]) s1.push_back(r["attempt"].get<int>());
    // S1's three records, newest first, are its attempts 3, 2 and 1.
    EXPECT_EQ(s1, (std::vector<int>{3, 2, 1}));

    // Each bad query gives 400 naming its parameter. "S1;x" is refused as the query as a whole, a
    // 20-digit offset is too large, and "%2B5" decodes to "+5", which limit refuses.
    const struct {
        std::string query;
        std::string field;
    } bad[] = {{"limit=0", "limit"},        {"limit=1001", "limit"},
               {"limit=ten", "limit"},      {"offset=-1", "offset"},
               {"from=yesterday", "from"},  {"to=2026-13-01T00:00:00Z", "to"},
               {"verdict=SKIP", "verdict"}, {"serial=", "serial"},
               {"serial=S1;x", "query"},    {"offset=99999999999999999999", "offset"},
               {"limit=%2B5", "limit"}};
    for (const auto& c : bad) {
        auto a = station().get("/api/records?" + c.query);
        ASSERT_TRUE(a) << c.query;
        EXPECT_EQ(a->status, 400) << c.query;
        EXPECT_EQ(Json::parse(a->body, nullptr, false)["field"], c.field) << c.query << ": " << a->body;
    }
}

TEST_P(Records, ExportsTheSelectionAsCsvJsonAndJunit) {
    Json a = record(
        "rec-export-01", "100200310", "FAIL", "2026-12-17T08:00:00Z",
        Json::array({step("wifi_signal", -80.5, "FAIL", "dBm", -75, -10),
                     step("temperature", 23, "PASS", "\u00b0C", 5, 50),
                     step("ble_signal", nullptr, "ERROR", "dBm", -90, 0), step("clock_offset", nullptr, "SKIP")}));
    // Text that CSV must quote and XML must escape.
    a["station"] = "line \"A\", bay 2";
    // A comma, a line end, "<", ">" and "&" make both CSV quoting and XML escaping necessary.
    a["steps"][0]["note"] = "weak signal,\nretry with <antenna> & check";
    a["page_version"] = "0.1.0+page";  // the others come from a page that does not say
    store(a);
    store(record("rec-export-02", "100200311", "PASS", "2026-12-17T09:00:00Z",
                 Json::array({step("ping", "OK", "PASS")})));
    store(record("rec-export-03", "100200312", "PASS", "2026-12-17T10:00:00Z"));  // no steps

    // CSV: a header, one line per step, the record without steps on a line of its own.
    auto csv = station().get("/api/export?format=csv");
    ASSERT_TRUE(csv);
    ASSERT_EQ(csv->status, 200);
    EXPECT_EQ(csv->header("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(csv->header("Content-Disposition"), "attachment; filename=\"station-records.csv\"");
    const auto rows = parseCsv(csv->body);
    // A header, record 3 alone, record 2's one step, and record 1's four steps make seven rows.
    ASSERT_EQ(rows.size(), 1U + 1U + 1U + 4U);
    const auto& head = rows[0];
    // The index of a header column by its name.
    const auto col = [&](const std::string& name) {
        return static_cast<std::size_t>(std::find(head.begin(), head.end(), name) - head.begin());
    };
    // Equal cell counts on every row show that quoted commas and line ends stayed inside their
    // cells.
    for (const auto& row : rows) ASSERT_EQ(row.size(), head.size());
    // Newest first: record 3 (no steps), record 2, then record 1's four steps in order.
    EXPECT_EQ(rows[1][col("record_id")], "rec-export-03");
    EXPECT_EQ(rows[1][col("step")], "");
    EXPECT_EQ(rows[2][col("step")], "ping");
    EXPECT_EQ(rows[2][col("value")], "OK");
    EXPECT_EQ(rows[3][col("record_id")], "rec-export-01");
    EXPECT_EQ(rows[3][col("station")], "line \"A\", bay 2");
    EXPECT_EQ(rows[3][col("step")], "wifi_signal");
    // The reading keeps its fraction, "-80.5", while the whole-number limit is written "-75".
    EXPECT_EQ(rows[3][col("value")], "-80.5");
    EXPECT_EQ(rows[3][col("low")], "-75");
    EXPECT_EQ(rows[3][col("step_verdict")], "FAIL");
    EXPECT_EQ(rows[3][col("note")], "weak signal,\nretry with <antenna> & check");
    EXPECT_EQ(rows[3][col("attempt")], "1");
    EXPECT_EQ(rows[4][col("unit")], "\u00b0C");
    // Row 5 is ble_signal, whose null value becomes an empty cell.
    EXPECT_EQ(rows[5][col("value")], "");
    EXPECT_EQ(rows[6][col("step_verdict")], "SKIP");
    // The versions: the server's on every record, the page's where it said it.
    for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i][col("server_version")], kStationVersion);
    EXPECT_EQ(rows[1][col("page_version")], "");
    EXPECT_EQ(rows[3][col("page_version")], "0.1.0+page");

    // JSON: the whole records, as GET /api/records/{id} gives them, each with its overrides,
    // finalize results and set-asides (none here).
    auto json = station().get("/api/export?format=json&serial=100200310");
    ASSERT_TRUE(json);
    ASSERT_EQ(json->status, 200);
    EXPECT_EQ(json->header("Content-Disposition"), "attachment; filename=\"station-records-100200310.json\"");
    const Json all = Json::parse(json->body);
    ASSERT_EQ(all.size(), 1U);
    EXPECT_EQ(all[0], station().getJson("/api/records/rec-export-01"));
    EXPECT_EQ(all[0]["overrides"], Json::array());
    EXPECT_EQ(all[0]["page_version"], "0.1.0+page");
    EXPECT_EQ(all[0]["server_version"], kStationVersion);

    // JUnit: a suite per record, a case per step; FAIL a failure, ERROR an error, SKIP skipped.
    auto junit = station().get("/api/export?format=junit&from=2026-12-17T07:00:00Z&to=2026-12-17T09:30:00Z");
    ASSERT_TRUE(junit);
    ASSERT_EQ(junit->status, 200);
    EXPECT_EQ(junit->header("Content-Type"), "application/xml; charset=utf-8");
    EXPECT_EQ(junit->header("Content-Disposition"), "attachment; filename=\"station-records.xml\"");
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(junit->body.c_str())) << junit->body;
    const auto suites = doc.child("testsuites");
    EXPECT_EQ(std::distance(suites.children("testsuite").begin(), suites.children("testsuite").end()), 2);
    EXPECT_EQ(suites.attribute("tests").as_int(), 5);
    EXPECT_EQ(suites.attribute("failures").as_int(), 1);
    EXPECT_EQ(suites.attribute("errors").as_int(), 1);
    EXPECT_EQ(suites.attribute("skipped").as_int(), 1);
    const auto failed = suites.find_child_by_attribute("testsuite", "id", "rec-export-01");
    ASSERT_TRUE(failed);
    EXPECT_EQ(std::string(failed.attribute("hostname").value()), "line \"A\", bay 2");
    EXPECT_EQ(failed.attribute("failures").as_int(), 1);
    const auto property = [](pugi::xml_node suite, const char* name) {
        return std::string(
            suite.child("properties").find_child_by_attribute("property", "name", name).attribute("value").value());
    };
    EXPECT_EQ(property(failed, "server_version"), kStationVersion);
    EXPECT_EQ(property(failed, "page_version"), "0.1.0+page");
    const auto passed = suites.find_child_by_attribute("testsuite", "id", "rec-export-02");
    EXPECT_EQ(property(passed, "server_version"), kStationVersion);
    EXPECT_TRUE(passed.child("properties").find_child_by_attribute("property", "name", "page_version"))
        << "an unknown page version is an empty property, not a missing one";
    EXPECT_EQ(property(passed, "page_version"), "");
    const auto wifi = failed.find_child_by_attribute("testcase", "name", "wifi_signal");
    EXPECT_EQ(std::string(wifi.child("failure").attribute("message").value()),
              "weak signal,\nretry with <antenna> & check");
    // The JUnit time attribute is in seconds with three decimals.
    EXPECT_EQ(std::string(wifi.attribute("time").value()), "1.500");
    EXPECT_TRUE(failed.find_child_by_attribute("testcase", "name", "ble_signal").child("error"));
    EXPECT_TRUE(failed.find_child_by_attribute("testcase", "name", "clock_offset").child("skipped"));
    // A PASS step has no failure element.
    EXPECT_FALSE(failed.find_child_by_attribute("testcase", "name", "temperature").child("failure"));

    // An unknown format gives 400 naming the format parameter.
    auto bad = station().get("/api/export?format=pdf");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    EXPECT_EQ(Json::parse(bad->body)["field"], "format");
}

// A unit cut off mid-sequence is stored ERROR with the steps it did: it is found by its
// verdict, every export says ERROR (JUnit as an error, never a failure), and the dashboard
// does not count it as passed.
TEST_P(Records, AnErrorRecordIsKeptFoundExportedAndNotAPass) {
    Json cut = record("rec-error-01", "100200330", "ERROR", "2026-12-17T08:00:00Z",
                      Json::array({step("ping", "OK", "PASS"), step("wifi_signal", nullptr, "ERROR", "dBm", -75, -10),
                                   step("temperature", nullptr, "SKIP")}));
    cut["note"] = "interrupted";
    cut["steps"][1]["note"] = "interrupted: the page was reloaded or closed";
    store(cut);
    // The same unit again, passing; another unit passing; a third cut off and never rerun.
    store(
        record("rec-error-02", "100200330", "PASS", "2026-12-17T08:10:00Z", Json::array({step("ping", "OK", "PASS")})));
    store(
        record("rec-error-03", "100200331", "PASS", "2026-12-17T08:20:00Z", Json::array({step("ping", "OK", "PASS")})));
    // There are four records: rec-error-01 ERROR and then rec-error-02 PASS on one unit,
    // rec-error-03 PASS on a second unit, and rec-error-04 ERROR on a third.
    store(record("rec-error-04", "100200332", "ERROR", "2026-12-17T08:30:00Z",
                 Json::array({step("ping", nullptr, "ERROR")})));

    const Json back = station().getJson("/api/records/rec-error-01");
    EXPECT_EQ(back["verdict"], "ERROR");
    EXPECT_EQ(back["note"], "interrupted");
    EXPECT_EQ(back["attempt"], 1);
    ASSERT_EQ(back["steps"].size(), 3U);
    EXPECT_EQ(back["steps"][1]["verdict"], "ERROR");

    const struct {
        std::string query;
        std::vector<std::string> ids;
    } filters[] = {
        {"verdict=ERROR", {"rec-error-04", "rec-error-01"}},
        {"verdict=FAIL", {}},
        {"verdict=PASS", {"rec-error-03", "rec-error-02"}},
    };
    // ERROR is a verdict filter of its own, and verdict=FAIL is empty because no record is FAIL.
    for (const auto& f : filters) EXPECT_EQ(ids(station().getJson("/api/records?" + f.query)), f.ids) << f.query;

    auto csv = station().get("/api/export?format=csv&verdict=ERROR");
    ASSERT_TRUE(csv);
    ASSERT_EQ(csv->status, 200);
    const auto rows = parseCsv(csv->body);
    // The header plus rec-error-04's one step and rec-error-01's three steps.
    ASSERT_EQ(rows.size(), 1U + 1U + 3U);
    const auto col = static_cast<std::size_t>(std::find(rows[0].begin(), rows[0].end(), "verdict") - rows[0].begin());
    for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i].at(col), "ERROR") << i;

    auto json = station().get("/api/export?format=json&serial=100200330");
    ASSERT_TRUE(json);
    ASSERT_EQ(json->status, 200);
    const Json all = Json::parse(json->body);
    ASSERT_EQ(all.size(), 2U);
    // Newest first, so index 1 is the older rec-error-01, identical to what GET returned.
    EXPECT_EQ(all[1], back);

    auto junit = station().get("/api/export?format=junit&serial=100200330");
    ASSERT_TRUE(junit);
    ASSERT_EQ(junit->status, 200);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(junit->body.c_str())) << junit->body;
    const auto suites = doc.child("testsuites");
    // This export holds rec-error-01 and rec-error-02. The one ERROR step counts under errors, and
    // nothing counts as a failure.
    EXPECT_EQ(suites.attribute("errors").as_int(), 1);
    EXPECT_EQ(suites.attribute("failures").as_int(), 0);
    const auto suite = suites.find_child_by_attribute("testsuite", "id", "rec-error-01");
    ASSERT_TRUE(suite);
    const auto property = [&](const char* name) {
        return std::string(
            suite.child("properties").find_child_by_attribute("property", "name", name).attribute("value").value());
    };
    EXPECT_EQ(property("verdict"), "ERROR");
    EXPECT_EQ(property("note"), "interrupted");
    EXPECT_EQ(suite.attribute("errors").as_int(), 1);
    EXPECT_EQ(suite.attribute("failures").as_int(), 0);
    const auto wifi = suite.find_child_by_attribute("testcase", "name", "wifi_signal");
    EXPECT_EQ(std::string(wifi.child("error").attribute("type").value()), "ERROR");
    EXPECT_FALSE(wifi.child("failure"));
    EXPECT_FALSE(suites.find_child_by_attribute("testsuite", "id", "rec-error-02")
                     .child("properties")
                     .find_child_by_attribute("property", "name", "note"))
        << "a record without a note has no note property";

    // Three units: only 100200331 passed at its first attempt; 100200330 passed at its second.
    const Json d = station().getJson("/api/dashboard");
    // Four records of three serials. The first-pass yield counts 100200331 only, so 1/3. The final
    // yield counts units whose latest record passed, 100200330 and 100200331, so 2/3. ERROR steps
    // from rec-error-04 and rec-error-01 appear in failures_by_step, while the SKIP does not.
    EXPECT_EQ(d["units"], 3);
    EXPECT_EQ(d["records"], 4);
    EXPECT_DOUBLE_EQ(d["first_pass_yield"].get<double>(), 1.0 / 3.0);
    EXPECT_DOUBLE_EQ(d["final_yield"].get<double>(), 2.0 / 3.0);
    EXPECT_EQ(d["failures_by_step"], Json::parse(R"([{"step":"ping","count":1},{"step":"wifi_signal","count":1}])"));
}

// Exports go out chunked as they are read; HEAD gets the head alone. A client that leaves in
// the middle of a large export leaves no connection of the pool stuck in its query.
TEST_P(Records, ExportsStreamAndAClientLeavingEarlyHarmsNothing) {
    // Sixty records, each carrying a 200 KiB step body, make an export of about 12 MiB.
    const std::string body(200 * 1024, 'b');
    for (int i = 0; i < 60; ++i) {
        Json r = record("rec-stream-" + std::to_string(1000 + i), "1002004" + std::to_string(10 + i), "PASS",
                        "2026-12-17T08:00:00Z", Json::array({step("ping", "OK", "PASS")}));
        r["steps"][0]["body"] = body;
        store(r);
    }
    // A raw client, so the streaming headers can be checked as sent.
    e2e::Client reader(station().port());
    reader.send("GET /api/export?format=json HTTP/1.1\r\nHost: 127.0.0.1\r\n" + station().sessionHeaders() + "\r\n");
    auto whole = reader.read(std::chrono::seconds(60));  // 12 MiB, on a busy machine too
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->status, 200);
    // Chunked transfer with no Content-Length shows that the body is written while it is read, not
    // built first.
    EXPECT_EQ(whole->header("Transfer-Encoding"), "chunked");
    EXPECT_FALSE(whole->has("Content-Length"));
    EXPECT_EQ(Json::parse(whole->body).size(), 60U);

    // HEAD returns the export's headers with an empty body.
    auto head = e2e::request(station().port(), "HEAD /api/export?format=csv HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                                   station().sessionHeaders() + "\r\n");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(head->body, "");

    // Each of three clients reads the first bytes of a large export and then gives up the
    // connection with c.reset().
    for (int i = 0; i < 3; ++i) {
        e2e::Client c(station().port());
        c.send("GET /api/export?format=json HTTP/1.1\r\nHost: 127.0.0.1\r\n" + station().sessionHeaders() + "\r\n");
        char some[4096];
        ASSERT_GT(::recv(c.fd(), some, sizeof some, 0), 0);
        c.reset();
    }
    // More requests than the pool holds connections: each would meet a stuck one.
    for (int i = 0; i < 12; ++i) {
        auto list = station().get("/api/records?limit=1");
        ASSERT_TRUE(list);
        ASSERT_EQ(list->status, 200) << list->body;
        EXPECT_EQ(Json::parse(list->body)["total"], 60);
    }
    e2e::Client last(station().port());
    last.send("GET /api/export?format=csv HTTP/1.1\r\nHost: 127.0.0.1\r\n" + station().sessionHeaders() + "\r\n");
    auto again = last.read(std::chrono::seconds(60));  // 12 MiB again
    ASSERT_TRUE(again);
    // Sixty records of one step each, plus the header, make 61 rows.
    EXPECT_EQ(parseCsv(again->body).size(), 61U);
}

TEST_P(Records, DashboardOfAKnownShift) {
    // Period 08:00-10:00. A passes at once; B fails, then passes; C fails; D was first
    // tested before the period and fails in it; E is tested after it.
    const auto wifi = [](double v) { return step("wifi_signal", v, v < -75 ? "FAIL" : "PASS", "dBm", -75, -10); };
    const auto temp = [](double v) { return step("temperature", v, v > 50 ? "FAIL" : "PASS", "\u00b0C", 5, 50); };
    store(record("rec-dash-d1", "D", "PASS", "2026-12-17T07:00:00Z", Json::array({wifi(-40)})));
    store(record("rec-dash-a1", "A", "PASS", "2026-12-17T08:10:00Z", Json::array({wifi(-50), temp(23.5)})));
    store(record("rec-dash-b1", "B", "FAIL", "2026-12-17T08:20:00Z", Json::array({wifi(-80), temp(24)})));
    store(record("rec-dash-c1", "C", "FAIL", "2026-12-17T08:30:00Z",
                 Json::array({wifi(-60), temp(60), step("ble_signal", nullptr, "ERROR", "dBm", -90, 0)})));
    store(record("rec-dash-b2", "B", "PASS", "2026-12-17T09:05:00Z", Json::array({wifi(-55), temp(25)})));
    store(record("rec-dash-d2", "D", "FAIL", "2026-12-17T09:10:00Z", Json::array({wifi(-90)})));
    store(record("rec-dash-e1", "E", "PASS", "2026-12-17T10:30:00Z", Json::array({wifi(-30)})));

    // The period holds A1, B1, C1, B2 and D2: five records of four units. Only A, B and C were
    // first tested in the period, and of those only A passed at once, giving 1/3. The latest
    // results of A, B, C and D are pass, pass, fail, fail, giving 0.5.
    const Json d = station().getJson("/api/dashboard?from=2026-12-17T08:00:00Z&to=2026-12-17T10:00:00Z");
    EXPECT_EQ(d["units"], 4);
    EXPECT_EQ(d["records"], 5);
    EXPECT_DOUBLE_EQ(d["first_pass_yield"].get<double>(), 1.0 / 3.0);  // A of A, B, C
    EXPECT_DOUBLE_EQ(d["final_yield"].get<double>(), 0.5);             // A, B of A, B, C, D
    // wifi fails on B1 (-80) and D2 (-90), temperature on C1 (60), and ble_signal as an ERROR. The
    // list is ordered by count, with ties by name.
    EXPECT_EQ(d["failures_by_step"], Json::parse(R"([{"step":"wifi_signal","count":2},
        {"step":"ble_signal","count":1},{"step":"temperature","count":1}])"));
    // Units by hour: A, B and C from 08:00, then B and D from 09:00.
    EXPECT_EQ(d["units_per_hour"], Json::parse(R"([{"hour":"2026-12-17T08:00:00Z","units":3},
        {"hour":"2026-12-17T09:00:00Z","units":2}])"));
    const Json& w = d["histograms"]["wifi_signal"];
    EXPECT_EQ(w["unit"], "dBm");
    EXPECT_EQ(w["low"], -75.0);
    EXPECT_EQ(w["high"], -10.0);
    ASSERT_EQ(w["bins"].size(), 10U);
    // -90 .. -50 in steps of 4: -90, -80, -60, -55, -50 (the top value in the last bin).
    std::vector<int> counts;
    for (const auto& b : w["bins"]) counts.push_back(b["count"].get<int>());
    // The span is -50 - (-90) = 40, so each bin is 4 wide. -80 falls in bin 2 (10/4 = 2.5), -60 in
    // bin 7, -55 in bin 8, and -50 as the top value in bin 9. The bins follow the readings, not
    // the -75 to -10 limits reported beside them.
    EXPECT_EQ(counts, (std::vector<int>{1, 0, 1, 0, 0, 0, 0, 1, 1, 1}));
    EXPECT_EQ(w["bins"][0]["low"], -90.0);
    EXPECT_EQ(w["bins"][9]["high"], -50.0);
    const Json& t = d["histograms"]["temperature"];
    int temps = 0;
    for (const auto& b : t["bins"]) temps += b["count"].get<int>();
    // The four temperature readings: 23.5, 24, 60 and 25.
    EXPECT_EQ(temps, 4);
    EXPECT_EQ(t["unit"], "\u00b0C");
    EXPECT_TRUE(d["histograms"]["ble_signal"]["bins"].empty()) << "an ERROR without a value has no reading";
    EXPECT_TRUE(d["histograms"]["clock_offset"]["bins"].empty());

    // Without a period: every record. E and D1 join; D's latest is still its failure.
    const Json everything = station().getJson("/api/dashboard");
    // Every record: A, D and E passed their first test, so 3/5. The latest results of A, B and E
    // are passes, while C and D (through D2) fail, so 3/5.
    EXPECT_EQ(everything["units"], 5);
    EXPECT_EQ(everything["records"], 7);
    EXPECT_DOUBLE_EQ(everything["first_pass_yield"].get<double>(), 3.0 / 5.0);  // A, D, E
    EXPECT_DOUBLE_EQ(everything["final_yield"].get<double>(), 3.0 / 5.0);       // A, B, E

    // An empty period has no yields.
    const Json empty = station().getJson("/api/dashboard?from=2027-01-01T00:00:00Z");
    // With no units in the period, the yields are null rather than zero.
    EXPECT_EQ(empty["units"], 0);
    EXPECT_TRUE(empty["first_pass_yield"].is_null());
    EXPECT_TRUE(empty["final_yield"].is_null());
}

TEST_P(Records, HealthNamesTheVersionBackendAndSchema) {
    const Json h = station().getJson("/api/health");
    // schema_version must be the version of the last migration.
    EXPECT_EQ(h, (Json{{"status", "OK"},
                       {"version", kStationVersion},
                       {"backend", backendName(GetParam())},
                       {"schema_version", migrations().back().version}}));
}

TEST_P(Records, ParallelPostsOfOneUnitGetConsecutiveAttempts) {
    constexpr int kThreads = 6;
    constexpr int kEach = 5;
    // Six threads post five records each for one serial, at the same time.
    std::atomic<int> created{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string id = "rec-par-" + std::to_string(t) + "-" + std::to_string(i);
                auto a = station().postRecord(record(id, "100200320", "PASS", "2026-12-17T08:00:00Z"));
                if (a && a->status == 201) ++created;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(created.load(), kThreads * kEach);
    std::set<int> attempts;
    // limit=1000 lets all 30 records fit on one page.
    const Json history = station().getJson("/api/records?serial=100200320&limit=1000");
    for (const auto& r : history["records"]) {
        attempts.insert(r["attempt"].get<int>());
    }
    // Thirty distinct attempts with a minimum of 1 and a maximum of 30 must be exactly 1 to 30,
    // with no gap and no duplicate.
    ASSERT_EQ(attempts.size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_EQ(*attempts.begin(), 1);
    EXPECT_EQ(*attempts.rbegin(), kThreads * kEach);
}

// The whole suite runs on SQLite and on PostgreSQL.
INSTANTIATE_TEST_SUITE_P(Backends, Records, ::testing::Values(Backend::sqlite, Backend::postgresql), backendParamName);

}  // namespace
}  // namespace kelpo::station::test
