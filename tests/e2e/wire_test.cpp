// The connection as the client sees it: whenever the service closes after an answer, that
// answer says so (Connection: close), and a short body the handler left unread is skipped so
// the connection serves the next request instead. Pipelined requests behind such a body are
// answered, never dropped.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <optional>
#include <string>

#include "e2e/harness.hpp"

namespace kelpo::e2e {
namespace {
using namespace std::chrono_literals;

const std::string kPing = "GET /_ping HTTP/1.1\r\nHost: t\r\n\r\n";

struct UnreadBody {
    const char* name;
    std::string head;     // the request head (its body follows, at once or after 100 Continue)
    std::string body;     // sent after the head, or after "100 Continue" when expectContinue
    bool expectContinue;  // the client waits to be told to send the body
    bool keeps;           // the connection serves the next request
};

TEST(Wire, EveryCloseIsAnnouncedAndShortUnreadBodiesKeepTheConnection) {
    ServerProcess server;
    const std::string big(1 << 20, 'b');
    // GET /_ping and unrouted paths never read a body.
    const UnreadBody cases[] = {
        {"empty chunked body", "GET /_ping HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n", "0\r\n\r\n",
         false, true},
        {"short chunked body", "POST /nowhere HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n",
         "5\r\nhello\r\n0\r\nX-Trailer: 1\r\n\r\n", false, true},
        {"short body by length", "GET /_ping HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\n", "hello", false, true},
        {"100-continue, short body",
         "POST /_ping HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", "hello", true, true},
        {"100-continue, empty chunked body",
         "POST /nowhere HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n", "0\r\n\r\n",
         true, true},
        // Too long to skip: the answer announces the close.
        {"1 MiB body by length",
         "GET /_ping HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n", big, false,
         false},
        {"100-continue, 1 MiB body",
         "POST /_ping HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(big.size()) +
             "\r\n\r\n",
         "", true, false},
        {"1 MiB chunked body", "GET /_ping HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n",
         "100000\r\n" + big + "\r\n0\r\n\r\n", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(server.port());
        ASSERT_GE(client.fd(), 0);
        if (c.expectContinue) {
            client.send(c.head);
            auto first = client.read(5s);
            ASSERT_TRUE(first) << "no answer";
            if (first->status == 100) {
                ASSERT_TRUE(c.keeps) << "told to send a body it will not read";
                client.send(c.body + kPing);
                first = client.read(5s);
                ASSERT_TRUE(first) << "no answer after the body";
            }
            if (c.keeps) {
                EXPECT_NE(first->header("Connection"), "close");
            } else {
                EXPECT_EQ(first->header("Connection"), "close") << "closed without saying so";
                EXPECT_TRUE(client.closedByPeer(5s));
                continue;
            }
        } else {
            // The next request is pipelined behind the body: it must be answered, or the
            // first answer must say the connection ends.
            client.send(c.head + c.body + kPing);
            auto first = client.read(5s);
            ASSERT_TRUE(first) << "no answer";
            EXPECT_LT(first->status, 500);
            if (!c.keeps) {
                EXPECT_EQ(first->header("Connection"), "close") << "closed without saying so";
                EXPECT_TRUE(client.closedByPeer(5s));
                continue;
            }
            EXPECT_NE(first->header("Connection"), "close");
        }
        auto next = client.read(5s);
        ASSERT_TRUE(next) << "the pipelined request was dropped";
        EXPECT_EQ(next->status, 200);
        EXPECT_EQ(next->body, R"({"status":"OK"})");
        // And the connection goes on.
        client.send(kPing);
        auto third = client.read(5s);
        ASSERT_TRUE(third) << "connection ended after skipping the body";
        EXPECT_EQ(third->status, 200);
    }
}

// A keep-alive client posting bodies the service does not read, one connection for all of
// them: curl reports each reuse.
TEST(Wire, CurlKeepsOneConnectionForPostsWhoseBodiesAreNotRead) {
    ServerProcess server;
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/_ping";
    std::vector<std::string> args = {"-sS", "-v", "-o", "/dev/null"};
    constexpr int kPosts = 20;
    for (int i = 0; i < kPosts; ++i) {
        if (i > 0) args.push_back("--next");
        args.insert(args.end(), {"-o", "/dev/null", "-H", "Expect: 100-continue", "--expect100-timeout", "10",
                                 "--data-binary", std::string(2000, 'x'), url});
    }
    const CurlResult r = curl(args);
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
    std::size_t reused = 0;
    for (auto p = r.err.find("Re-using existing connection"); p != std::string::npos;
         p = r.err.find("Re-using existing connection", p + 1)) {
        ++reused;
    }
    EXPECT_EQ(reused, static_cast<std::size_t>(kPosts - 1)) << r.err.substr(0, 3000);
    EXPECT_EQ(r.err.find("Connection died"), std::string::npos);
}

}  // namespace
}  // namespace kelpo::e2e
