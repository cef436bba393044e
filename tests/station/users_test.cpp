// The station's users and roles: the one table of rights against the README's, and the
// user commands on both backends, with and without a server running.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "station/access.hpp"
#include "station/postgres_server.hpp"
#include "station/station_harness.hpp"
#include "station/storage/postgres.hpp"
#include "station/storage/sqlite.hpp"
#include "station/supervisor.hpp"

namespace kelpo::station::test {
namespace {

// The README's table of rights: action name -> one cell per role, in the order of kRoles.
std::map<std::string, std::vector<bool>> readmeTable() {
    // A missing README gives an empty map, which the table test's ASSERT catches.
    std::ifstream f(e2e::sourceDir() + "/README.md");
    std::string line;
    std::map<std::string, std::vector<bool>> rows;
    bool inTable = false;
    while (std::getline(f, line)) {
        // rfind with position 0 is a prefix test. The header must match exactly, this column order
        // included, or the table is not found.
        if (line.rfind("| Action | operator | technician | supervisor | engineer | admin |", 0) == 0) {
            inTable = true;
            // Skips the |---| separator row so it is not read as an action.
            std::getline(f, line);  // the separator
            continue;
        }
        if (!inTable) continue;
        // The table ends at the first blank line or line not starting with '|', and also at end of
        // file.
        if (line.empty() || line.front() != '|') break;
        std::vector<std::string> cells;
        // Dropping the leading '|' makes cells[0] the action. getline does not yield an empty cell
        // after the final '|'. So "| `run-unit` | yes |  |" gives "`run-unit`", "yes" and "" once
        // trimmed.
        std::stringstream in(line.substr(1));
        std::string cell;
        while (std::getline(in, cell, '|')) {
            const auto a = cell.find_first_not_of(' ');
            const auto b = cell.find_last_not_of(' ');
            // Trims spaces only; an all-space cell becomes empty, meaning not allowed.
            cells.push_back(a == std::string::npos ? "" : cell.substr(a, b - a + 1));
        }
        // One action cell plus one per role; short rows are reported and skipped, not indexed out
        // of range.
        if (cells.size() < 1 + kRoleCount) {
            ADD_FAILURE() << "README row with too few cells: " << line;
            continue;
        }
        std::string name = cells[0];
        // Strips the backticks of a code-formatted name. "``" alone (size 2) is kept as it is.
        if (name.size() > 2 && name.front() == '`' && name.back() == '`') name = name.substr(1, name.size() - 2);
        std::vector<bool> allowed;
        for (std::size_t i = 1; i <= kRoleCount; ++i) {
            // Any other text is flagged and counted as not allowed.
            EXPECT_TRUE(cells[i].empty() || cells[i] == "yes") << "a cell is \"yes\" or empty: " << line;
            allowed.push_back(cells[i] == "yes");
        }
        // A duplicated action name keeps its last row.
        rows[name] = allowed;
    }
    return rows;
}

TEST(AccessTable, TheReadmeShowsExactlyTheRightsTheStationChecks) {
    const auto readme = readmeTable();
    ASSERT_FALSE(readme.empty()) << "README.md has no table of rights";
    // Equal sizes, plus every permission found below, make README rows and permissions correspond
    // one to one.
    EXPECT_EQ(readme.size(), permissions().size()) << "every action has one row in the README, no more";
    for (const Permission& p : permissions()) {
        const auto row = readme.find(std::string(p.name));
        if (row == readme.end()) {
            ADD_FAILURE() << "the README has no row for " << p.name;
            continue;
        }
        for (const UserRole r : kRoles) {
            // Indexes the row by the role's numeric value, so this relies on each role's value
            // being its position in kRoles; at() throws if it is out of range.
            EXPECT_EQ(row->second.at(static_cast<std::size_t>(r)), allows(r, p.action))
                << roleName(r) << " / " << p.name;
        }
    }
}

TEST(AccessTable, RoleNamesAreExactAndEveryRoleHasSomeRight) {
    for (const UserRole r : kRoles) {
        // Each role's name must map back to the same role.
        EXPECT_EQ(roleFromName(roleName(r)), r);
        bool any = false;
        // A role that allows nothing would be useless, so at least one permission must allow each
        // role.
        for (const Permission& p : permissions()) any = any || allows(r, p.action);
        EXPECT_TRUE(any) << roleName(r);
    }
    for (const char* notARole : {"", "Operator", "ADMIN", "root", "operator ", "super"}) {
        // Case, a trailing blank and the empty string all fail, so role names match exactly.
        EXPECT_FALSE(roleFromName(notARole)) << '"' << notARole << '"';
    }
}

// The database of a station, opened beside it as the tests' own connection.
std::unique_ptr<sql::Connection> openBeside(const Station& s) {
    // An empty conninfo means the SQLite backend, whose file lives in the data directory.
    auto c = s.conninfo().empty() ? sql::openSqlite(s.dataDir() + "/records.db") : sql::openPostgres(s.conninfo());
    if (!c) throw std::runtime_error("open the station's database: " + c.error().message);
    return std::move(c.value());
}

class UserCommand : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        if (GetParam() == Backend::postgresql) {
            // PostgreSQL runs go through KELPO_REQUIRE_POSTGRES before each test body.
            KELPO_REQUIRE_POSTGRES();
        }
    }
};

