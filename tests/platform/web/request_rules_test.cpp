// The socket-free rules of the request path, case by case.
#include "platform/web/request_rules.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

namespace kelpo::web {
namespace {

struct TargetCase {
    std::string method;
    std::string target;
    bool ok;
    std::string path;
    std::string query;
    bool hasQuery;
};

TEST(ParseTarget, SplitsPathAndQueryOfEveryForm) {
    const TargetCase cases[] = {
        {"GET", "/a/b?x=1&y", true, "/a/b", "x=1&y", true},
        {"GET", "/a%20b", true, "/a b", "", false},
        {"GET", "/a?", true, "/a", "", true},
        {"GET", "http://host:80/p?q", true, "/p", "q", true},
        {"GET", "http://host", true, "/", "", false},
        {"OPTIONS", "*", true, "*", "", false},
        {"GET", "*", false, "*", "", false},
        {"GET", "", false, "", "", false},
        {"GET", "host/p", false, "", "", false},
        {"GET", "/bad%zz", false, "", "", false},
    };
    for (const auto& c : cases) {
        Request req;
        req.method = c.method;
        req.target = c.target;
        EXPECT_EQ(parseTarget(req), c.ok) << c.method << " " << c.target;
        if (c.ok) {
            EXPECT_EQ(req.path, c.path) << c.target;
            EXPECT_EQ(req.rawQuery, c.query) << c.target;
            EXPECT_EQ(req.hasQuery, c.hasQuery) << c.target;
        }
    }
}

TEST(HeaderRules, HostCountAndBodyLengthMustBeCertain) {
    struct Case {
        unsigned version;
        std::vector<HeaderField> headers;
        bool kept;
    };
    const Case cases[] = {
        {11, {{"Host", "t"}}, true},
        {11, {}, false},
        {10, {}, true},
        {11, {{"host", "a"}, {"HOST", "b"}}, false},
        {11, {{"Host", "t"}, {"Transfer-Encoding", "chunked"}}, true},
        {11, {{"Host", "t"}, {"Transfer-Encoding", "gzip, Chunked ; x=1"}}, true},
        {11, {{"Host", "t"}, {"Transfer-Encoding", "gzip"}, {"transfer-encoding", "chunked"}}, true},
        {11, {{"Host", "t"}, {"Transfer-Encoding", "chunked, gzip"}}, false},
        {11, {{"Host", "t"}, {"Transfer-Encoding", "chunked, chunked"}}, false},
        {11, {{"Host", "t"}, {"Transfer-Encoding", " , "}}, false},
        {11, {{"Host", "t"}, {"Transfer-Encoding", "chunked"}, {"Content-Length", "3"}}, false},
        {11, {{"Host", "t"}, {"Content-Length", "3"}}, true},
    };
    for (const auto& c : cases) {
        Request req;
        req.version = c.version;
        req.headers = c.headers;
        std::string shown;
        for (const auto& h : c.headers) shown += h.name + ": " + h.value + "; ";
        EXPECT_EQ(headerRulesKept(req), c.kept) << "HTTP/1." << c.version % 10 << " " << shown;
    }
}

TEST(WellFormedVersion, OnlyHttpDigitDotDigit) {
    EXPECT_TRUE(wellFormedVersion("GET / HTTP/2.0\r\nHost: t\r\n"));
    EXPECT_TRUE(wellFormedVersion("GET / HTTP/1.1"));
    EXPECT_FALSE(wellFormedVersion("GET / HTTP/1.x\r\n"));
    EXPECT_FALSE(wellFormedVersion("GET / HTTP/10.0\r\n"));
    EXPECT_FALSE(wellFormedVersion("GET / http/1.1\r\n"));
    EXPECT_FALSE(wellFormedVersion(""));
}

TEST(AddressText, WritesEachFamilyAsTheLogShowsIt) {
    sockaddr_storage ss{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(8080);
    ::inet_pton(AF_INET, "192.0.2.7", &v4->sin_addr);
    EXPECT_EQ(addressText(ss), "192.0.2.7:8080");

    ss = {};
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(80);
    ::inet_pton(AF_INET6, "2001:db8::1", &v6->sin6_addr);
    EXPECT_EQ(addressText(ss), "[2001:db8::1]:80");

    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &v6->sin6_addr);
    EXPECT_EQ(addressText(ss), "127.0.0.1:80");
}

}  // namespace
}  // namespace kelpo::web
