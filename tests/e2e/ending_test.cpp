// Ending the service (finalize, a fatal tool failure) is immediate even when nothing reads its
// standard output: the request log is written as far as the pipe takes it, then the process
// ends with its status instead of waiting for a reader.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <map>
#include <string>

#include "e2e/harness.hpp"

namespace kelpo::e2e {
namespace {
using namespace std::chrono_literals;

struct Ending {
    const char* name;
    std::string request;
    std::map<std::string, std::pair<std::string, mode_t>> rootFiles;
    int status;
    const char* logLine;
};

TEST(Ending, FinalizeAndAFatalExitEndWhileNothingReadsStandardOutput) {
    const Ending cases[] = {
        {"finalize", "GET /finalize/ HTTP/1.1\r\nHost: t\r\n\r\n", {}, 0, "finalizing testing process"},
        {"toggle script failing",
         "POST /configurations/wifi HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n",
         {{"/etc/toggle_access_point.sh", {"#!/bin/sh\nexit 1\n", 0755}}},
         1,
         "failed to toggle wifi"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerOptions o;
        o.stdoutUnread = true;
        o.rootFiles = c.rootFiles;
        ServerProcess server(o);
        // 8,000 request-log lines: the pipe fills and the rest waits in the service.
        Client client(server.port());
        ASSERT_GE(client.fd(), 0);
        std::string batch;
        for (int i = 0; i < 100; ++i) batch += "GET /_ping HTTP/1.1\r\nHost: t\r\n\r\n";
        for (int round = 0; round < 80; ++round) {
            client.send(batch);
            for (int i = 0; i < 100; ++i) {
                auto r = client.read(10s);
                ASSERT_TRUE(r) << "ping " << round * 100 + i << " unanswered";
                ASSERT_EQ(r->status, 200);
            }
        }
        Client ending(server.port());
        ending.send(c.request);
        const auto answer = ending.read(10s);
        EXPECT_FALSE(answer) << "answered " << answer->status;
        const auto status = server.waitExit(10s);
        ASSERT_TRUE(status) << "still running: the end waits for standard output to be read";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.status) << "wait status " << *status;
        EXPECT_NE(server.err().find(c.logLine), std::string::npos) << server.err().substr(0, 2000);
    }
}

}  // namespace
}  // namespace kelpo::e2e
