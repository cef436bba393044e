// Connection limits of the real binary: a thousand idle keep-alive connections held at once,
// and what happens to a connection beyond what the process can hold (descriptors, or address
// space for thread stacks): it is closed at once while the held ones go on being served.
// Under the armhf emulator these are the board's 32-bit limits.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <thread>

#include "e2e/harness.hpp"

namespace kelpo::e2e {
namespace {
using namespace std::chrono_literals;

const std::string kPing = "GET /_ping HTTP/1.1\r\nHost: t\r\n\r\n";

// Both ends of every connection live in this test's process tree: raise the descriptor limit
// (the service inherits it) or tell why the test cannot run.
bool raiseFileLimit(rlim_t wanted, std::string* why) {
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    if (r.rlim_cur >= wanted) return true;
    rlimit up{wanted, std::max(wanted, r.rlim_max)};
    if (::setrlimit(RLIMIT_NOFILE, &up) == 0) return true;
    up.rlim_max = r.rlim_max;
    up.rlim_cur = std::min(wanted, r.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &up);
    ::getrlimit(RLIMIT_NOFILE, &r);
    *why = "descriptor limit " + std::to_string(r.rlim_cur) + " is below " + std::to_string(wanted);
    return r.rlim_cur >= wanted;
}

std::size_t threadCount(pid_t pid) {
    std::error_code ec;
    std::size_t n = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
         it.increment(ec)) {
        ++n;
    }
    return n;
}

bool answersPing(Client& c, std::chrono::milliseconds limit = 10s) {
    c.send(kPing);
    auto r = c.read(limit);
    return r && r->status == 200 && r->body == "{\"status\":\"OK\"}";
}

TEST(Limits, HoldsAThousandKeepAliveConnectionsWhileOthersAreServed) {
    constexpr std::size_t kHeld = 1000;
    std::string why;
    if (!raiseFileLimit(2 * kHeld + 256, &why)) GTEST_SKIP() << why;
    ServerOptions o;
    o.mode = "test";
    ServerProcess server(o);

    std::vector<std::unique_ptr<Client>> held;
    held.reserve(kHeld);
    for (std::size_t i = 0; i < kHeld; ++i) {
        held.push_back(std::make_unique<Client>(server.port(), spreadAddress(i)));
        ASSERT_GE(held.back()->fd(), 0) << "connection " << i;
        held.back()->send(kPing);
    }
    std::size_t answered = 0;
    for (auto& c : held) {
        auto r = c->read(30s);
        if (r && r->status == 200) ++answered;
    }
    ASSERT_EQ(answered, kHeld);
    // Each kept-alive connection holds a thread of the service, waiting for its next request.
    EXPECT_GE(threadCount(server.pid()), kHeld);

    // Others are served meanwhile, over raw sockets and by a real client.
    for (int i = 0; i < 5; ++i) {
        Client fresh(server.port());
        EXPECT_TRUE(answersPing(fresh)) << "fresh connection " << i;
    }
    const auto viaCurl = curl({"http://127.0.0.1:" + std::to_string(server.port()) + "/_ping"});
    EXPECT_EQ(viaCurl.status, 0) << viaCurl.err;
    EXPECT_EQ(viaCurl.out, "{\"status\":\"OK\"}");

    // The held connections are all still alive and in order.
    for (auto& c : held) c->send(kPing);
    answered = 0;
    for (auto& c : held) {
        auto r = c->read(30s);
        if (r && r->status == 200) ++answered;
    }
    EXPECT_EQ(answered, kHeld);
    EXPECT_TRUE(server.running());
}

// Opens keep-alive connections until one is not served; that one must be closed promptly,
// without an answer, while the held ones are served and, once some end, new ones again.
void expectClosedBeyondCapacity(ServerOptions o, std::size_t bound, std::size_t atLeast) {
    std::string why;
    if (!raiseFileLimit(2 * bound + 256, &why)) GTEST_SKIP() << why;
    o.mode = "test";
    ServerProcess server(o);

    std::vector<std::unique_ptr<Client>> held;
    std::unique_ptr<Client> refused;
    while (held.size() < bound) {
        auto next = std::make_unique<Client>(server.port(), spreadAddress(held.size()));
        ASSERT_GE(next->fd(), 0);
        next->send(kPing);
        if (auto r = next->read(3s); r && r->status == 200) {
            held.push_back(std::move(next));
        } else {
            refused = std::move(next);
            break;
        }
    }
    ASSERT_TRUE(refused) << "no limit reached after " << held.size() << " connections";
    EXPECT_GE(held.size(), atLeast);
    // Not left hanging in the queue: closed by the service.
    EXPECT_TRUE(refused->closedByPeer(2s));
    ASSERT_TRUE(server.running()) << server.err();

    // The held connections are still served.
    EXPECT_TRUE(answersPing(*held.front()));
    EXPECT_TRUE(answersPing(*held.back()));

    // Room made by ending a few: new connections are served again.
    for (int i = 0; i < 5; ++i) {
        held.pop_back();
    }
    bool servedAgain = false;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!servedAgain && std::chrono::steady_clock::now() < deadline) {
        Client fresh(server.port());
        servedAgain = answersPing(fresh, 3s);
        if (!servedAgain) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(servedAgain);
    EXPECT_TRUE(answersPing(*held.front()));
    EXPECT_TRUE(server.running());
}

// Each connection needs its socket.
TEST(Limits, ConnectionBeyondTheDescriptorLimitIsClosedWhileServingGoesOn) {
    if (readFile(serverBinary()).find("__ubsan_handle_dynamic_type_cache_miss") != std::string::npos) {
        GTEST_SKIP() << "not with UBSan's vptr check: it tests a vtable's readability through a pipe, which "
                        "cannot be made once the descriptors are gone, and then reports the sound exception "
                        "object of the failed I/O set-up as a type error";
    }
    ServerOptions o;
    o.maxFiles = 64;
    expectClosedBeyondCapacity(o, 200, 10);
}

std::size_t descriptorsOf(pid_t pid) {
    std::error_code ec;
    std::size_t n = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        ++n;
    }
    return n;
}

