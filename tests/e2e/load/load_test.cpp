// The real service under load, faults and hostile input: many held connections, clients
// that reset while their answer is written, malformed HTTP, huge bodies, and thread
// creation failing. Every case checks that the process keeps serving and that its
// descriptors, threads and memory come back to their idle values.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.hpp"

namespace kelpo::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Raises this process's descriptor limit (the service inherits it) to at least n.
bool raiseNoFile(rlim_t n) {
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    if (r.rlim_cur >= n) return true;
    if (r.rlim_max < n) {
        r.rlim_max = n;  // root may raise the hard limit too
    }
    r.rlim_cur = n;
    return ::setrlimit(RLIMIT_NOFILE, &r) == 0;
}

std::size_t countFds(pid_t pid) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
        ++n;
    }
    return n;
}

// A field of /proc/<pid>/status in its own unit (kB for sizes).
long statusField(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
    }
    return -1;
}

// Waits until f() gives want, or the limit passes; gives the last value seen.
template <class F>
long settle(F f, long want, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    long v = f();
    while (v != want && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        v = f();
    }
    return v;
}

// The value of f() once it has stayed the same for a quarter of a second (bounded wait).
template <class F>
long steady(F f) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    long v = f();
    int same = 0;
    while (same < 5 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        const long w = f();
        same = w == v ? same + 1 : 0;
        v = w;
    }
    return v;
}

std::size_t countOf(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
    return n;
}

// Whether the service (spawned directly or through the mount-namespace wrapper) was built
// with a sanitizer: their shadow memory shows as a huge virtual size.
bool sanitized(pid_t pid) { return statusField(pid, "VmSize") > (64L << 30) / 1024; }

const std::string kPing = "GET /_ping HTTP/1.1\r\nHost: t\r\n\r\n";

void expectServing(int port) {
    auto r = request(port, kPing);
    ASSERT_TRUE(r) << "the service stopped answering";
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, R"({"status":"OK"})");
}

class Load : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(raiseNoFile(16384)) << "cannot raise RLIMIT_NOFILE";
        server_ = std::make_unique<ServerProcess>();
        // The idle figures, once the start-up probe's connection is gone.
        expectServing(server_->port());
        const pid_t pid = server_->pid();
        idleThreads_ = steady([&] { return statusField(pid, "Threads"); });
        idleFds_ = steady([&] { return static_cast<long>(countFds(pid)); });
    }
    void TearDown() override {
        if (server_) {
            EXPECT_TRUE(server_->running()) << server_->err().substr(0, 2000);
        }
    }
    void expectBackToIdle() {
        const pid_t pid = server_->pid();
        EXPECT_EQ(settle([&] { return static_cast<long>(countFds(pid)); }, idleFds_), idleFds_) << "descriptors leaked";
        EXPECT_EQ(settle([&] { return statusField(pid, "Threads"); }, idleThreads_), idleThreads_) << "threads left";
    }

    std::unique_ptr<ServerProcess> server_;
    long idleFds_ = 0;
    long idleThreads_ = 0;
};

