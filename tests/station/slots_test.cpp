// The slots of each station: the rules a slot list keeps, and the real kelpo-station storing
// them per station on both backends, behind the supervisor passphrase.
#include <gtest/gtest.h>

#include "station/domain/slots.hpp"
#include "station/postgres_server.hpp"
#include "station/station_harness.hpp"
#include "station/supervisor.hpp"

namespace kelpo::station::test {
namespace {

constexpr const char* kPassphrase = "line 7 supervisor";

// Builds a slot with all three fields present; the fixture defaults to an empty string, which is
// the same value the checked form stores for a missing fixture, so lists built here compare equal
// to what the station sends back.
Json slot(const std::string& name, const std::string& address, const std::string& fixture = "") {
    return Json{{"name", name}, {"address", address}, {"fixture", fixture}};
}

TEST(SlotRules, AddressesNamesAndFixturesAreCheckedAndNeverShared) {
    // The accepted forms are a host name, an IPv4 address or a bracketed IPv6 address, each with a
    // port, and optionally an http or https scheme; 65535 is the highest port that passes.
    for (const char* ok : {"127.0.0.1:3000", "node-7.line2.local:3000", "http://10.0.0.7:80", "https://n7:443",
                           "[fe80::1]:3000", "[::ffff:10.0.0.1]:65535"}) {
        EXPECT_TRUE(validNodeAddress(ok)) << ok;
    }
    // The refused forms cover a missing or empty port, ports 0 and 65536, a trailing path, another
    // scheme, user info, a space before the colon, an unclosed bracket and a port with a letter in
    // it.
    for (const char* bad :
         {"", "127.0.0.1", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:3000/x", "ftp://10.0.0.7:21",
          "user@10.0.0.7:3000", "10.0.0.7 :3000", "[fe80::1:3000", "127.0.0.1:30a0"}) {
        EXPECT_FALSE(validNodeAddress(bad)) << bad;
    }
    // Each case names the exact field path the fault must point at; a clash between two slots is
    // reported on the later one, index 1, not the first.
    const struct {
        const char* what;
        Json slots;
        const char* field;
    } refused[] = {
        {"not a list", Json::object(), "slots"},
        {"a slot that is no object", Json::array({1}), "slots[0]"},
        {"no name", Json::array({Json{{"address", "10.0.0.1:3000"}}}), "slots[0].name"},
        {"blank name", Json::array({slot("  ", "10.0.0.1:3000")}), "slots[0].name"},
        {"name too long", Json::array({slot(std::string(33, 'n'), "10.0.0.1:3000")}), "slots[0].name"},
        {"control in name", Json::array({slot("Slot\t1", "10.0.0.1:3000")}), "slots[0].name"},
        {"no address", Json::array({Json{{"name", "Slot 1"}}}), "slots[0].address"},
        {"address without port", Json::array({slot("Slot 1", "10.0.0.1")}), "slots[0].address"},
        {"address not text", Json::array({Json{{"name", "Slot 1"}, {"address", 3000}}}), "slots[0].address"},
        {"fixture with a space", Json::array({slot("Slot 1", "10.0.0.1:3000", "FX 1")}), "slots[0].fixture"},
        {"two slots one name", Json::array({slot("Slot 1", "10.0.0.1:3000"), slot("Slot 1", "10.0.0.2:3000")}),
         "slots[1].name"},
        {"two slots one node", Json::array({slot("Slot 1", "10.0.0.1:3000"), slot("Slot 2", "10.0.0.1:3000")}),
         "slots[1].address"},
        {"two slots one fixture",
         Json::array({slot("Slot 1", "10.0.0.1:3000", "FX-1"), slot("Slot 2", "10.0.0.2:3000", "FX-1")}),
         "slots[1].fixture"},
    };
    // Every refusal must carry status 422 as well as the field, so a malformed list is a
    // validation fault rather than a bad request.
    for (const auto& c : refused) {
        const CheckedSlots checked = checkSlots(c.slots);
        ASSERT_TRUE(checked.fault.has_value()) << c.what;
        EXPECT_EQ(checked.fault->field, c.field) << c.what << ": " << checked.fault->message;
        EXPECT_EQ(checked.fault->status, 422) << c.what;
    }
    Json many = Json::array();
    for (int i = 0; i <= static_cast<int>(kMaxSlots); ++i) {
        many.push_back(slot("Slot " + std::to_string(i), "10.0.0.1:" + std::to_string(3000 + i)));
    }
    // A list that is too long is reported against the whole "slots" field.
    EXPECT_EQ(checkSlots(many).fault->field, "slots");
    // Dropping the last slot leaves exactly kMaxSlots, which passes, so the limit itself is
    // allowed.
    many.erase(many.end() - 1);
    EXPECT_FALSE(checkSlots(many).fault.has_value());

    // Stored form: names trimmed, a missing fixture blank, unknown fields dropped; two slots
    // without a fixture are no conflict.
    const CheckedSlots ok =
        checkSlots(Json::array({Json{{"name", " Slot 1 "}, {"address", "10.0.0.1:3000"}, {"colour", "red"}},
                                slot("Slot 2", "10.0.0.2:3000")}));
    ASSERT_FALSE(ok.fault.has_value());
    // The stored form is compared as text, so the key order name, address, fixture and the compact
    // formatting are part of what checkSlots must produce.
    EXPECT_EQ(ok.json, R"([{"name":"Slot 1","address":"10.0.0.1:3000","fixture":""},)"
                       R"({"name":"Slot 2","address":"10.0.0.2:3000","fixture":""}])");
}

// Runs each test once per backend, and each run gets its own freshly started Station.
class SlotApi : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        // The PostgreSQL run goes through KELPO_REQUIRE_POSTGRES before any station is built.
        if (GetParam() == Backend::postgresql) {
            KELPO_REQUIRE_POSTGRES();
        }
        // The station gets only the hash of the passphrase through its environment, and the
        // file-based hash variable is listed for unsetting.
        auto hash = hashPassphrase(kPassphrase);
        ASSERT_TRUE(hash);
        Station::Options o;
        o.backend = GetParam();
        o.env["KELPO_STATION_SUPERVISOR_HASH"] = hash.value();
        o.unset.push_back("KELPO_STATION_SUPERVISOR_HASH_FILE");
        station_ = std::make_unique<Station>(o);
    }
    Station& station() { return *station_; }
    // The passphrase's path: sent without the test's session.
    e2e::Response post(const Json& body) {
        auto a = station().postWithoutSession("/api/slots", body.dump());
        EXPECT_TRUE(a.has_value());
        return a ? *a : e2e::Response{};
    }
    // The name is put into the query as given, so callers pass it already percent-encoded.
    Json slotsOf(const std::string& name) { return station().getJson("/api/slots?station=" + name)["slots"]; }

private:
    std::unique_ptr<Station> station_;
};