TEST_P(UserCommand, AddListAndDisableWorkWithAndWithoutTheServer) {
    std::map<std::string, std::string> env;
    e2e::TempDir dir;
    Station::Options o;
    o.backend = GetParam();
    // With no login user from the harness, the two users added here are the only rows counted
    // below.
    o.loginRole = "";  // the users are the test's alone
    // The env passed to runStation points the commands at the same database the station uses
    // below.
    if (GetParam() == Backend::sqlite) {
        o.dataDir = dir.path() + "/data";
        env["KELPO_STATION_DATA"] = o.dataDir;
    } else {
        o.conninfo = PostgresServer::shared()->createDatabase();
        env["KELPO_STATION_DATABASE"] = o.conninfo;
    }
    // No server yet: the command makes the database itself.
    const auto first = runStation(env, {"user", "add", "--name", "ADM-0001", "--role", "admin"}, "9182 7364\n");
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out.find("9182"), std::string::npos) << "the PIN is never shown";
    EXPECT_EQ(first.err.find("9182"), std::string::npos) << "the PIN is never shown";

    // The station starts on a database that already has a user, made by the command.
    const Station station(o);
    station.addUser("anna.k", "supervisor", "4711");
    const auto list = runStation(env, {"user", "list"});
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("ADM-0001\tadmin\tactive\t"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("anna.k\tsupervisor\tactive\t"), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find("argon2"), std::string::npos) << "the list shows no hash";

    // Only a salted Argon2id hash is kept, and only the PIN opens it.
    auto db = openBeside(station);
    // Ordered by name: "ADM-0001" sorts before "anna.k" because 'A' (0x41) precedes 'a' (0x61), so
    // row 1 is anna's.
    auto hashes = db->query("SELECT name, secret_hash FROM users ORDER BY name", {});
    ASSERT_TRUE(hashes) << hashes.error().message;
    ASSERT_EQ(hashes->size(), 2U);
    const std::string annaHash = hashes->at(1).text(1);
    EXPECT_TRUE(looksLikeHash(annaHash)) << annaHash;
    // A Supervisor built from the stored hash accepts the right PIN and rejects one differing in
    // the last digit.
    EXPECT_TRUE(Supervisor(annaHash).accepts("4711"));
    EXPECT_FALSE(Supervisor(annaHash).accepts("4712"));
    EXPECT_TRUE(Supervisor(hashes->at(0).text(1)).accepts("9182 7364"));

    // A name is never reused, not even by the same role.
    const auto again = runStation(env, {"user", "add", "--name", "anna.k", "--role", "supervisor"}, "1111\n");
    // A duplicate name ends with exit code 1 and an explanation.
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("exists already"), std::string::npos) << again.err;

    const auto off = runStation(env, {"user", "disable", "anna.k"});
    EXPECT_EQ(off.status, 0) << off.err;
    // Disabling twice is not an error: exit code 0 with a note.
    const auto twice = runStation(env, {"user", "disable", "anna.k"});
    EXPECT_EQ(twice.status, 0) << twice.err;
    EXPECT_NE(twice.out.find("disabled already"), std::string::npos) << twice.out;
    const auto nobody = runStation(env, {"user", "disable", "nobody"});
    EXPECT_EQ(nobody.status, 1);
    EXPECT_NE(nobody.err.find("no user named nobody"), std::string::npos) << nobody.err;
    const auto after = runStation(env, {"user", "list"});
    // For a disabled user, the status field is followed by a space, not by the tab that follows
    // "active".
    EXPECT_NE(after.out.find("anna.k\tsupervisor\tdisabled "), std::string::npos) << after.out;
    EXPECT_NE(after.out.find("ADM-0001\tadmin\tactive\t"), std::string::npos) << after.out;

    // The database itself keeps users: none is removed or renamed.
    EXPECT_FALSE(db->query("DELETE FROM users WHERE name = $1", {std::string("anna.k")}));
    EXPECT_FALSE(db->query("UPDATE users SET name = $1 WHERE name = $2", {std::string("anna"), std::string("anna.k")}));
    auto count = db->query("SELECT COUNT(*) FROM users", {});
    ASSERT_TRUE(count);
    // Both users are still there after the refused changes.
    EXPECT_EQ(count->front().integer(0), 2);
}