TEST_F(Load, HoldsTwoThousandKeepAliveConnectionsWhileOthersGetAnswers) {
    constexpr int kHeld = 2000;
    const int port = server_->port();
    const long idleRss = statusField(server_->pid(), "VmRSS");

    std::vector<std::unique_ptr<Client>> held;
    held.reserve(kHeld);
    for (int i = 0; i < kHeld; ++i) {
        held.push_back(std::make_unique<Client>(port, spreadAddress(static_cast<std::size_t>(i))));
        ASSERT_GE(held.back()->fd(), 0) << "connection " << i;
        held.back()->send(kPing);
    }
    // Each held connection was answered on its own thread and stays open.
    for (int i = 0; i < kHeld; ++i) {
        auto r = held[static_cast<std::size_t>(i)]->read(10s);
        ASSERT_TRUE(r) << "held connection " << i << " got no answer";
        ASSERT_EQ(r->status, 200);
    }
    EXPECT_GE(statusField(server_->pid(), "Threads"), idleThreads_ + kHeld);

    // Other clients, fresh connections and a real client, are answered meanwhile.
    for (int i = 0; i < 50; ++i) expectServing(port);
    auto c = curl({"http://127.0.0.1:" + std::to_string(port) + "/_ping"});
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.out, R"({"status":"OK"})");

    // The held connections still serve a second request each.
    for (auto& h : held) h->send(kPing);
    for (int i = 0; i < kHeld; ++i) {
        auto r = held[static_cast<std::size_t>(i)]->read(10s);
        ASSERT_TRUE(r) << "held connection " << i << " lost";
        ASSERT_EQ(r->status, 200);
    }
    held.clear();
    expectBackToIdle();
    expectServing(port);
    // Thread stacks are returned as their threads are joined; what stays is allocator
    // caches, bounded well below the 2,000 stacks (500 MiB) the load held.
    // The memory goes back when the last connection thread has been joined, a moment after
    // the thread count drops: give that a bounded while.
    long rss = statusField(server_->pid(), "VmRSS");
    for (const auto until = std::chrono::steady_clock::now() + 5s;
         rss >= idleRss + 24 * 1024 && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(50ms);
        rss = statusField(server_->pid(), "VmRSS");
    }
    RecordProperty("idle_rss_kb", std::to_string(idleRss));
    RecordProperty("after_rss_kb", std::to_string(rss));
    // Under a user-mode emulator the resident size is the emulator's (its translation cache
    // and the state it kept for 2,000 guest threads), not the program's.
    if (!sanitized(server_->pid()) && !emulated()) {
        EXPECT_LT(rss, idleRss + 24 * 1024)
            << "resident size after the load: " << rss << " kB, idle " << idleRss << " kB";
    }
}

// The service's own head limit (10 s) against held connections.
TEST_F(Load, ConnectionsHoldingBackTheirHeadAreClosedAfterTheHeadLimit) {
    expectHeldConnectionsClosed(server_->port(), "/_ping", emulated() ? 40s : 20s);
    expectServing(server_->port());
    expectBackToIdle();
}

// A client socket whose receive window and segment size are small, so that an answer of a
// few hundred KiB cannot fit in the socket buffers on either side: the service is still
// writing it when the client resets.
int smallWindowSocket(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int rcv = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
    const int mss = 1024;
    ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

TEST_F(Load, ClientsResettingWhileTheAnswerIsWrittenLeaveNothingBehind) {
    // Under a user-mode emulator each request costs some fifteen times as much: fewer of them
    // still reset thousands of answers mid-write, within the time bound on a busy machine.
    const int requests = emulated() ? 2000 : 10000;
    constexpr int kClients = 16;
    const int port = server_->port();
    // The dummy endpoint setting echoes the new address; "<" is written as \u003c, so 48 KiB
    // of body make an answer of 288 KiB.
    const std::string body = R"({"ID":")" + std::string(48 * 1024, '<') + R"("})";
    const std::string req =
        "POST /configurations/bleset HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;

    std::atomic<int> next{0};
    std::atomic<int> midAnswer{0};
    std::atomic<int> failures{0};
    const auto deadline = std::chrono::steady_clock::now() + 180s;  // about 40 s under ASan
    std::vector<std::thread> clients;
    for (int t = 0; t < kClients; ++t) {
        clients.emplace_back([&] {
            while (next.fetch_add(1) < requests && std::chrono::steady_clock::now() < deadline) {
                const int fd = smallWindowSocket(port);
                if (fd < 0 || !sendAll(fd, req)) {
                    failures.fetch_add(1);
                    if (fd >= 0) ::close(fd);
                    continue;
                }
                // Wait for the first bytes of the answer: the service is now writing it.
                char head[16];
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 5000) == 1 && ::recv(fd, head, sizeof head, 0) > 0 &&
                    std::memcmp(head, "HTTP/1.1 200", 12) == 0) {
                    midAnswer.fetch_add(1);
                } else {
                    failures.fetch_add(1);
                }
                linger l{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                ::close(fd);
            }
        });
    }
    for (auto& c : clients) c.join();
    ASSERT_EQ(failures.load(), 0);
    ASSERT_EQ(midAnswer.load(), requests) << "time bound reached";

    expectServing(port);
    expectBackToIdle();
    // One short recovery report per reset, each naming the broken connection and showing the
    // request head; no crash report among them.
    const std::string err = server_->err();
    const std::size_t reports = countOf(err, "connection reset by peer") + countOf(err, "broken pipe");
    EXPECT_EQ(reports, static_cast<std::size_t>(requests));
    EXPECT_EQ(countOf(err, "POST /configurations/bleset HTTP/1.1\r\n"), static_cast<std::size_t>(requests));
    EXPECT_EQ(countOf(err, "panic recovered"), 0U);
}