TEST_P(SlotApi, EachStationKeepsItsOwnSlotsAndOnlyTheSupervisorChangesThem) {
    // An unknown station is not an error: it answers with the decoded name, an empty list and a
    // null updated_at.
    const Json none = station().getJson("/api/slots?station=line-2%20station%204");
    EXPECT_EQ(none, (Json{{"station", "line-2 station 4"}, {"slots", Json::array()}, {"updated_at", nullptr}}));

    const Json two = Json::array({slot("Slot 1", "127.0.0.1:3001", "FX-01"), slot("Slot 2", "127.0.0.1:3002")});
    const Json body{{"station", "line-2 station 4"}, {"slots", two}, {"passphrase", kPassphrase}};
    // A missing passphrase gives 401 and a wrong one gives 403; every other fault is 422 and names
    // its field in the error body.
    const struct {
        const char* what;
        Json body;
        int status;
        const char* field;
    } refused[] = {
        {"no passphrase", Json{{"station", "line-2 station 4"}, {"slots", two}}, 401, "passphrase"},
        {"wrong passphrase", Json{{"station", "line-2 station 4"}, {"slots", two}, {"passphrase", "guess"}}, 403,
         "passphrase"},
        {"no station", Json{{"slots", two}, {"passphrase", kPassphrase}}, 422, "station"},
        {"blank station", Json{{"station", "  "}, {"slots", two}, {"passphrase", kPassphrase}}, 422, "station"},
        {"no slots", Json{{"station", "s"}, {"passphrase", kPassphrase}}, 422, "slots"},
        {"a bad address",
         Json{{"station", "line-2 station 4"},
              {"slots", Json::array({slot("Slot 1", "127.0.0.1")})},
              {"passphrase", kPassphrase}},
         422, "slots[0].address"},
    };
    for (const auto& c : refused) {
        const auto a = post(c.body);
        EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
        EXPECT_EQ(Json::parse(a.body, nullptr, false).value("field", ""), c.field) << c.what;
    }
    // Checked only after every refused post, so no refusal, including one with the right
    // passphrase, may leave slots behind.
    EXPECT_EQ(slotsOf("line-2%20station%204"), Json::array()) << "nothing stored by a refused change";

    // The reply echoes the stored list; "Slot 2" matches even though it had no fixture, because
    // slot() already sent an empty one.
    const auto stored = post(body);
    ASSERT_EQ(stored.status, 200) << stored.body;
    EXPECT_EQ(Json::parse(stored.body)["slots"], two);
    EXPECT_EQ(slotsOf("line-2%20station%204"), two);
    EXPECT_EQ(slotsOf("line-3"), Json::array()) << "another station has none";

    // A change replaces the whole list.
    const Json one = Json::array({slot("Slot A", "127.0.0.1:3009")});
    // The second station name has no space, so its query needs no encoding.
    ASSERT_EQ(post(Json{{"station", "line-2 station 4"}, {"slots", one}, {"passphrase", kPassphrase}}).status, 200);
    ASSERT_EQ(post(Json{{"station", "line-3"}, {"slots", two}, {"passphrase", kPassphrase}}).status, 200);
    EXPECT_EQ(slotsOf("line-2%20station%204"), one);
    EXPECT_EQ(slotsOf("line-3"), two);

    // Leaving out the station query is a malformed request, 400, not a 422 field fault.
    const auto noStation = station().get("/api/slots");
    ASSERT_TRUE(noStation.has_value());
    EXPECT_EQ(noStation->status, 400);
    // After both the wrong and the right passphrase have been sent, the station's error output
    // must not contain the passphrase.
    EXPECT_EQ(station().process().err().find(kPassphrase), std::string::npos);
}

// Each instance is named after its backend through backendName, so a failure shows which store it
// ran against.
INSTANTIATE_TEST_SUITE_P(Backends, SlotApi, ::testing::Values(Backend::sqlite, Backend::postgresql),
                         [](const ::testing::TestParamInfo<Backend>& p) { return backendName(p.param); });

}  // namespace
}  // namespace kelpo::station::test
