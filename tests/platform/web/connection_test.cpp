// One connection over a socket pair, bytes in and answer out, without a listener or a
// port: the request-head rules, refusals, pipelining, "100 Continue" and draining.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/web/engine.hpp"
#include "platform/web/server.hpp"
#include "support/socket_pair.hpp"

namespace kelpo::web {
namespace {

std::string talk(const Engine& engine, const std::string& input) {
    const std::optional<std::string> answer = test::serveOverSocketPair(engine, input);
    if (!answer) ADD_FAILURE() << "socketpair";
    return answer.value_or("");
}

// How many answers with this status line the wire holds.
int countOf(const std::string& wire, const std::string& statusLine) {
    int n = 0;
    for (std::size_t at = wire.find(statusLine); at != std::string::npos; at = wire.find(statusLine, at + 1)) {
        ++n;
    }
    return n;
}

// Answers are dated by the engine's clock, held still here.
const FixedClock kClock(1700000000);
const std::string kDate = "\r\nDate: Tue, 14 Nov 2023 22:13:20 GMT\r\n";

class ConnectionTest : public ::testing::Test {
protected:
    ConnectionTest() {
        engine_.setClock(kClock);
        engine_.GET("/hello", {[](Context& c) { c.json(200, {{"status", "OK"}}); }, "hello"});
        // Echoes the body it reads, so the test sees what reached the handler.
        engine_.POST("/echo", {[](Context& c) {
                                   std::string got;
                                   char buf[256];
                                   for (;;) {
                                       auto r = c.body().read(buf, sizeof buf);
                                       if (!r || *r == 0) break;
                                       got.append(buf, *r);
                                   }
                                   c.json(200, {{"body", got}});
                               },
                               "echo"});
        engine_.POST("/ignore", {[](Context& c) { c.json(200, {{"status", "OK"}}); }, "ignore"});
    }
    Engine engine_;
};

TEST_F(ConnectionTest, AnswersAndKeepsTheConnectionForPipelinedRequests) {
    const std::string wire = talk(engine_,
                                  "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n"
                                  "\r\n"  // an empty line between requests is skipped
                                  "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n"
                                  "GET /missing HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(countOf(wire, "HTTP/1.1 200 OK\r\n"), 2) << wire;
    EXPECT_EQ(countOf(wire, "HTTP/1.1 404 Not Found\r\n"), 1) << wire;
    EXPECT_EQ(countOf(wire, "{\"status\":\"OK\"}"), 2) << wire;
    EXPECT_EQ(countOf(wire, kDate), 3) << wire;
}

TEST_F(ConnectionTest, ChunkedBodyReachesTheHandlerWhole) {
    const std::string wire = talk(engine_,
                                  "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                                  "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    EXPECT_TRUE(wire.starts_with("HTTP/1.1 200 OK\r\n")) << wire;
    EXPECT_NE(wire.find("{\"body\":\"abcde\"}"), std::string::npos) << wire;
}

TEST_F(ConnectionTest, ContinueIsSentOnlyWhenTheHandlerReadsTheBody) {
    const std::string read = talk(engine_,
                                  "POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\n"
                                  "Content-Length: 2\r\n\r\nhi");
    EXPECT_TRUE(read.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")) << read;
    EXPECT_NE(read.find("{\"body\":\"hi\"}"), std::string::npos) << read;

    // An unread short body is skipped after the answer and the next request is served.
    const std::string skipped = talk(engine_,
                                     "POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello"
                                     "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(countOf(skipped, "HTTP/1.1 200 OK\r\n"), 2) << skipped;
    EXPECT_EQ(skipped.find("100 Continue"), std::string::npos) << skipped;
}

struct Refused {
    const char* name;
    std::string input;
    const char* statusLine;
};

class ConnectionRefusal : public ConnectionTest, public ::testing::WithParamInterface<Refused> {};

TEST_P(ConnectionRefusal, AnswersOnceAndCloses) {
    // Whatever follows the refused request is never served.
    const std::string wire = talk(engine_, GetParam().input + "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_TRUE(wire.starts_with(GetParam().statusLine)) << wire;
    EXPECT_EQ(countOf(wire, "HTTP/1.1 "), 1) << wire;
    EXPECT_NE(wire.find(kDate), std::string::npos) << wire;
}

INSTANTIATE_TEST_SUITE_P(
    Heads, ConnectionRefusal,
    ::testing::Values(
        Refused{"BareLineFeed", "GET /hello HTTP/1.1\nHost: t\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        Refused{"NoHostIn11", "GET /hello HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        Refused{"TwoHosts", "GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        Refused{"LengthAndChunked",
                "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
                "HTTP/1.1 400 Bad Request\r\n"},
        Refused{"ChunkedNotLast", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
                "HTTP/1.1 400 Bad Request\r\n"},
        Refused{"UnsupportedVersion", "GET /hello HTTP/2.0\r\nHost: t\r\n\r\n",
                "HTTP/1.1 505 HTTP Version Not Supported\r\n"},
        Refused{"MalformedVersion", "GET /hello HTTP/1.x\r\nHost: t\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        Refused{"TargetWithoutSlash", "GET hello HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        Refused{"HeaderBlockTooLarge",
                "GET /hello HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(1100 * 1024, 'a') + "\r\n\r\n",
                "HTTP/1.1 431 Request Header Fields Too Large\r\n"}),
    [](const ::testing::TestParamInfo<Refused>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace kelpo::web