// Many clients at once against a service short of descriptors: every one the kernel has
// queued is served or closed at once, none waits for the served ones to end, and the spare
// descriptor that makes the closing possible is back after each episode.
TEST(Limits, QueuedClientsBeyondTheDescriptorLimitAreServedOrClosedEpisodeAfterEpisode) {
    if (readFile(serverBinary()).find("__ubsan_handle_dynamic_type_cache_miss") != std::string::npos) {
        GTEST_SKIP()
            << "not with UBSan's vptr check (see ConnectionBeyondTheDescriptorLimitIsClosedWhileServingGoesOn)";
    }
    constexpr std::size_t kClients = 200;
    std::string why;
    if (!raiseFileLimit(2 * kClients + 256, &why)) GTEST_SKIP() << why;
    ServerOptions o;
    o.mode = "test";
    o.maxFiles = 64;
    ServerProcess server(o);
    const std::size_t idleFds = descriptorsOf(server.pid());
    for (int episode = 0; episode < 3; ++episode) {
        SCOPED_TRACE("episode " + std::to_string(episode));
        std::vector<std::unique_ptr<Client>> clients;
        for (std::size_t i = 0; i < kClients; ++i) {
            clients.push_back(std::make_unique<Client>(server.port()));
            ASSERT_GE(clients.back()->fd(), 0);
            clients.back()->send(kPing);
        }
        // Served ones stay open (holding their descriptors) for the whole episode.
        std::vector<int> state(kClients, 0);  // 0 waiting, 1 served, 2 closed
        std::vector<std::string> got(kClients);
        std::size_t waiting = kClients;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (waiting > 0 && std::chrono::steady_clock::now() < deadline) {
            std::vector<pollfd> fds;
            std::vector<std::size_t> index;
            for (std::size_t i = 0; i < kClients; ++i) {
                if (state[i] == 0) {
                    fds.push_back({clients[i]->fd(), POLLIN, 0});
                    index.push_back(i);
                }
            }
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            for (std::size_t k = 0; k < fds.size(); ++k) {
                if (fds[k].revents == 0) continue;
                const std::size_t i = index[k];
                char buf[4096];
                const ssize_t n = ::recv(fds[k].fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) {
                    got[i].append(buf, static_cast<std::size_t>(n));
                    if (got[i].find("{\"status\":\"OK\"}") != std::string::npos) {
                        state[i] = 1;
                        --waiting;
                    }
                } else if (n == 0 || errno == ECONNRESET) {
                    state[i] = 2;
                    --waiting;
                }
            }
        }
        const auto served = static_cast<std::size_t>(std::count(state.begin(), state.end(), 1));
        EXPECT_EQ(waiting, 0U) << waiting << " clients left waiting in the queue, " << served << " served";
        EXPECT_GE(served, 5U);
        EXPECT_LT(served, kClients) << "the limit was never reached";
        ASSERT_TRUE(server.running()) << server.err();
        clients.clear();
        // Everything handed back, the spare included. Connections the kernel queued before the
        // clients went away may still be accepted and closed after them, so the count must hold
        // at idle for a while, not just touch it once.
        const auto settled = std::chrono::steady_clock::now() + 10s;
        int stableReads = 0;
        std::size_t fdsNow = descriptorsOf(server.pid());
        while (stableReads < 10 && std::chrono::steady_clock::now() < settled) {
            std::this_thread::sleep_for(20ms);
            fdsNow = descriptorsOf(server.pid());
            stableReads = fdsNow == idleFds ? stableReads + 1 : 0;
        }
        EXPECT_EQ(fdsNow, idleFds) << "descriptors did not come back to idle and stay there";
        Client fresh(server.port());
        EXPECT_TRUE(answersPing(fresh));
    }
}

// Each connection needs a thread whose stack must fit into the address space.
TEST(Limits, ConnectionWhoseThreadDoesNotFitIsClosedWhileServingGoesOn) {
    if (emulated()) {
        GTEST_SKIP() << "not under emulation: qemu-user cannot narrow the guest address space (a small "
                        "QEMU_RESERVED_VA aborts the emulator at load, and RLIMIT_AS would count the "
                        "emulator's own 4 GiB reservation)";
    }
    const std::string image = readFile(serverBinary());
    if (image.find("__asan_init") != std::string::npos || image.find("__tsan_init") != std::string::npos) {
        GTEST_SKIP() << "not for a sanitizer build: its shadow memory alone exceeds any small address space";
    }
    ServerOptions o;
    o.addressSpace = 320UL << 20;
    expectClosedBeyondCapacity(o, 3000, 100);
}

}  // namespace
}  // namespace kelpo::e2e
