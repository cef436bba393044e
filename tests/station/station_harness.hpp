#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/harness.hpp"

namespace kelpo::station::test {

using Json = nlohmann::ordered_json;

// The Host the tests send: the address the station listens on.
inline constexpr std::string_view kHost = "127.0.0.1";

enum class Backend {
    sqlite,
    postgresql
};
std::string backendName(Backend b);

// The real kelpo-station as a child process on 127.0.0.1, on SQLite in a data directory of
// its own or on a fresh PostgreSQL database. Ready (GET /api/health answered 200) when the
// constructor returns.
class Station {
public:
    struct Options {
        Backend backend = Backend::sqlite;
        std::string dataDir;   // SQLite: default a fresh directory
        std::string conninfo;  // PostgreSQL: default a fresh database
        std::map<std::string, std::string> env;
        std::vector<std::string> unset;
        bool waitReady = true;
        // The role of a user made for the test and logged in once the station is ready, its
        // session sent with every request; empty: none (requests go without a session).
        std::string loginRole = "supervisor";
    };
    explicit Station(Options options);
    explicit Station(Backend backend) : Station(Options{backend, "", "", {}, {}, true, "supervisor"}) {}

    [[nodiscard]] int port() const { return process_->port(); }
    [[nodiscard]] e2e::ServerProcess& process() { return *process_; }
    [[nodiscard]] const std::string& dataDir() const { return dataDir_; }
    [[nodiscard]] const std::string& conninfo() const { return conninfo_; }

    // A request as a browser on this machine sends it (Host names the station's address).
    std::optional<e2e::Response> request(const std::string& method, const std::string& target,
                                         const std::string& body = "", const std::string& type = "") const;
    std::optional<e2e::Response> get(const std::string& target) const;
    std::optional<e2e::Response> post(const std::string& target, const std::string& body,
                                      const std::string& type = "application/json") const;
    // A POST of JSON without the session, as from a station that has no users yet (the
    // supervisor passphrase's path).
    std::optional<e2e::Response> postWithoutSession(const std::string& target, const std::string& body) const;
    // POST /api/records of a record; the answer.
    std::optional<e2e::Response> postRecord(const Json& record) const;
    // GET of a JSON answer with status 200, parsed (fails the test otherwise).
    Json getJson(const std::string& target) const;

    // The setting that names this station's database (KELPO_STATION_DATA or
    // KELPO_STATION_DATABASE), for commands run beside it.
    [[nodiscard]] std::map<std::string, std::string> databaseEnv() const;
    // kelpo-station user add on this station's database, the PIN on standard input (fails the
    // test when the command fails).
    void addUser(const std::string& name, const std::string& role, const std::string& pin) const;
    // Makes a user of the role (unless there is one) and logs in as them; throws when the
    // login fails. The supervisor is "ann", the operator name record() writes.
    void logInAs(const std::string& role);
    // POST /api/login; on 200 the session (cookie and CSRF token) is the one every further
    // request sends. The answer.
    std::optional<e2e::Response> logIn(const std::string& name, const std::string& pin);
    // Requests go without a session from now on (the server's session is left open).
    void dropSession() {
        cookie_.clear();
        csrf_.clear();
    }
    // The session's header lines ("Cookie: ...\r\nX-CSRF-Token: ...\r\n"), for requests
    // written by hand; empty without a session.
    [[nodiscard]] std::string sessionHeaders() const {
        return cookie_.empty() ? std::string() : "Cookie: " + cookie_ + "\r\nX-CSRF-Token: " + csrf_ + "\r\n";
    }
    // The session's user name and CSRF token (empty without a session).
    [[nodiscard]] const std::string& sessionUser() const { return user_; }
    [[nodiscard]] const std::string& csrf() const { return csrf_; }

private:
    std::unique_ptr<e2e::TempDir> ownDir_;
    std::string dataDir_;
    std::string conninfo_;
    std::unique_ptr<e2e::ServerProcess> process_;
    std::string cookie_;  // "kelpo_session=..." of the session requests send
    std::string csrf_;
    std::string user_;
};

// What a command of the station binary did.
struct CommandResult {
    int status = -1;  // exit status; -1 when it did not exit
    std::string out;
    std::string err;
};

// kelpo-station with the given settings, arguments and standard input; waits for it to end.
CommandResult runStation(const std::map<std::string, std::string>& env, const std::vector<std::string>& args,
                         const std::string& input = "");

// The station binary: KELPO_STATION_BINARY, else <build>/kelpo-station.
std::string stationBinary();

// A step as the page posts it.
Json step(const std::string& name, Json value, const std::string& verdict, const std::string& unit = "",
          Json low = nullptr, Json high = nullptr);

// A finished record: the fields a station fills, with the given steps.
Json record(const std::string& id, const std::string& serial, const std::string& verdict, const std::string& startedAt,
            Json steps = Json::array());

// Parses RFC 4180 CSV (quoted fields with doubled quotes, CRLF or LF line ends).
std::vector<std::vector<std::string>> parseCsv(const std::string& text);

}  // namespace kelpo::station::test
