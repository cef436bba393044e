// Many clients at once against the real service: each gets its own answer, whatever the
// others do (bind, fail to bind, preflight, reset mid-request).
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.hpp"

namespace kelpo::e2e {
namespace {

// 24 clients each run 20 rounds of four exchanges. Any answer that is missing or differs from the
// expected one bumps the shared counter, which must end at 0.
TEST(Concurrency, ClientsAtOnceEachGetTheirOwnAnswer) {
    ServerProcess server;
    const int port = server.port();
    constexpr int kClients = 24;
    constexpr int kRounds = 20;
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < kClients; ++t) {
        clients.emplace_back([&, t] {
            Client keep(port);  // one keep-alive connection per client, plus fresh ones
            for (int i = 0; i < kRounds; ++i) {
                const std::string id = "c" + std::to_string(t) + "-" + std::to_string(i);
                const std::string json = R"({"ID":")" + id + R"("})";
                // The answer must echo this round's own ID, so an answer crossed with another
                // client's shows up.
                keep.send(
                    "POST /configurations/bleset HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                    "Content-Length: " +
                    std::to_string(json.size()) + "\r\n\r\n" + json);
                auto r = keep.read();
                if (!r || r->status != 200 || r->body != R"({"newID":")" + id + R"(","status":"OK"})") ++wrong;

                // Content-Length 7 covers exactly {"ID":5, a cut-off JSON body that must give 400.
                auto bad =
                    request(port,
                            "POST /configurations/bleset HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                            "Content-Length: 7\r\n\r\n{\"ID\":5");
                if (!bad || bad->status != 400 || bad->body != R"({"data":"bad input"})") ++wrong;

                // An OPTIONS request carrying an Origin header must get 204.
                auto pre = request(port, "OPTIONS /x HTTP/1.1\r\nHost: t\r\nOrigin: http://s\r\n\r\n");
                if (!pre || pre->status != 204) ++wrong;

                // Declares 100 body bytes, sends fewer, then resets mid-request without reading
                // any answer.
                Client gone(port);
                gone.send(
                    "POST /configurations/bleset HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                    "Content-Length: 100\r\n\r\n{\"ID\":");
                gone.reset();
            }
        });
    }
    for (auto& c : clients) c.join();
    EXPECT_EQ(wrong.load(), 0);
    // After all clients finish, the service must still answer, still run and have logged no
    // recovered panic.
    auto ping = request(port, "GET /_ping HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->status, 200);
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.err().find("panic recovered"), std::string::npos);
}

}  // namespace
}  // namespace kelpo::e2e