TEST_P(UserCommand, RefusalsStoreNothingAndSayWhy) {
    Station::Options o;
    o.backend = GetParam();
    o.loginRole = "";  // the users are the test's alone
    // No user is created by the harness, so an empty list at the end proves every case stored
    // nothing.
    const Station station(o);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string input;
        int status;
        const char* says;
    };
    // Exit code 1 marks a well-formed command with bad input; exit code 2 marks a usage error.
    const std::vector<Case> cases = {
        {"an unknown role", {"user", "add", "--name", "bob", "--role", "boss"}, "1234\n", 1, "no role \"boss\""},
        {"a role in capitals", {"user", "add", "--name", "bob", "--role", "Admin"}, "1234\n", 1, "no role"},
        {"a blank in the name", {"user", "add", "--name", "bo b", "--role", "operator"}, "1234\n", 1, "user name"},
        {"a name too long",
         {"user", "add", "--name", std::string(65, 'b'), "--role", "operator"},
         "1234\n",
         1,
         "user name"},
        {"a PIN too short", {"user", "add", "--name", "bob", "--role", "operator"}, "123\n", 1, "4 to 1024"},
        {"a PIN too long",
         {"user", "add", "--name", "bob", "--role", "operator"},
         std::string(1025, '7') + "\n",
         1,
         "4 to 1024"},
        {"a control character in the PIN",
         {"user", "add", "--name", "bob", "--role", "operator"},
         "12\t34\n",
         1,
         "control characters"},
        {"no standard input", {"user", "add", "--name", "bob", "--role", "operator"}, "", 1, "standard input"},
        {"the PIN as an argument",
         {"user", "add", "--name", "bob", "--role", "operator", "--pin", "1234"},
         "",
         2,
         "usage"},
        {"no role", {"user", "add", "--name", "bob"}, "1234\n", 2, "usage"},
        {"no verb", {"user"}, "", 2, "usage"},
        {"an unknown verb", {"user", "remove", "bob"}, "", 2, "usage"},
        {"list with an argument", {"user", "list", "bob"}, "", 2, "usage"},
    };
    for (const Case& c : cases) {
        // The refusals are made while the station runs, against its database.
        const auto r = runStation(station.databaseEnv(), c.args, c.input);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.what << ": " << r.err;
    }
    const auto list = runStation(station.databaseEnv(), {"user", "list"});
    EXPECT_EQ(list.status, 0) << list.err;
    // Empty output: no case left a user behind.
    EXPECT_EQ(list.out, "") << "nothing was stored";
}

// A user's session on the real station, its requests sent as a browser of the station's
// own origin sends them.
struct Session {
    // Only name=value, cut at the first ';' of Set-Cookie; the attributes are not resent.
    std::string cookie;  // "kelpo_session=..."; empty: no session
    // Sent as X-CSRF-Token on every request unless withCsrf is false.
    std::string csrf;
};

struct Answer {
    int status = 0;
    std::string body;
};

