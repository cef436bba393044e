// The station's HTTP layer: the route table against the API description and against the
// real server (HEAD, 405 and its Allow), the Host rule against DNS rebinding, and the depth
// bound of the JSON parse.
#include <gtest/gtest.h>

#include <yaml-cpp/yaml.h>

#include <map>
#include <set>
#include <utility>

#include "station/domain/json_text.hpp"
#include "station/http/host_check.hpp"
#include "station/http/router.hpp"
#include "station/http/routes.hpp"
#include "station/station_harness.hpp"

namespace kelpo::station::test {
namespace {

// Lowercases ASCII letters only, without any locale. The table's methods are upper case and the
// description's operation keys lower case.
std::string lowerCase(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Every (path, method) of the table is in the API description and every one described is
// in the table; the routes that need a session or the supervisor passphrase are those
// described as answering 401, besides the login itself (whose 401 is a wrong PIN).
TEST(RouteTable, MatchesTheApiDescriptionBothWays) {
    const YAML::Node doc = YAML::LoadFile(e2e::sourceDir() + "/docs/station-openapi.yaml");
    std::set<std::pair<std::string, std::string>> described;
    std::set<std::pair<std::string, std::string>> guarded;
    for (const auto& path : doc["paths"]) {
        for (const auto& op : path.second) {
            const auto method = op.first.as<std::string>();
            // These path-level keys are not operations and are left out of both sets.
            if (method == "parameters" || method == "summary" || method == "description") continue;
            described.emplace(path.first.as<std::string>(), method);
            // guarded collects the pairs that the role check below expects to need more than
            // Role::anyone.
            if (op.second["responses"]["401"] && path.first.as<std::string>() != "/api/login") {
                guarded.emplace(path.first.as<std::string>(), method);
            }
        }
    }
    std::set<std::pair<std::string, std::string>> routed;
    for (const Route& r : stationRoutes()) {
        const std::pair<std::string, std::string> key{std::string(r.pattern), lowerCase(r.method)};
        // insert's second is false when the key was already there, so a pattern and method routed
        // twice fail here.
        EXPECT_TRUE(routed.insert(key).second) << "routed twice: " << r.method << " " << r.pattern;
        EXPECT_EQ(described.count(key), 1U) << "not in the API description: " << r.method << " " << r.pattern;
        // Checks both directions at once: a role other than anyone must be described with a 401,
        // and an open route must not be.
        EXPECT_EQ(r.role != Role::anyone, guarded.count(key) == 1)
            << r.method << " " << r.pattern << ": the role and the 401 answer of the description disagree";
    }
    // The reverse check: a described operation with no route fails here.
    for (const auto& [path, method] : described) {
        EXPECT_EQ(routed.count({path, method}), 1U) << "described but not routed: " << method << " " << path;
    }
}

TEST(RouteTable, PatternsTakeOneWholeSegmentPerName) {
    const struct {
        const char* pattern;
        const char* path;
        bool fits;
        PathParams params;
    } cases[] = {
        {"/api/records", "/api/records", true, {}},
        {"/api/records", "/api/records/", false, {}},
        {"/api/records/{id}", "/api/records/rec-0001", true, {"rec-0001"}},
        {"/api/records/{id}", "/api/records/", false, {}},
        {"/api/records/{id}", "/api/records/a/b", false, {}},
        {"/api/records/{id}", "/api/records", false, {}},
        {"/js/{module}", "/js/main.js", true, {"main.js"}},
        {"/a/{x}/b/{y}", "/a/1/b/2", true, {"1", "2"}},
        {"/a/{x}/b/{y}", "/a/1/c/2", false, {}},
    };
    // params is compared only for fitting cases; for a miss its contents are left unchecked.
    for (const auto& c : cases) {
        PathParams params;
        EXPECT_EQ(matchPattern(c.pattern, c.path, &params), c.fits) << c.pattern << " " << c.path;
        if (c.fits) {
            EXPECT_EQ(params, c.params) << c.pattern << " " << c.path;
        }
    }
}

// The real server: every GET of the table answers HEAD with GET's status and headers and no
// body; every other method on an API path answers 405 with the methods the table gives it.
TEST(RouteTable, TheServerAnswersHeadAndWrongMethodsFromTheTable) {
    Station s(Backend::sqlite);
    // This record gives /api/records/{id} a target that exists.
    ASSERT_EQ(s.postRecord(record("rec-route-0001", "100200300", "PASS", "2026-12-17T08:00:00Z"))->status, 201);
    // What a client without a session gets: a route open to anyone answers, the rest 401.
    s.dropSession();
    // Patterns with a placeholder or a required query get a concrete target; any other pattern is
    // requested as written.
    const std::map<std::string, std::string> fill = {
        {"/api/records/{id}", "/api/records/rec-route-0001"},
        {"/api/export", "/api/export?format=csv"},
        {"/api/limit-set", "/api/limit-set?name=default"},
        {"/api/finalize-overrides", "/api/finalize-overrides?record_id=rec-route-0001"},
        {"/api/slots", "/api/slots?station=line-1"},
        {"/js/{module}", "/js/main.js"},
    };
    const auto targetOf = [&](std::string_view pattern) {
        const auto f = fill.find(std::string(pattern));
        return f != fill.end() ? f->second : std::string(pattern);
    };
    // The methods of each pattern are gathered from the whole table first, because the 405 check
    // needs all of them.
    std::map<std::string, std::vector<std::string_view>> methods;
    for (const Route& r : stationRoutes()) methods[std::string(r.pattern)].push_back(r.method);
    for (const Route& r : stationRoutes()) {
        if (r.method != "GET") continue;
        const std::string target = targetOf(r.pattern);
        const auto get = s.get(target);
        const auto head = s.request("HEAD", target);
        ASSERT_TRUE(get && head) << target;
        // With the session dropped, open routes answer 200 and guarded ones answer 401.
        EXPECT_EQ(get->status, r.role == Role::anyone ? 200 : 401) << target << ": " << get->body;
        EXPECT_EQ(head->status, get->status) << target;
        EXPECT_EQ(head->header("Content-Type"), get->header("Content-Type")) << target;
        EXPECT_TRUE(head->body.empty()) << target;
    }
    for (const auto& [pattern, allowed] : methods) {
        // Only API paths are checked for 405; page and module paths are skipped.
        if (pattern.rfind("/api/", 0) != 0) continue;
        // The test expects every /api/ pattern to refuse DELETE, with an Allow header built from
        // the methods the table lists for it.
        const auto a = s.request("DELETE", targetOf(pattern));
        ASSERT_TRUE(a) << pattern;
        EXPECT_EQ(a->status, 405) << pattern;
        EXPECT_EQ(a->header("Allow"), allowValue(allowed)) << pattern;
        // The 405 body is JSON with an empty field, since no field is at fault.
        EXPECT_EQ(Json::parse(a->body, nullptr, false)["field"], "") << pattern;
    }
    // allowValue orders the names and adds HEAD where GET is allowed: {POST, GET} gives "GET,
    // HEAD, POST".
    EXPECT_EQ(allowValue({"POST", "GET"}), "GET, HEAD, POST");
}

TEST(HostRule, OnlyTheStationsOwnNamesAreAnswered) {
    // A rule is the bind address plus the extra names the station answers to.
    const HostRule loopback{"127.0.0.1", {"station-7.line.example"}};
    const HostRule v6{"::1", {}};
    // Bound to every address, any IP literal is taken, but a name not listed is refused.
    const HostRule everywhere{"0.0.0.0", {}};
    const struct {
        const HostRule& rule;
        const char* host;
        bool allowed;
    } cases[] = {
        {loopback, "127.0.0.1", true},
        {loopback, "127.0.0.1:8080", true},
        {loopback, "localhost:8080", true},
        {loopback, "LocalHost.", true},
        {loopback, "station-7.line.example:8080", true},
        {loopback, "Station-7.Line.Example", true},
        {loopback, "", true},  // no browser sends none
        {loopback, "attacker.example", false},
        {loopback, "attacker.example:8080", false},
        {loopback, "localhost.attacker.example", false},
        {loopback, "127.0.0.1.attacker.example", false},
        {loopback, "127.0.0.2", false},
        {loopback, "[::1]:8080", false},
        {loopback, "127.0.0.1:80x", false},
        {loopback, "station-7.line.example.attacker.example", false},
        {v6, "[::1]:8080", true},
        {v6, "[0:0::1]", true},
        {v6, "[::1", false},
        {v6, "::1", false},
        {v6, "127.0.0.1", false},
        {everywhere, "192.0.2.10:8080", true},
        {everywhere, "[2001:db8::1]:8080", true},
        {everywhere, "attacker.example", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hostAllowed(c.rule, c.host), c.allowed) << c.rule.bind << " " << c.host;
    }
}

TEST(HostRule, TheServerAnswers421ToOtherNames) {
    Station::Options o;
    // The list is comma separated with a space and uses mixed case, yet a lower-case request for
    // the first name is still answered.
    o.env["KELPO_STATION_HOSTS"] = "Station-7.line.example, bench";
    Station s(o);
    const struct {
        const char* host;
        int status;
    } cases[] = {
        {"127.0.0.1", 200}, {"localhost:1", 200},      {"station-7.line.example", 200},
        {"bench", 200},     {"attacker.example", 421}, {"attacker.example:8080", 421},
    };
    for (const auto& c : cases) {
        // An API path, a page and an unknown API path: the host is checked for each, the unknown
        // path included.
        for (const char* target : {"/api/health", "/", "/api/nothing"}) {
            auto a = e2e::request(s.port(), std::string("GET ") + target + " HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n");
            ASSERT_TRUE(a) << c.host << " " << target;
            if (c.status == 421) {
                EXPECT_EQ(a->status, 421) << c.host << " " << target;
                EXPECT_EQ(Json::parse(a->body, nullptr, false)["field"], "") << a->body;
            } else {
                // Allowed hosts are only required not to get 421, since the unknown path answers
                // with its own error.
                EXPECT_NE(a->status, 421) << c.host << " " << target;
            }
        }
    }
    // Writing is refused the same way, and nothing is stored.
    const std::string body = record("rec-host-0001", "100200300", "PASS", "2026-12-17T08:00:00Z").dump();
    auto a = e2e::request(s.port(),
                          "POST /api/records HTTP/1.1\r\nHost: attacker.example\r\nContent-Type: "
                          "application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 421);
    // A total of 0 shows that the refused POST stored nothing.
    EXPECT_EQ(s.getJson("/api/records")["total"], 0);
}

TEST(StationJsonDepth, BoundedWhereTheBodyIsParsed) {
    // nested(2) is "[[]]": levels opening brackets, then as many closing ones.
    const auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    const auto errorOf = [](const std::string& text) {
        Json j;
        return parseJson(text, j).error;
    };
    EXPECT_EQ(errorOf(nested(kMaxJsonDepth)), JsonError::none);
    // The object itself is one level, so a member nested kMaxJsonDepth - 1 deep reaches exactly
    // the bound, and one level more is too deep.
    EXPECT_EQ(errorOf("{\"a\":" + nested(kMaxJsonDepth - 1) + "}"), JsonError::none);
    EXPECT_EQ(errorOf("{\"a\":" + nested(kMaxJsonDepth) + "}"), JsonError::tooDeep);
    EXPECT_EQ(errorOf(nested(1000000)), JsonError::tooDeep);
    // A million unclosed brackets give tooDeep, not syntax, so the parse stops at the bound.
    EXPECT_EQ(errorOf(std::string(1000000, '[')), JsonError::tooDeep) << "refused before the end is seen";
    // Dropping the first bracket leaves "[[]]]", one closing bracket too many.
    EXPECT_EQ(errorOf(nested(3).substr(1)), JsonError::syntax);
    EXPECT_EQ(errorOf("{} {}"), JsonError::syntax);
    // Byte 0xff never appears in UTF-8, so a string holding it is a syntax error.
    EXPECT_EQ(errorOf("\"\xff\""), JsonError::syntax);
    // Too deep maps to 422 and bad syntax to 400.
    EXPECT_EQ(jsonFault({JsonError::tooDeep, {}}).status, 422);
    EXPECT_EQ(jsonFault({JsonError::syntax, {}}).status, 400);
}

// A number beyond a double's range is a well-formed text with a value no field takes: refused
// naming where it is, and only when the rest of the text is well-formed.
TEST(StationJsonNumbers, OutOfRangeIsNamedWhereItIs) {
    // A 401-digit integer, above a double's largest value without any exponent.
    const std::string digits400 = "1" + std::string(400, '0');
    // Fields are named as a path of member names and array indexes, so the second element's low in
    // steps is steps[1].low. Where two numbers are out of range, the first is named, and a key is
    // named with its escapes undone. Underflow such as 1e-400 is taken. Any syntax fault wins,
    // even one after the number, and so does too deep, even when the number comes first. The
    // explicit lengths keep the NUL bytes in the text.
    const struct {
        std::string text;
        JsonError error;
        std::string field;
    } cases[] = {
        {R"({"a":1e400})", JsonError::outOfRange, "a"},
        {R"({"steps":[{"low":1},{"name":"t","low":-1e400}]})", JsonError::outOfRange, "steps[1].low"},
        {R"([1,[2,{"x":[]},3E+309]])", JsonError::outOfRange, "[1][2]"},
        {R"({"a":{"b":[0,[],{},1.5e999]}})", JsonError::outOfRange, "a.b[3]"},
        {R"({"a":1e400,"b":2e400})", JsonError::outOfRange, "a"},
        {"{\"n\":" + digits400 + "}", JsonError::outOfRange, "n"},
        {R"({"k\"1e400":1e400})", JsonError::outOfRange, "k\"1e400"},
        {R"({"s":"1e400","e":"\\","n":1.7976931348623157e308,"m":-1e308,"u":1e-400})", JsonError::none, ""},
        {R"({"a":1e400)", JsonError::syntax, ""},
        {R"({"a":1e400x})", JsonError::syntax, ""},
        {R"({"a":01e400})", JsonError::syntax, ""},
        {R"({"a":1e400} {})", JsonError::syntax, ""},
        {std::string("{\"a\":1}\0{\"b\":1e400", 18), JsonError::syntax, ""},
        {std::string("{\"a\":\"\0\"}", 9), JsonError::syntax, ""},
        {"{\"a\":1e400,\"b\":" + std::string(100, '[') + std::string(100, ']') + "}", JsonError::tooDeep, ""},
    };
    for (const auto& c : cases) {
        Json j;
        const JsonRead read = parseJson(c.text, j);
        EXPECT_EQ(read.error, c.error) << c.text;
        EXPECT_EQ(read.field, c.field) << c.text;
        // Only an out-of-range read becomes a 422 fault, carrying the same field.
        if (c.error == JsonError::outOfRange) {
            const Fault f = jsonFault(read);
            EXPECT_EQ(f.status, 422) << c.text;
            EXPECT_EQ(f.field, c.field) << c.text;
        }
    }
}

}  // namespace
}  // namespace kelpo::station::test
