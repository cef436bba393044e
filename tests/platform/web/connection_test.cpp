// One connection over a socket pair, bytes in and answer out, without a listener or a
// port: the request-head rules, refusals, pipelining, "100 Continue", draining, and the time
// limits against clients that hold a connection.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>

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
    // The status as plain text, except for HEAD: its answer never has a body.
    const std::string status = std::string(GetParam().statusLine).substr(9, std::strlen(GetParam().statusLine) - 11);
    if (GetParam().input.starts_with("HEAD ")) {
        EXPECT_TRUE(wire.ends_with("\r\nConnection: close\r\n\r\n")) << wire;
    } else {
        EXPECT_TRUE(wire.ends_with("\r\n\r\n" + status)) << wire;
    }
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
                "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        // HEAD refused at each stage: while the head is read, by the parser, by the rules.
        Refused{"HeadWithBareLineFeed", "HEAD /hello HTTP/1.1\nHost: t\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        Refused{"HeadWithoutColon", "HEAD /hello HTTP/1.1\r\nHost: t\r\nNoColon\r\n\r\n",
                "HTTP/1.1 400 Bad Request\r\n"},
        Refused{"HeadWithTwoHosts", "HEAD /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
                "HTTP/1.1 400 Bad Request\r\n"},
        Refused{"HeadInUnsupportedVersion", "HEAD /hello HTTP/2.0\r\nHost: t\r\n\r\n",
                "HTTP/1.1 505 HTTP Version Not Supported\r\n"},
        Refused{"HeadWithHeaderBlockTooLarge",
                "HEAD /hello HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(1100 * 1024, 'a') + "\r\n\r\n",
                "HTTP/1.1 431 Request Header Fields Too Large\r\n"}),
    [](const ::testing::TestParamInfo<Refused>& param) { return std::string(param.param.name); });

// A client that holds its connection: it acts on its end of the socket pair and reads
// nothing until the server has given the connection up.
struct Held {
    const char* name;
    std::function<void(int fd)> act;
    const char* answerStart;  // what the server sent before closing ("" for nothing)
};

class HeldConnection : public ConnectionTest, public ::testing::WithParamInterface<Held> {
protected:
    HeldConnection() {
        ServerLimits limits;
        limits.head = std::chrono::milliseconds(300);
        limits.idle = std::chrono::milliseconds(300);
        limits.io = std::chrono::milliseconds(300);
        engine_.setLimits(limits);
        engine_.GET("/big", {[](Context& c) { c.write(std::string(8 << 20, 'b')); }, "big"});
    }
};

void sendText(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

TEST_P(HeldConnection, IsClosedByTheServer) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    std::atomic<bool> ended{false};
    std::thread server([&] {
        serveConnection(engine_, sv[1]);
        ended = true;
    });
    GetParam().act(sv[0]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool closedByServer = ended;
    // Ends the server's connection if it is still open, then takes what it sent.
    ::shutdown(sv[0], SHUT_WR);
    std::string got;
    char buf[65536];
    for (;;) {
        pollfd p{sv[0], POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) break;
        const ssize_t n = ::recv(sv[0], buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    server.join();
    ::close(sv[0]);
    EXPECT_TRUE(closedByServer) << "the connection was held for 10 s";
    EXPECT_TRUE(got.starts_with(GetParam().answerStart)) << got.substr(0, 200);
    if (*GetParam().answerStart == '\0') {
        EXPECT_EQ(got, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, HeldConnection,
    ::testing::Values(
        Held{"SendsNothing", [](int) {}, ""},
        Held{"SendsAPartialHead", [](int fd) { sendText(fd, "GET /hello HTTP/1.1\r\nHost: t\r\n"); }, ""},
        // Each byte well within the limit of the one before, the head as a whole past it.
        Held{"TricklesTheHead",
             [](int fd) {
                 const std::string head = "GET /hello HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(40, 'p') + "\r\n";
                 for (const char c : head) {
                     if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return;
                     std::this_thread::sleep_for(std::chrono::milliseconds(20));
                 }
             },
             ""},
        Held{"KeepsAliveAndSendsNothingMore", [](int fd) { sendText(fd, "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n"); },
             "HTTP/1.1 200 OK\r\n"},
        // The body stops short: what was read reaches the handler, and the answer closes.
        Held{"StallsInTheBody",
             [](int fd) { sendText(fd, "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"); },
             "HTTP/1.1 200 OK\r\n"},
        // Its answer is far larger than the socket buffers hold.
        Held{"NeverReads", [](int fd) { sendText(fd, "GET /big HTTP/1.1\r\nHost: t\r\n\r\n"); },
             "HTTP/1.1 200 OK\r\n"}),
    [](const ::testing::TestParamInfo<Held>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace kelpo::web