// withCsrf false: the session's cookie goes without its token, as a page of another origin
// would send it.
Answer send(const Station& st, const Session& who, const std::string& method, const std::string& target,
            const Json& body = nullptr, bool withCsrf = true) {
    // A null body sends nothing; GET requests carry no body and no Content-Type or Content-Length.
    const std::string text = body.is_null() ? "" : body.dump();
    std::string head = method + " " + target + " HTTP/1.1\r\nHost: " + std::string(kHost) + "\r\n";
    if (!who.cookie.empty()) head += "Cookie: " + who.cookie + "\r\n";
    if (withCsrf && !who.csrf.empty()) head += "X-CSRF-Token: " + who.csrf + "\r\n";
    if (method == "POST")
        head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) + "\r\n";
    // A failed request is recorded as a test failure, then answered as status 0 with an empty
    // body, so the caller's checks fail too.
    auto r = e2e::request(st.port(), head + "\r\n" + text);
    EXPECT_TRUE(r.has_value()) << method << " " << target;
    return r ? Answer{r->status, r->body} : Answer{};
}

Session logIn(const Station& st, const std::string& name, const std::string& pin) {
    // The same JSON is dumped twice, so Content-Length matches the body.
    auto r = e2e::request(st.port(), "POST /api/login HTTP/1.1\r\nHost: " + std::string(kHost) +
                                         "\r\nContent-Type: application/json\r\nContent-Length: " +
                                         std::to_string(Json{{"name", name}, {"pin", pin}}.dump().size()) + "\r\n\r\n" +
                                         Json{{"name", name}, {"pin", pin}}.dump());
    EXPECT_TRUE(r && r->status == 200) << "login of " << name;
    // A failed login returns an empty Session, which the server then treats as no session.
    if (!r || r->status != 200) return {};
    const std::string set = r->header("Set-Cookie");
    // The CSRF token comes from the login body's "csrf" field; at() throws if the field is
    // missing.
    return Session{set.substr(0, set.find(';')), Json::parse(r->body).at("csrf").get<std::string>()};
}

// One action of the table as a request to the station, and what it would change there.
struct Probe {
    // 201 for the POSTs that create; 200 for reads and for the slot write.
    int allowedStatus;
    // Sends the request as who; n makes each one's content new.
    std::function<Answer(const Station&, const Session& who, int n, bool withCsrf)> send;
    // What the action changes, read by a session that may read it (empty for a read).
    std::function<std::string(const Station&, const Session& reader)> state;
};

// The station name the slot probe writes to and reads back.
const std::string kWalkStation = "walk-line";
// The record the operator posts before the walk; overrides, finalize results and set-asides attach
// to it.
const std::string kBaseRecord = "walk-base-0001";