// A large answer, then pipelined behind it a request the service refuses with input still
// unread: the answer must arrive whole before the refusal and the close. Closing with unread
// input sends a reset, and a reset makes the client's system drop what it has not read yet.
TEST_F(Load, ALargeAnswerBeforeARefusedRequestArrivesWhole) {
    const int port = server_->port();
    // "<" is written as \u003c: 34 KiB of body make an answer of about 200 KiB.
    const std::string body = R"({"ID":")" + std::string(34 * 1024, '<') + R"("})";
    const std::string pipeline =
        "POST /configurations/bleset HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body +
        // A bare line feed: refused as soon as it is seen, with the rest never read.
        "GET /_ping HTTP/1.1\nHost: t\r\n\r\n" + std::string(64 * 1024, 'x');
    for (int attempt = 0; attempt < 10; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        const int fd = smallWindowSocket(port);
        ASSERT_GE(fd, 0);
        std::thread writer([&] { sendAll(fd, pipeline); });
        // The service answers, refuses and closes while nothing is read here.
        std::this_thread::sleep_for(300ms);
        std::string got;
        bool reset = false;
        char buf[65536];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10000) != 1) break;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n < 0) reset = errno == ECONNRESET;
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        writer.join();
        ::close(fd);
        EXPECT_FALSE(reset) << "reset after " << got.size() << " bytes";
        const auto headEnd = got.find("\r\n\r\n");
        ASSERT_NE(headEnd, std::string::npos) << got.size() << " bytes";
        ASSERT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 200);
        const auto lengthAt = got.find("Content-Length: ");
        ASSERT_LT(lengthAt, headEnd);
        const std::size_t length = std::stoul(got.substr(lengthAt + 16));
        EXPECT_GT(length, 200U * 1000U);
        ASSERT_GE(got.size(), headEnd + 4 + length) << "the answer arrived cut short";
        EXPECT_TRUE(got.substr(headEnd + 4 + length).starts_with("HTTP/1.1 400 Bad Request\r\n"));
    }
    expectServing(port);
    expectBackToIdle();
}

// What a hostile request must get: an error status (then the connection may close), or a
// close without an answer.
struct Hostile {
    const char* name;
    std::string bytes;
    int status;  // 0: closed without an answer is expected; -1: any error status
};

