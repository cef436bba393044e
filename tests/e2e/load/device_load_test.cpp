// Device tools started by the real service: what descriptors they inherit, the end of the
// test flow under load, and tools that write far more than a pipe holds.
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.hpp"

namespace kelpo::e2e {
namespace {

using namespace std::chrono_literals;

// Real mode with the identity tool at its absolute path in a private root.
std::unique_ptr<ServerProcess> withIdentityTool(const std::string& content) {
    ServerOptions o;
    o.mock = false;
    o.rootFiles = {{"/usr/bin/pexo_id", {content, 0755}}};
    return std::make_unique<ServerProcess>(o);
}

TEST(DeviceTools, SeeNoDescriptorOfTheServiceBesideTheirStandardStreams) {
    const std::string lister = readFile(buildDir() + "/tests/e2e/load/fd_lister");
    ASSERT_FALSE(lister.empty());
    auto server = withIdentityTool(lister);
    const int port = server->port();
    // Client connections open while the tool runs: none may reach it.
    std::vector<std::unique_ptr<Client>> open;
    for (int i = 0; i < 8; ++i) {
        open.push_back(std::make_unique<Client>(port));
        open.back()->send("GET /_ping HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(open.back()->read());
    }
    auto r = get(port, "/sn");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, R"({"sn":"777","status":"OK"})");

    const std::string fds = readFile(server->workDir() + "/fds");
    std::vector<std::string> lines;
    for (std::size_t s = 0, nl; (nl = fds.find('\n', s)) != std::string::npos; s = nl + 1) lines.push_back(fds.substr(s, nl - s));
    ASSERT_EQ(lines.size(), 3U) << fds;
    EXPECT_EQ(lines[0], "0 -> /dev/null") << fds;
    EXPECT_EQ(lines[1].rfind("1 -> pipe:", 0), 0U) << fds;
    EXPECT_EQ(lines[2].rfind("2 -> pipe:", 0), 0U) << fds;
    EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
}

TEST(DeviceTools, SixtyFourMebibytesOnEachStreamNeitherDeadlockNorLoseTheValue) {
    // Alternating 1 MiB blocks on standard output and standard error: a runner that read only
    // one stream would stall on the other's full pipe. The value comes last.
    const std::string tool =
        "#!/bin/sh\nPATH=/usr/bin:/bin\n"
        "i=0\nwhile [ $i -lt 64 ]; do\n"
        "  head -c 1048576 /dev/zero | tr '\\000' x\n"
        "  head -c 1048576 /dev/zero | tr '\\000' y >&2\n"
        "  i=$((i + 1))\ndone\n"
        "printf -- '-4242\\n'\n";
    auto server = withIdentityTool(tool);
    Client c(server->port());
    c.send("GET /sn HTTP/1.1\r\nHost: t\r\n\r\n");
    auto r = c.read(60s);
    ASSERT_TRUE(r) << "no answer within a minute";
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, R"({"sn":"4242","status":"OK"})");
    EXPECT_TRUE(server->running());
    // The captured output is released with the request.
    auto ping = get(server->port(), "/_ping");
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->status, 200);
}

// One run: the service under a few busy clients is told to finalize. Gives the wait status,
// or -1 when it did not end in time; the standard error goes to err.
int finalizeUnderLoad(std::string& err) {
    ServerProcess server;
    const int port = server.port();
    std::atomic<bool> stop{false};
    std::vector<std::thread> load;
    for (int t = 0; t < 4; ++t) {
        load.emplace_back([&, t] {
            const std::string body = R"({"ID":"load-)" + std::to_string(t) + R"("})";
            while (!stop) {
                Client c(port);
                if (c.fd() < 0) break;
                c.send("POST /configurations/bleset HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body + "GET /_ping HTTP/1.1\r\n\r\n");
                if (!c.read(2s) || !c.read(2s)) break;  // the service has ended
            }
        });
    }
    std::this_thread::sleep_for(50ms);
    Client fin(port);
    fin.send("GET /finalize/ HTTP/1.1\r\nHost: t\r\n\r\n");
    const auto st = server.waitExit(10s);
    stop = true;
    for (auto& t : load) t.join();
    err = server.err();
    return st ? *st : -1;
}

TEST(DeviceTools, FinalizeUnderConcurrentLoadExitsWithStatus0EveryTime) {
    constexpr int kRuns = 100;
    constexpr int kBatch = 10;
    std::atomic<int> bad{0};
    std::string firstBad;
    std::mutex m;
    for (int b = 0; b < kRuns / kBatch; ++b) {
        std::vector<std::thread> batch;
        for (int i = 0; i < kBatch; ++i) {
            batch.emplace_back([&] {
                std::string err;
                const int st = finalizeUnderLoad(err);
                const bool clean = st >= 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0 &&
                                   err.find("Sanitizer") == std::string::npos &&
                                   err.find("runtime error") == std::string::npos &&
                                   err.find("panic recovered") == std::string::npos;
                if (!clean) {
                    ++bad;
                    std::lock_guard lock(m);
                    if (firstBad.empty()) firstBad = "status " + std::to_string(st) + "\n" + err.substr(0, 4000);
                }
            });
        }
        for (auto& t : batch) t.join();
    }
    EXPECT_EQ(bad.load(), 0) << firstBad;
}

}  // namespace
}  // namespace kelpo::e2e