std::map<std::string, Probe> probes() {
    const auto records = [](const Station& st, const Session& r) {
        // limit=1000 makes the body include enough records for a newly posted one to change it.
        return send(st, r, "GET", "/api/records?limit=1000").body;
    };
    return {
        {"read-records",
         {200, [](const Station& st, const Session& w, int, bool) { return send(st, w, "GET", "/api/records"); }, {}}},
        {"read-audit",
         {200, [](const Station& st, const Session& w, int, bool) { return send(st, w, "GET", "/api/audit"); }, {}}},
        {"run-unit",
         {201,
          [](const Station& st, const Session& w, int n, bool csrf) {
              // n grows across the whole walk, so each call has a new id: n = 7 gives
              // walk-unit-1007 and serial KTV1-1007.
              const std::string id = "walk-unit-" + std::to_string(1000 + n);
              return send(st, w, "POST", "/api/records",
                          record(id, "KTV1-" + std::to_string(1000 + n), "PASS", "2026-03-02T08:00:00.000Z"), csrf);
          },
          records}},
        {"override-finalize",
         {201,
          [](const Station& st, const Session& w, int n, bool csrf) {
              return send(st, w, "POST", "/api/finalize-overrides",
                          Json{{"record_id", kBaseRecord}, {"reason", "walk " + std::to_string(n)}}, csrf);
          },
          [](const Station& st, const Session& r) {
              // The state for an override is the list kept for the base record.
              return send(st, r, "GET", "/api/finalize-overrides?record_id=" + kBaseRecord).body;
          }}},
        // A finalize's answer and a set-aside, as the page reports them: kept with the record.
        {"finalize-pass",
         {201,
          [](const Station& st, const Session& w, int n, bool csrf) {
              return send(st, w, "POST", "/api/finalize-results",
                          Json{{"id", "walk-fin-" + std::to_string(1000 + n)},
                               {"record_id", kBaseRecord},
                               {"serial", "KTV1-0001"},
                               {"verdict", "pass"}},
                          csrf);
          },
          [](const Station& st, const Session& r) { return send(st, r, "GET", "/api/records/" + kBaseRecord).body; }}},
        {"set-aside",
         {201,
          [](const Station& st, const Session& w, int n, bool csrf) {
              return send(st, w, "POST", "/api/set-asides",
                          Json{{"id", "walk-aside-" + std::to_string(1000 + n)},
                               {"record_id", kBaseRecord},
                               {"serial", "KTV1-0001"},
                               {"reason", "walk " + std::to_string(n)}},
                          csrf);
          },
          [](const Station& st, const Session& r) { return send(st, r, "GET", "/api/records/" + kBaseRecord).body; }}},
        {"edit-limits",
         {201,
          [](const Station& st, const Session& w, int n, bool csrf) {
              // The low limit shifts with n, so each allowed write stores a different limit set
              // and the state changes.
              const Json limits = {{"wifi", {{"kind", "range"}, {"low", -90 + n}, {"high", -10}, {"unit", "dBm"}}}};
              return send(st, w, "POST", "/api/limit-sets", Json{{"name", "walk"}, {"limits", limits}}, csrf);
          },
          [](const Station& st, const Session& r) { return send(st, r, "GET", "/api/limit-sets?name=walk").body; }}},
        {"edit-slots",
         {200,
          [](const Station& st, const Session& w, int n, bool csrf) {
              // The slot name carries n for the same reason.
              const Json slots = Json::array(
                  {Json{{"name", "Slot " + std::to_string(n)}, {"address", "127.0.0.1:3000"}, {"fixture", ""}}});
              return send(st, w, "POST", "/api/slots", Json{{"station", kWalkStation}, {"slots", slots}}, csrf);
          },
          [](const Station& st, const Session& r) {
              return send(st, r, "GET", "/api/slots?station=" + kWalkStation).body;
          }}},
    };
}

// Rights the station's API has no request for: the page and the node decide these steps
// (retries, retests) or the command line does (users).
const std::set<std::string> kNoRequest = {"retry-step", "retest-beyond-count", "edit-test-plans", "manage-users"};

// Both backends run the whole walk, through the instantiation that follows.
class RoleWalk : public ::testing::TestWithParam<Backend> {};