TEST_F(Load, MalformedAndHostileHttpGetAClearErrorOrACloseAndServingGoesOn) {
    const std::string huge(2 << 20, 'a');
    std::string manyHeaders;
    for (int i = 0; i < 20000; ++i) manyHeaders += "X-H" + std::to_string(i) + ": " + std::string(60, 'v') + "\r\n";
    const Hostile cases[] = {
        {"content-length and chunked",
         "POST /configurations/bleset HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nTransfer-Encoding: "
         "chunked\r\nContent-Type: application/json\r\n\r\n"
         "2\r\n{}\r\n0\r\n\r\n",
         400},
        {"two content-lengths",
         "POST /configurations/bleset HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400},
        {"chunked not last",
         "POST /configurations/bleset HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", 400},
        {"negative content-length", "POST /configurations/bleset HTTP/1.1\r\nHost: t\r\nContent-Length: -1\r\n\r\n",
         400},
        {"content-length overflow",
         "POST /configurations/bleset HTTP/1.1\r\nHost: t\r\nContent-Length: 99999999999999999999999\r\n\r\n", 400},
        {"bad chunk size",
         "POST /configurations/bleset HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Type: "
         "application/json\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
         400},
        {"chunk size overflow",
         "POST /configurations/bleset HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Type: "
         "application/json\r\n\r\n"
         "fffffffffffffffffffff\r\n{}\r\n0\r\n\r\n",
         400},
        {"chunk longer than sent",
         "POST /configurations/bleset HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Type: "
         "application/json\r\n\r\n10\r\n{}\r\n0\r\n\r\n",
         0},
        {"request-line garbage", "GARBAGE\r\n\r\n", 400},
        {"binary request line", std::string("\x00\x01\x02\xff GET\r\n\r\n", 10), 400},
        {"no version", "GET /_ping\r\n\r\n", 400},
        {"unknown version", "GET /_ping HTTP/9.9\r\n\r\n", 505},
        {"space in target", "GET /_p ing HTTP/1.1\r\nHost: t\r\n\r\n", -1},
        {"header without colon", "GET /_ping HTTP/1.1\r\nHost: t\r\nNoColon\r\n\r\n", 400},
        {"2 MB header", "GET /_ping HTTP/1.1\r\nHost: t\r\nX-Big: " + huge + "\r\n\r\n", 431},
        // Within the 1 MiB block but past what one field can hold.
        {"64 KiB header value", "GET /_ping HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(65534, 'v') + "\r\n\r\n",
         431},
        {"900 KiB header value", "GET /_ping HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(900 << 10, 'v') + "\r\n\r\n",
         431},
        {"64 KiB header name", "GET /_ping HTTP/1.1\r\nHost: t\r\n" + std::string(65534, 'n') + ": 1\r\n\r\n", 431},
        {"900 KiB request target", "GET /_ping?" + std::string(900 << 10, 'q') + " HTTP/1.1\r\nHost: t\r\n\r\n", 200},
        {"1.2 MB header block in small fields", "GET /_ping HTTP/1.1\r\nHost: t\r\n" + manyHeaders + "\r\n", 431},
        {"2 MB request target", "GET /" + huge + " HTTP/1.1\r\nHost: t\r\n\r\n", 431},
        {"65,533-byte header value, the most a field holds",
         "GET /_ping HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(65533, 'v') + "\r\n\r\n", 200},
        // Smuggling: the length must be known for certain, whatever the order of the fields.
        {"chunked twice, then content-length: the body would run as a request",
         "POST /sn HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, chunked\r\nContent-Length: 4\r\n\r\n"
         "35\r\nGET /SMUGGLED-TECL HTTP/1.1\r\nHost: t\r\nX: 12345678\r\n\r\n\r\n0\r\n\r\n",
         400},
        {"chunked twice",
         "POST /configurations/bleset HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, chunked\r\n\r\n"
         "0\r\n\r\nGET /SMUGGLED-TETE HTTP/1.1\r\nHost: t\r\n\r\n",
         400},
        {"chunked in two fields",
         "POST /configurations/bleset HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n"
         "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         400},
        {"chunked, then content-length",
         "POST /configurations/bleset HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"
         "0\r\n\r\nGET /SMUGGLED-TECL2 HTTP/1.1\r\nHost: t\r\n\r\n",
         400},
        {"content-length, then chunked twice",
         "POST /configurations/bleset HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nTransfer-Encoding: chunked, "
         "chunked\r\n\r\n"
         "0\r\n\r\n",
         400},
        // Chunk-size lines and trailers are bounded like the header block.
        {"2 MiB chunk extension",
         "GET /_ping HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1;x=" + huge + "\r\na\r\n0\r\n\r\n", 400},
        {"2 MiB of leading zeros in a chunk size",
         "GET /_ping HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(2 << 20, '0') +
             "1\r\na\r\n0\r\n\r\n",
         400},
        {"2 MiB trailer",
         "POST /configurations/bleset HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
         "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-T: " +
             huge + "\r\n\r\n",
         400},
        {"trailer field past a field's storage, body unread",
         "GET /_ping HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-T: " +
             std::string(100000, 't') + "\r\n\r\n",
         400},
        {"trailer section past the limit in small fields",
         "GET /_ping HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" + manyHeaders + "\r\n", 400},
        // The request rules of HTTP/1.1.
        {"no Host", "GET /_ping HTTP/1.1\r\n\r\n", 400},
        {"two Host fields", "GET /_ping HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"two Host fields in HTTP/1.0", "GET /_ping HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"HTTP/1.0 without Host", "GET /_ping HTTP/1.0\r\n\r\n", 200},
        {"empty lines before the request line", "\r\n\r\n\r\nGET /_ping HTTP/1.1\r\nHost: t\r\n\r\n", 200},
        {"bare LF line ends", "GET /_ping HTTP/1.1\nHost: t\n\n", 400},
        {"bare LF ending one header line", "GET /_ping HTTP/1.1\r\nHost: t\nX: 1\r\n\r\n", 400},
        {"bare LF as an empty line before the request", "\nGET /_ping HTTP/1.1\r\nHost: t\r\n\r\n", 400},
        {"malformed version", "GET /_ping HTTP/1.1x\r\nHost: t\r\n\r\n", 400},
        {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n", 200},
        {"OPTIONS * from another origin", "OPTIONS * HTTP/1.1\r\nHost: t\r\nOrigin: http://station\r\n\r\n", 204},
        {"GET *", "GET * HTTP/1.1\r\nHost: t\r\n\r\n", 400},
        // Refusals of HEAD requests carry no body, whatever refused them.
        {"HEAD with two Host fields", "HEAD /_ping HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"HEAD in an unknown version", "HEAD /_ping HTTP/9.9\r\nHost: t\r\n\r\n", 505},
        {"HEAD with a bare LF", "HEAD /_ping HTTP/1.1\nHost: t\r\n\r\n", 400},
        {"HEAD with a 2 MB header", "HEAD /_ping HTTP/1.1\r\nHost: t\r\nX-Big: " + huge + "\r\n\r\n", 431},
    };
    const int port = server_->port();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(port);
        ASSERT_GE(client.fd(), 0);
        client.send(c.bytes);
        ::shutdown(client.fd(), SHUT_WR);
        auto r = client.read(10s);
        if (c.status == 0) {
            EXPECT_FALSE(r && r->status < 400) << "answered " << r->status;
        } else {
            ASSERT_TRUE(r) << "no answer";
            if (c.status < 0) {
                EXPECT_GE(r->status, 400) << r->raw.substr(0, 300);
            } else {
                EXPECT_EQ(r->status, c.status) << r->raw.substr(0, 300);
            }
        }
        if (r) {
            EXPECT_TRUE(r->has("Date")) << r->raw.substr(0, 300);
            if (c.bytes.starts_with("HEAD ")) {
                EXPECT_EQ(r->body, "") << "a body in the answer to HEAD";
            }
            if (r->status >= 400) {
                EXPECT_EQ(r->header("Connection"), "close") << "closed without saying so";
            }
        }
        EXPECT_TRUE(client.closedByPeer(5s)) << "connection left open";
        // Nothing of the request ran as a further one.
        const auto more = client.read(200ms);
        EXPECT_FALSE(more) << "a second answer: " << more->raw.substr(0, 300);
        expectServing(port);
    }
    // No recovered failure: every refusal is an answer of the HTTP layer.
    EXPECT_EQ(countOf(server_->err(), "panic recovered"), 0U) << server_->err().substr(0, 2000);
    expectBackToIdle();
}

TEST_F(Load, A100MegabyteJsonBodyIsRefusedWithoutBeingHeld) {
    const int port = server_->port();
    const long idleRss = statusField(server_->pid(), "VmRSS");
    constexpr std::size_t kBody = 100U << 20;
    Client client(port);
    ASSERT_GE(client.fd(), 0);
    const std::string head =
        "POST /configurations/bleset HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(kBody) + "\r\n\r\n";
    // The body is one long JSON string, sent until the service stops taking it.
    std::atomic<std::size_t> sent{0};
    std::thread writer([&] {
        if (!sendAll(client.fd(), head) || !sendAll(client.fd(), R"({"ID":")")) return;
        const std::string block(1 << 20, 'x');
        for (std::size_t i = 0; i < 100; ++i) {
            if (!sendAll(client.fd(), block)) return;
            sent += block.size();
        }
    });
    auto r = client.read(60s);
    ::shutdown(client.fd(), SHUT_RDWR);
    writer.join();
    ASSERT_TRUE(r) << "no answer";
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, R"({"data":"bad input"})");
    EXPECT_LT(sent.load(), kBody) << "the whole body was taken in";
    const long peak = statusField(server_->pid(), "VmHWM");
    if (!sanitized(server_->pid())) {
        // Never the whole body: the 32 MiB reading limit, which the body buffer's doubling
        // growth takes to 64 MiB at its last step.
        EXPECT_LT(peak - idleRss, 80L * 1024) << "peak resident size " << peak << " kB, idle " << idleRss << " kB";
    }
    expectServing(port);
    expectBackToIdle();
}

// A chunk-size line without end, streamed until the service stops taking it: refused once
// it passes the header block's limit, never held whole.
TEST_F(Load, EndlessChunkLinesAreRefusedWithoutBeingHeld) {
    struct Stream {
        const char* name;
        std::string start;  // after the head
        char fill;          // repeated for 256 MiB
    };
    const Stream streams[] = {
        {"chunk extension", "1;ext=", 'x'},
        {"leading zeros of a chunk size", "", '0'},
    };
    const int port = server_->port();
    const long idleRss = statusField(server_->pid(), "VmRSS");
    constexpr std::size_t kStream = 256U << 20;
    for (const auto& st : streams) {
        SCOPED_TRACE(st.name);
        Client client(port);
        ASSERT_GE(client.fd(), 0);
        std::atomic<std::size_t> sent{0};
        std::thread writer([&] {
            if (!sendAll(client.fd(),
                         "GET /_ping HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + st.start)) {
                return;
            }
            const std::string block(1 << 20, st.fill);
            for (std::size_t i = 0; i < kStream / block.size(); ++i) {
                if (!sendAll(client.fd(), block)) return;
                sent += block.size();
            }
        });
        auto r = client.read(60s);
        ::shutdown(client.fd(), SHUT_RDWR);
        writer.join();
        ASSERT_TRUE(r) << "no answer";
        EXPECT_EQ(r->status, 400);
        EXPECT_EQ(r->header("Connection"), "close");
        EXPECT_LT(sent.load(), kStream) << "the whole line was taken in";
    }
    if (!sanitized(server_->pid())) {
        const long peak = statusField(server_->pid(), "VmHWM");
        EXPECT_LT(peak - idleRss, 16L * 1024) << "peak resident size " << peak << " kB, idle " << idleRss << " kB";
    }
    EXPECT_EQ(countOf(server_->err(), "panic recovered"), 0U);
    expectServing(port);
    expectBackToIdle();
}

// Large bodies one after the other: the memory they took goes back once they are done, as
// after one of them (the allocator would otherwise keep the second in a thread's arena).
TEST_F(Load, LargeBodiesOneAfterAnotherLeaveNoMemoryHeld) {
    const pid_t pid = server_->pid();
    if (sanitized(pid)) GTEST_SKIP() << "a sanitizer's allocator keeps freed memory in quarantine";
    const int port = server_->port();
    const long idleAnon = steady([&] { return statusField(pid, "RssAnon"); });
    // Read whole and decoded; only the short ID is kept.
    const std::string body = R"({"ID":"7","pad":")" + std::string(30U << 20, 'x') + R"("})";
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        Client client(port);
        ASSERT_GE(client.fd(), 0);
        client.send(
            "POST /configurations/bleset HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body);
        auto r = client.read(60s);
        ASSERT_TRUE(r) << "no answer";
        EXPECT_EQ(r->status, 200);
    }
    // No connection open: the resident anonymous memory is back near its idle value.
    expectBackToIdle();
    const long after = steady([&] { return statusField(pid, "RssAnon"); });
    EXPECT_LT(after - idleAnon, 8L * 1024) << "RssAnon " << after << " kB, idle " << idleAnon << " kB";
    expectServing(port);
}

// Many large bodies at once: the bodies held in memory share one budget (96 MiB, a decoded
// body counting three times its size); those that do not fit are refused before they are
// read, 503 with Retry-After, and the memory stays within the budget.
TEST_F(Load, ConcurrentLargeBodiesShareOneMemoryBudget) {
    constexpr int kClients = 16;
    const pid_t pid = server_->pid();
    const int port = server_->port();
    const long idleRss = statusField(pid, "VmRSS");
    const std::string body = R"({"ID":"7","pad":")" + std::string(30U << 20, 'x') + R"("})";
    const std::string req =
        "POST /configurations/bleset HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    std::atomic<int> ok{0};
    std::atomic<int> busy{0};
    std::atomic<int> other{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&] {
            Client c(port);
            std::thread writer([&] { sendAll(c.fd(), req); });
            auto r = c.read(120s);
            ::shutdown(c.fd(), SHUT_RDWR);
            writer.join();
            if (r && r->status == 200) {
                ++ok;
            } else if (r && r->status == 503 && r->header("Retry-After") == "1") {
                ++busy;
            } else {
                ++other;
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(other.load(), 0);
    EXPECT_GE(ok.load(), 1);
    EXPECT_GE(busy.load(), 1) << "the budget was never reached";
    const long peak = statusField(pid, "VmHWM");
    RecordProperty("peak_minus_idle_kb", std::to_string(peak - idleRss));
    if (!sanitized(pid) && !emulated()) {
        EXPECT_LT(peak - idleRss, (96L + 16) * 1024) << "peak resident size " << peak << " kB, idle " << idleRss;
    }
    expectServing(port);
    expectBackToIdle();
}

TEST_F(Load, WhenNoThreadCanBeCreatedTheConnectionIsClosedAndServingGoesOn) {
    const pid_t pid = server_->pid();
    if (emulated()) {
        GTEST_SKIP() << "not under emulation: the limit would narrow the emulator's own allocations, "
                        "which it cannot survive, rather than the service's";
    }
    if (sanitized(pid)) GTEST_SKIP() << "an address-space limit cannot be set under a sanitizer's shadow memory";
    const int port = server_->port();
    // Room for a few more connection threads (256 KiB stacks) and no more. Only the soft
    // limit changes, so it can be lifted again without privilege.
    const long vm = statusField(pid, "VmSize");
    const std::string limit = std::to_string((vm + 3 * 1024) * 1024);
    ASSERT_EQ(std::system(("prlimit --pid " + std::to_string(pid) + " --as=" + limit + ":").c_str()), 0);

    std::vector<std::unique_ptr<Client>> held;
    bool refused = false;
    for (int i = 0; i < 300 && !refused; ++i) {
        auto c = std::make_unique<Client>(port, spreadAddress(static_cast<std::size_t>(i)));
        ASSERT_GE(c->fd(), 0);
        c->send(kPing);
        auto r = c->read(5s);
        if (!r) {
            refused = true;
            EXPECT_TRUE(c->closedByPeer(2s)) << "a connection without a thread was left open";
        } else {
            ASSERT_EQ(r->status, 200);
            held.push_back(std::move(c));
        }
    }
    ASSERT_TRUE(refused) << "thread creation never failed under the limit";
    ASSERT_TRUE(server_->running()) << server_->err().substr(0, 2000);
    // Connections that have their thread keep being served.
    ASSERT_FALSE(held.empty());
    held.front()->send(kPing);
    auto again = held.front()->read(5s);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);

    // Once threads end, new connections are served again under the same limit.
    held.clear();
    EXPECT_EQ(settle([&] { return statusField(pid, "Threads"); }, idleThreads_), idleThreads_);
    expectServing(port);
    EXPECT_EQ(std::system(("prlimit --pid " + std::to_string(pid) + " --as=unlimited:").c_str()), 0);
    expectBackToIdle();
}

}  // namespace
}  // namespace kelpo::e2e
