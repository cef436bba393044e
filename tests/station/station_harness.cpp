/*
 * Helpers that run the real station binary for tests and talk to it over raw HTTP. The Station
 * constructor picks a SQLite data directory or a PostgreSQL database, launches the server as an
 * e2e::ServerProcess, polls /api/health until its own process answers, and optionally logs in.
 * After that, request() and its wrappers send the session cookie and CSRF token that logIn()
 * stored. runStation() runs the binary once as a shell command, and databaseEnv() points such a
 * command at a Station's database. step(), record() and parseCsv() build request bodies and read
 * CSV answers.
 */
#include "station/station_harness.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <chrono>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "station/postgres_server.hpp"

namespace kelpo::station::test {
namespace {

using namespace std::chrono_literals;

// The answers these tests read are kept apart from the node service's: they are checked
// against the station's own API description (docs/station-openapi.yaml).
const bool kAnswerDirSet = [] {
    // The station-specific variable wins; otherwise answers go under the build directory. The
    // result overwrites any KELPO_ANSWER_LOG_DIR, and it is set during static initialization,
    // before any Station starts.
    const char* mine = std::getenv("KELPO_STATION_ANSWER_LOG_DIR");
    const std::string dir = mine != nullptr ? mine : e2e::buildDir() + "/station-answers";
    ::setenv("KELPO_ANSWER_LOG_DIR", dir.c_str(), 1);
    return true;
}();

}  // namespace

namespace {

// Single-quotes a word for the shell that std::system uses: each embedded quote becomes '\''
// (close, escaped quote, reopen), so it's turns into 'it'\''s'.
std::string quoted(const std::string& word) {
    std::string q = "'";
    for (const char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The whole file as a string; a file that cannot be opened gives an empty string.
std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::ostringstream all;
    all << f.rdbuf();
    return all.str();
}

}  // namespace

// Builds one shell line: env with each quoted NAME=value, the quoted binary and arguments, and
// redirections from and to files in a temporary directory. Once std::system returns, stdout and
// stderr are read back from those files, before the directory is removed at scope exit.
CommandResult runStation(const std::map<std::string, std::string>& env, const std::vector<std::string>& args,
                         const std::string& input) {
    e2e::TempDir dir;
    const std::string in = dir.path() + "/in", out = dir.path() + "/out", err = dir.path() + "/err";
    std::ofstream(in) << input;
    std::string cmd = "env";
    for (const auto& [k, v] : env) cmd += " " + quoted(k + "=" + v);
    cmd += " " + quoted(stationBinary());
    for (const std::string& a : args) cmd += " " + quoted(a);
    cmd += " <" + quoted(in) + " >" + quoted(out) + " 2>" + quoted(err);
    const int st = std::system(cmd.c_str());
    // A child ended by a signal reports -1, as CommandResult documents.
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(out), slurp(err)};
}

std::map<std::string, std::string> Station::databaseEnv() const {
    // The constructor sets only one of the two, by backend, so commands run beside a Station reach
    // the same database it uses.
    if (!conninfo_.empty()) return {{"KELPO_STATION_DATABASE", conninfo_}};
    return {{"KELPO_STATION_DATA", dataDir_}};
}

void Station::addUser(const std::string& name, const std::string& role, const std::string& pin) const {
    // The PIN goes on standard input, ended by a newline. ASSERT_EQ only returns from this
    // function, so callers go on after a failure.
    const CommandResult r = runStation(databaseEnv(), {"user", "add", "--name", name, "--role", role}, pin + "\n");
    ASSERT_EQ(r.status, 0) << "user add " << name << ": " << r.err;
}

// Any value other than sqlite maps to "postgresql".
std::string backendName(Backend b) { return b == Backend::sqlite ? "sqlite" : "postgresql"; }

std::string stationBinary() {
    const char* set = std::getenv("KELPO_STATION_BINARY");
    // An empty variable counts as unset.
    return set != nullptr && set[0] != '\0' ? set : e2e::buildDir() + "/kelpo-station";
}

Station::Station(Options o) {
    (void)kAnswerDirSet;
    // The ServerProcess does not wait for readiness: the loop below does it, so that it can tell
    // our server from another one on the same port.
    e2e::ServerOptions so;
    so.binary = stationBinary();
    so.mock = false;
    so.waitReady = false;
    so.port = e2e::freePort();
    so.env = o.env;
    so.unset = o.unset;
    // A caller-given port is never overwritten by the free port, and a failed start on it is not
    // retried.
    const bool portGiven = so.env.count("KELPO_STATION_PORT") != 0;
    if (o.backend == Backend::sqlite) {
        if (o.dataDir.empty()) {
            // ownDir_ keeps the temporary directory alive as long as the Station. The data
            // subdirectory is not created here.
            ownDir_ = std::make_unique<e2e::TempDir>();
            o.dataDir = ownDir_->path() + "/data";
        }
        dataDir_ = o.dataDir;
        // emplace keeps a KELPO_STATION_DATA already in o.env, whereas the PostgreSQL branch uses
        // operator[] and always replaces KELPO_STATION_DATABASE.
        so.env.emplace("KELPO_STATION_DATA", dataDir_);
    } else {
        if (o.conninfo.empty()) {
            // Each Station without a given connection text gets a fresh database on the shared
            // server.
            o.conninfo = PostgresServer::shared()->createDatabase();
        }
        conninfo_ = o.conninfo;
        so.env["KELPO_STATION_DATABASE"] = conninfo_;
    }
    // A caller-given page directory is kept; otherwise the station directory of the source tree is
    // used.
    so.env["KELPO_STATION_PAGE_DIR"] =
        so.env.count("KELPO_STATION_PAGE_DIR") != 0 ? so.env["KELPO_STATION_PAGE_DIR"] : e2e::sourceDir() + "/station";
    // A port found free may be taken by another test's server before ours binds it: then
    // ours ends at once, and it is started again on another port.
    for (int attempt = 1;; ++attempt) {
        if (!portGiven) {
            // On a retry this writes the newly chosen free port over the previous one.
            so.env["KELPO_STATION_PORT"] = std::to_string(*so.port);
        }
        // Assigning a new ServerProcess destroys the one from the failed attempt.
        process_ = std::make_unique<e2e::ServerProcess>(so);
        // Without waitReady the constructor returns right after launch, with no login; the caller
        // polls for readiness itself.
        if (!o.waitReady) return;
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!process_->running()) break;
            if (auto r = get("/api/health"); r && r->status == 200) {
                // Ours only when our own request log shows the probe.
                if (process_->waitForOut("/api/health", 2s) && process_->running()) {
                    if (!o.loginRole.empty()) logInAs(o.loginRole);
                    return;
                }
                // A 200 not seen in our output, or our process ending meanwhile, means another
                // server holds the port; the code below decides whether to retry.
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        // Still running after 15 s means this is not a port clash, so there is no retry.
        if (process_->running()) {
            throw std::runtime_error("kelpo-station did not answer in time: " + process_->err());
        }
        // A retry happens only when stderr shows a bind clash on a port we chose, for at most five
        // attempts in all.
        if (portGiven || attempt == 5 || process_->err().find("Address already in use") == std::string::npos) {
            throw std::runtime_error("kelpo-station ended during start-up: " + process_->err());
        }
        so.port = e2e::freePort();
    }
}

void Station::logInAs(const std::string& role) {
    // The supervisor gets the fixed name that record() writes as the operator; any other role
    // becomes "test-<role>", e.g. "test-operator" with PIN "pin-of-operator".
    const std::string name = role == "supervisor" ? "ann" : "test-" + role;
    const std::string pin = "pin-of-" + role;
    // A station started again on the same database has the user already.
    const CommandResult r = runStation(databaseEnv(), {"user", "add", "--name", name, "--role", role}, pin + "\n");
    auto in = logIn(name, pin);
    if (!in || in->status != 200) {
        throw std::runtime_error("the test's login as " + name + " was refused (user add: " + r.err + ")");
    }
}

std::optional<e2e::Response> Station::logIn(const std::string& name, const std::string& pin) {
    auto r = request("POST", "/api/login", Json{{"name", name}, {"pin", pin}}.dump(), "application/json");
    // No answer or a non-200 answer comes back unchanged, and the session held before is left as
    // it was.
    if (!r || r->status != 200) return r;
    const std::string set = r->header("Set-Cookie");
    // Keeps only the name=value pair before the first ';', dropping cookie attributes. A missing
    // header gives an empty cookie, so later requests go without a session.
    cookie_ = set.substr(0, set.find(';'));
    const Json j = Json::parse(r->body, nullptr, false);
    // Parsing runs without exceptions; a body that is not an object with a string "csrf" leaves
    // the token empty.
    csrf_ = j.is_object() && j.contains("csrf") && j["csrf"].is_string() ? j["csrf"].get<std::string>() : "";
    user_ = name;
    return r;
}

std::optional<e2e::Response> Station::request(const std::string& method, const std::string& target,
                                              const std::string& body, const std::string& type) const {
    std::string head = method + " " + target + " HTTP/1.1\r\nHost: " + std::string(kHost) + "\r\n";
    // Cookie and token are sent together whenever a cookie is held, even if the token is empty.
    if (!cookie_.empty()) head += "Cookie: " + cookie_ + "\r\nX-CSRF-Token: " + csrf_ + "\r\n";
    // Content-Length goes on every method except GET and HEAD, even for an empty body: POST ""
    // sends 0.
    if (method != "GET" && method != "HEAD") head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (!type.empty()) head += "Content-Type: " + type + "\r\n";
    return e2e::request(port(), head + "\r\n" + body);
}

std::optional<e2e::Response> Station::get(const std::string& target) const { return request("GET", target); }

std::optional<e2e::Response> Station::post(const std::string& target, const std::string& body,
                                           const std::string& type) const {
    return request("POST", target, body, type);
}

std::optional<e2e::Response> Station::postWithoutSession(const std::string& target, const std::string& body) const {
    // Written by hand so that no Cookie or X-CSRF-Token goes out even while a session is held.
    return e2e::request(port(), "POST " + target + " HTTP/1.1\r\nHost: " + std::string(kHost) +
                                    "\r\nContent-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body);
}

std::optional<e2e::Response> Station::postRecord(const Json& r) const { return post("/api/records", r.dump()); }

Json Station::getJson(const std::string& target) const {
    auto r = get(target);
    // The checks are non-fatal. No answer returns JSON null, a wrong status or type still returns
    // the parsed body, and an unparsable body returns a discarded value.
    EXPECT_TRUE(r.has_value()) << target;
    if (!r) return nullptr;
    EXPECT_EQ(r->status, 200) << target << "\n" << r->body;
    EXPECT_EQ(r->header("Content-Type"), "application/json; charset=utf-8") << target;
    Json j = Json::parse(r->body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r->body;
    return j;
}

Json step(const std::string& name, Json value, const std::string& verdict, const std::string& unit, Json low,
          Json high) {
    // Only name, value, unit, limits and verdict vary; the note is empty for PASS and says
    // "outside the limits" for any other verdict.
    return Json{{"name", name},
                {"value", std::move(value)},
                {"unit", unit},
                {"low", std::move(low)},
                {"high", std::move(high)},
                {"pattern", nullptr},
                {"verdict", verdict},
                {"note", verdict == "PASS" ? "" : "outside the limits"},
                {"http_status", 200},
                {"body", "{\"value\":1}"},
                {"started_at", "2026-12-17T08:00:01Z"},
                {"ended_at", "2026-12-17T08:00:02.5Z"},
                {"attempt", 1}};
}

Json record(const std::string& id, const std::string& serial, const std::string& verdict, const std::string& startedAt,
            Json steps) {
    // sn_read copies the serial and ended_at equals started_at. Only id, serial, verdict, start
    // time and steps vary between records.
    return Json{{"id", id},
                {"serial", serial},
                {"station", "line-1"},
                {"operator", "ann"},
                {"work_order", "WO-7"},
                {"node_address", "127.0.0.1:3000"},
                {"firmware", "01.04.02.1130"},
                {"sn_read", serial},
                {"sn_programmed", ""},
                {"limit_set", {{"name", "default"}, {"version", 3}}},
                {"started_at", startedAt},
                {"ended_at", startedAt},
                {"verdict", verdict},
                {"steps", std::move(steps)}};
}

// A character state machine. quoted marks being inside quotes, and any marks that the current line
// has content, so an unterminated last line still yields a row. For example, "a,\"b\"\"c\"\r\nd"
// gives [[a, b"c], [d]], while a text ending in "\n" adds no empty row.
std::vector<std::vector<std::string>> parseCsv(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    bool quoted = false;
    bool any = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            // Inside quotes, a doubled quote is one literal quote; commas and newlines are kept in
            // the field.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
            continue;
        }
        // A quote also opens quoting in the middle of an unquoted field: a"b"c reads as abc.
        if (c == '"') {
            quoted = true;
            any = true;
        } else if (c == ',') {
            row.push_back(std::move(field));
            field.clear();
            any = true;
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            continue;
        } else if (c == '\n') {
            row.push_back(std::move(field));
            field.clear();
            rows.push_back(std::move(row));
            row.clear();
            any = false;
        } else {
            field += c;
            any = true;
        }
    }
    // "x," sets any at the comma, so the row is [x, ""] with the trailing empty field kept.
    if (any || !field.empty()) {
        row.push_back(std::move(field));
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace kelpo::station::test