// Every row of the README's table against the real server, role by role: the allowed role
// gets its 2xx and the change, every other role 403, no session 401, a write without the
// CSRF token 403, and a refusal changes nothing.
TEST_P(RoleWalk, EveryRoleMayDoWhatTheReadmeSaysAndNothingElse) {
    Station::Options o;
    o.backend = GetParam();
    o.loginRole = "";
    Station st(o);
    std::map<std::string, Session> as;
    for (const UserRole role : kRoles) {
        // Each role gets a user "walk-<role>" with PIN "pin-walk-<role>", logged in once and
        // reused for every probe.
        const std::string name = "walk-" + std::string(roleName(role));
        st.addUser(name, std::string(roleName(role)), "pin-" + name);
        as[std::string(roleName(role))] = logIn(st, name, "pin-" + name);
    }
    // The supervisor's session reads all state. The test relies on it being allowed to make every
    // read that a state function makes.
    const Session& reader = as.at("supervisor");
    // The base record must exist before any probe that refers to it.
    ASSERT_EQ(send(st, as.at("operator"), "POST", "/api/records",
                   record(kBaseRecord, "KTV1-0001", "FAIL", "2026-03-02T07:00:00.000Z"))
                  .status,
              201);

    const auto all = probes();
    // A single counter for all sends, so no two requests carry the same content.
    int n = 0;
    // Actions come from the README, in the map's alphabetical order, so a row without a probe is
    // reported rather than skipped.
    for (const auto& [action, allowed] : readmeTable()) {
        if (kNoRequest.count(action) != 0) continue;
        const auto probe = all.find(action);
        if (probe == all.end()) {
            ADD_FAILURE() << "the README's " << action << " has no request in this walk";
            continue;
        }
        const Probe& p = probe->second;
        // A read has no state function and yields an empty string, so before-and-after checks
        // always match for it.
        const auto state = [&] { return p.state ? p.state(st, reader) : std::string(); };
        for (std::size_t r = 0; r < kRoleCount; ++r) {
            const std::string role(roleName(kRoles.at(r)));
            const std::string before = state();
            const Answer a = p.send(st, as.at(role), ++n, true);
            if (allowed.at(r)) {
                EXPECT_EQ(a.status, p.allowedStatus) << action << " as " << role << ": " << a.body;
                if (p.state) {
                    // An allowed write must change what the reader sees, proving the request was
                    // acted on.
                    EXPECT_NE(state(), before) << action << " as " << role << " changed nothing";
                }
            } else {
                EXPECT_EQ(a.status, 403) << action << " as " << role << ": " << a.body;
                // A refused role leaves the state exactly as it was.
                EXPECT_EQ(state(), before) << action << " refused to " << role << " changed something";
            }
        }
        const std::string before = state();
        // With no cookie at all, every action, reads included, gets 401.
        EXPECT_EQ(p.send(st, Session{}, ++n, true).status, 401) << action << " without a session";
        // Only writes have a state, so only they are tried without the CSRF token.
        if (p.state) {
            // The role that may: without its CSRF token, as another origin's page would send.
            for (std::size_t r = 0; r < kRoleCount; ++r) {
                if (!allowed.at(r)) continue;
                const std::string role(roleName(kRoles.at(r)));
                EXPECT_EQ(p.send(st, as.at(role), ++n, false).status, 403)
                    << action << " as " << role << " without CSRF";
            }
        }
        // Compares against the state before the no-session and no-token requests, so none of them
        // changed anything.
        EXPECT_EQ(state(), before) << action << ": a refused request changed something";
    }

    // The record names the logged-in user, not the name typed into it.
    const Json base = Json::parse(send(st, reader, "GET", "/api/records/" + kBaseRecord).body);
    // The record's operator is the user of the session that posted the base record.
    EXPECT_EQ(base.value("operator", ""), "walk-operator") << base.dump();
}

INSTANTIATE_TEST_SUITE_P(Backends, RoleWalk, ::testing::Values(Backend::sqlite, Backend::postgresql),
                         [](const ::testing::TestParamInfo<Backend>& p) { return backendName(p.param); });

// Reads may be opened to this machine; writes never are.
TEST(OpenReads, AnswerLoopbackWithoutASessionButWritesStillNeedOne) {
    // The same checks run with reads closed and with reads opened, on a new station each time.
    for (const bool open : {false, true}) {
        Station::Options o;
        o.loginRole = "";
        // "1" is the value that opens reads here; "yes" is refused below.
        if (open) o.env["KELPO_STATION_OPEN_READS"] = "1";
        Station st(o);
        for (const std::string target : {"/api/records", "/api/dashboard", "/api/export?format=csv",
                                         "/api/finalize-overrides?record_id=walk-base-0001"}) {
            // The GET routes answer 200 without a session only when reads are open.
            EXPECT_EQ(send(st, Session{}, "GET", target).status, open ? 200 : 401) << target << " open=" << open;
        }
        EXPECT_EQ(send(st, Session{}, "POST", "/api/records",
                       record("open-read-0001", "KTV1-9", "PASS", "2026-03-02T07:00:00.000Z"))
                      .status,
                  401);
        // The audit trail is not among the reads that the flag opens.
        EXPECT_EQ(send(st, Session{}, "GET", "/api/audit").status, 401) << "the audit trail is never open";
    }
    // The flag's value is checked at startup: "yes" gives a nonzero exit and a message naming the
    // variable.
    const CommandResult bad = runStation({{"KELPO_STATION_OPEN_READS", "yes"}}, {});
    EXPECT_NE(bad.status, 0);
    EXPECT_NE(bad.err.find("KELPO_STATION_OPEN_READS"), std::string::npos) << bad.err;
}

std::string paramName(const ::testing::TestParamInfo<Backend>& p) { return backendName(p.param); }
// Named instances keep the two backends apart in test names.
INSTANTIATE_TEST_SUITE_P(Backends, UserCommand, ::testing::Values(Backend::sqlite, Backend::postgresql), paramName);

}  // namespace
}  // namespace kelpo::station::test
