// The station's users and roles: the one table of rights against the README's, and the
// user commands on both backends, with and without a server running.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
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
    std::ifstream f(e2e::sourceDir() + "/README.md");
    std::string line;
    std::map<std::string, std::vector<bool>> rows;
    bool inTable = false;
    while (std::getline(f, line)) {
        if (line.rfind("| Action | operator | technician | supervisor | engineer | admin |", 0) == 0) {
            inTable = true;
            std::getline(f, line);  // the separator
            continue;
        }
        if (!inTable) continue;
        if (line.empty() || line.front() != '|') break;
        std::vector<std::string> cells;
        std::stringstream in(line.substr(1));
        std::string cell;
        while (std::getline(in, cell, '|')) {
            const auto a = cell.find_first_not_of(' ');
            const auto b = cell.find_last_not_of(' ');
            cells.push_back(a == std::string::npos ? "" : cell.substr(a, b - a + 1));
        }
        if (cells.size() < 1 + kRoleCount) {
            ADD_FAILURE() << "README row with too few cells: " << line;
            continue;
        }
        std::string name = cells[0];
        if (name.size() > 2 && name.front() == '`' && name.back() == '`') name = name.substr(1, name.size() - 2);
        std::vector<bool> allowed;
        for (std::size_t i = 1; i <= kRoleCount; ++i) {
            EXPECT_TRUE(cells[i].empty() || cells[i] == "yes") << "a cell is \"yes\" or empty: " << line;
            allowed.push_back(cells[i] == "yes");
        }
        rows[name] = allowed;
    }
    return rows;
}

TEST(AccessTable, TheReadmeShowsExactlyTheRightsTheStationChecks) {
    const auto readme = readmeTable();
    ASSERT_FALSE(readme.empty()) << "README.md has no table of rights";
    EXPECT_EQ(readme.size(), permissions().size()) << "every action has one row in the README, no more";
    for (const Permission& p : permissions()) {
        const auto row = readme.find(std::string(p.name));
        if (row == readme.end()) {
            ADD_FAILURE() << "the README has no row for " << p.name;
            continue;
        }
        for (const UserRole r : kRoles) {
            EXPECT_EQ(row->second.at(static_cast<std::size_t>(r)), allows(r, p.action))
                << roleName(r) << " / " << p.name;
        }
    }
}

TEST(AccessTable, RoleNamesAreExactAndEveryRoleHasSomeRight) {
    for (const UserRole r : kRoles) {
        EXPECT_EQ(roleFromName(roleName(r)), r);
        bool any = false;
        for (const Permission& p : permissions()) any = any || allows(r, p.action);
        EXPECT_TRUE(any) << roleName(r);
    }
    for (const char* notARole : {"", "Operator", "ADMIN", "root", "operator ", "super"}) {
        EXPECT_FALSE(roleFromName(notARole)) << '"' << notARole << '"';
    }
}

// The database of a station, opened beside it as the tests' own connection.
std::unique_ptr<sql::Connection> openBeside(const Station& s) {
    auto c = s.conninfo().empty() ? sql::openSqlite(s.dataDir() + "/records.db") : sql::openPostgres(s.conninfo());
    if (!c) throw std::runtime_error("open the station's database: " + c.error().message);
    return std::move(c.value());
}

class UserCommand : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        if (GetParam() == Backend::postgresql) {
            KELPO_REQUIRE_POSTGRES();
        }
    }
};

TEST_P(UserCommand, AddListAndDisableWorkWithAndWithoutTheServer) {
    std::map<std::string, std::string> env;
    e2e::TempDir dir;
    Station::Options o;
    o.backend = GetParam();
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

    const Station station(o);
    station.addUser("anna.k", "supervisor", "4711");
    const auto list = runStation(env, {"user", "list"});
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("ADM-0001\tadmin\tactive\t"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("anna.k\tsupervisor\tactive\t"), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find("argon2"), std::string::npos) << "the list shows no hash";

    // Only a salted Argon2id hash is kept, and only the PIN opens it.
    auto db = openBeside(station);
    auto hashes = db->query("SELECT name, secret_hash FROM users ORDER BY name", {});
    ASSERT_TRUE(hashes) << hashes.error().message;
    ASSERT_EQ(hashes->size(), 2U);
    const std::string annaHash = hashes->at(1).text(1);
    EXPECT_TRUE(looksLikeHash(annaHash)) << annaHash;
    EXPECT_TRUE(Supervisor(annaHash).accepts("4711"));
    EXPECT_FALSE(Supervisor(annaHash).accepts("4712"));
    EXPECT_TRUE(Supervisor(hashes->at(0).text(1)).accepts("9182 7364"));

    // A name is never reused, not even by the same role.
    const auto again = runStation(env, {"user", "add", "--name", "anna.k", "--role", "supervisor"}, "1111\n");
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("exists already"), std::string::npos) << again.err;

    const auto off = runStation(env, {"user", "disable", "anna.k"});
    EXPECT_EQ(off.status, 0) << off.err;
    const auto twice = runStation(env, {"user", "disable", "anna.k"});
    EXPECT_EQ(twice.status, 0) << twice.err;
    EXPECT_NE(twice.out.find("disabled already"), std::string::npos) << twice.out;
    const auto nobody = runStation(env, {"user", "disable", "nobody"});
    EXPECT_EQ(nobody.status, 1);
    EXPECT_NE(nobody.err.find("no user named nobody"), std::string::npos) << nobody.err;
    const auto after = runStation(env, {"user", "list"});
    EXPECT_NE(after.out.find("anna.k\tsupervisor\tdisabled "), std::string::npos) << after.out;
    EXPECT_NE(after.out.find("ADM-0001\tadmin\tactive\t"), std::string::npos) << after.out;

    // The database itself keeps users: none is removed or renamed.
    EXPECT_FALSE(db->query("DELETE FROM users WHERE name = $1", {std::string("anna.k")}));
    EXPECT_FALSE(db->query("UPDATE users SET name = $1 WHERE name = $2", {std::string("anna"), std::string("anna.k")}));
    auto count = db->query("SELECT COUNT(*) FROM users", {});
    ASSERT_TRUE(count);
    EXPECT_EQ(count->front().integer(0), 2);
}

TEST_P(UserCommand, RefusalsStoreNothingAndSayWhy) {
    const Station station(GetParam());
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string input;
        int status;
        const char* says;
    };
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
        const auto r = runStation(station.databaseEnv(), c.args, c.input);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.what << ": " << r.err;
    }
    const auto list = runStation(station.databaseEnv(), {"user", "list"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, "") << "nothing was stored";
}

std::string paramName(const ::testing::TestParamInfo<Backend>& p) { return backendName(p.param); }
INSTANTIATE_TEST_SUITE_P(Backends, UserCommand, ::testing::Values(Backend::sqlite, Backend::postgresql), paramName);

}  // namespace
}  // namespace kelpo::station::test
