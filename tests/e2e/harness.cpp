/*
 * Starts the service under test and talks to it over real sockets for the end-to-end tests.
 * ServerProcess builds a command line (optional private root, prlimit, emulator wrapper, binary),
 * an environment copied from this process and adjusted, then spawns the service with its output in
 * files under its own work directory and waits until its own request log shows a readiness probe.
 * Client sends raw bytes, keeps everything it sent, and parses answers framed by Content-Length,
 * chunked coding or connection close; each parsed answer is paired with the request head it
 * answers and appended to a JSON-lines log. The free functions wrap one-shot requests, curl runs
 * and held-connection checks.
 */
#include "e2e/harness.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "support/command_words.hpp"

extern char** environ;

namespace kelpo::e2e {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A variable that is set but empty counts as unset, so the fallback is used.
std::string envOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && v[0] != '\0' ? v : fallback;
}

// Standard input is /dev/null and standard output and error are truncated into the given files, so
// each start begins with empty logs that out() and err() read back.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& outPath,
            const std::string& errPath) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    std::vector<char*> e;
    for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp reports failure through its return value, not errno, so rc is what goes into
    // the message.
    const int rc = posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), e.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        throw std::runtime_error("spawn " + argv[0] + ": " + std::strerror(rc));
    }
    return pid;
}

// Every answer a test reads is appended, with the head of the request it answers, to a
// file in <build>/e2e-answers (one file per test process; KELPO_ANSWER_LOG_DIR moves it,
// set and empty turns it off). The station checks validate them against docs/openapi.yaml.
void recordAnswer(const std::string& requestHead, const std::string& rawAnswer) {
    // The mutex and the descriptor below are shared by every Client in the process, so answers
    // from parallel threads never interleave within a line.
    static std::mutex m;
    const char* set = std::getenv("KELPO_ANSWER_LOG_DIR");
    // Set and empty turns recording off before any work is done.
    if (set != nullptr && set[0] == '\0') return;
    const std::string dir = set != nullptr ? set : (fs::path(buildDir()) / "e2e-answers").string();
    // Bytes go out as code points 0 to 255, so any body survives the trip through JSON.
    const auto quote = [](const std::string& bytes) {
        std::string out = "\"";
        for (const char ch : bytes) {
            const auto b = static_cast<unsigned char>(ch);
            if (b == '"' || b == '\\') {
                out += '\\';
                out += ch;
            } else if (b < 0x20 || b >= 0x7f) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", b);
                out += esc;
            } else {
                out += ch;
            }
        }
        return out + "\"";
    };
    // A test that wrote to the socket itself leaves no request to pair the answer with.
    const std::string request = requestHead.empty() ? "null" : quote(requestHead);
    const std::string line = "{\"request\":" + request + ",\"answer\":" + quote(rawAnswer) + "}\n";
    const std::lock_guard<std::mutex> lock(m);
    // Opened once (load tests read many thousands of answers), never inherited by the
    // service under test.
    static int fd = -1;
    // Opened lazily under the lock; if opening fails fd stays -1, this answer is dropped and the
    // next call tries again.
    if (fd < 0) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        const std::string file = (fs::path(dir) / ("answers-" + std::to_string(::getpid()) + ".jsonl")).string();
        fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return;
    }
    // Partial writes are continued; on any other failure the rest of the line is dropped without
    // error.
    for (std::size_t off = 0; off < line.size();) {
        const ssize_t n = ::write(fd, line.data() + off, line.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

// Takes the head of the first request out of bytes sent on a connection, with its body.
std::string takeRequest(std::string& pending) {
    // Empty lines before a request line are skipped, as the service does.
    std::size_t blank = 0;
    while (pending.compare(blank, 2, "\r\n") == 0) blank += 2;
    pending.erase(0, blank);
    // No complete head yet: everything pending is returned as the request and the pending bytes
    // are cleared.
    const std::size_t end = pending.find("\r\n\r\n");
    if (end == std::string::npos) {
        return std::exchange(pending, std::string());
    }
    std::string head = pending.substr(0, end + 4);
    std::size_t next = end + 4;
    std::string lower = head;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // 17 is the length of "\r\ncontent-length:", so strtoull starts right after the colon and
    // skips the spaces before the digits. For "Content-Length: 5" the next request starts five
    // bytes past the head.
    if (const auto cl = lower.find("\r\ncontent-length:"); cl != std::string::npos) {
        next += static_cast<std::size_t>(std::strtoull(lower.c_str() + cl + 17, nullptr, 10));
    } else if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
        // The body runs up to and including the final zero-size chunk; the 7 skips
        // "\r\n0\r\n\r\n". Without that end everything pending is taken as this request's body.
        const std::size_t last = pending.find("\r\n0\r\n\r\n", end);
        next = last == std::string::npos ? pending.size() : last + 7;
    }
    // A head with neither framing header has no body, so only the head is removed; min keeps a
    // length larger than what was sent from erasing past the end.
    pending.erase(0, std::min(next, pending.size()));
    return head;
}

// GET /reboot/ runs whatever "reboot" PATH finds. Tests must never restart this machine:
// a harmless stand-in goes before the first PATH directory that holds a real one, unless
// the test put its own fake first.
void guardReboot(std::map<std::string, std::string>& env, const TempDir& work) {
    // Only the first PATH directory holding an executable reboot matters; when none holds one PATH
    // is left as it is.
    const auto path = env.find("PATH");
    if (path == env.end()) return;
    std::vector<std::string> dirs;
    std::stringstream ss(path->second);
    for (std::string dir; std::getline(ss, dir, ':');) dirs.push_back(dir);
    for (auto it = dirs.begin(); it != dirs.end(); ++it) {
        if (::access((*it + "/reboot").c_str(), X_OK) != 0) continue;
        // Test work directories live under <build>/e2e-tmp, so a reboot found there is taken as
        // the test's own fake.
        if (it->find("/e2e-tmp/") != std::string::npos) return;  // the test brought its own fake
        const std::string guard = work.write("reboot-guard/reboot", "#!/bin/sh\nexit 0\n", 0755);
        // The iterator is no longer used after this insert, since the function returns right after
        // rebuilding PATH.
        dirs.insert(it, fs::path(guard).parent_path().string());
        std::string joined;
        for (const auto& d : dirs) joined += (joined.empty() ? "" : ":") + d;
        path->second = joined;
        return;
    }
}

}  // namespace

// The trees this harness was built for, when the environment does not name them (a test
// run by CTest from its own working directory, or by hand).
std::string buildDir() { return envOr("KELPO_BUILD_DIR", KELPO_E2E_BUILD_DIR); }
// The fallbacks are the compile-time definitions KELPO_E2E_BUILD_DIR and KELPO_E2E_SOURCE_DIR.
std::string sourceDir() { return envOr("KELPO_SOURCE_DIR", KELPO_E2E_SOURCE_DIR); }

std::string serverBinary() {
    // Made absolute against the test's working directory, so it stays valid when the service is
    // started elsewhere.
    return fs::absolute(envOr("KELPO_SERVER_BINARY", (fs::path(buildDir()) / "kelpo-testing-server").c_str())).string();
}

// The words of KELPO_SERVER_WRAPPER; none means the service runs directly.
std::vector<std::string> serverWrapper() { return test::commandWords("KELPO_SERVER_WRAPPER"); }

std::vector<std::string> logMessages(const std::string& err) {
    std::vector<std::string> out;
    // Only lines that begin with a "YYYY/MM/DD HH:MM:SS " stamp count as log messages, and the
    // stamp is removed. Lines without it, and a last line without a newline, are left out.
    const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::size_t start = 0;
    for (std::size_t nl; (nl = err.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = err.substr(start, nl - start);
        std::smatch m;
        if (std::regex_search(line, m, prefix)) out.push_back(m.suffix());
    }
    return out;
}

bool emulated() { return !serverWrapper().empty(); }

// Every work directory is made under <build>/e2e-tmp, which guardReboot relies on to recognise a
// test's own fake reboot.
TempDir::TempDir() : test::TempDir("t", fs::path(buildDir()) / "e2e-tmp") {}

// A missing or unreadable file gives an empty string, not an error.
std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

int freePort() {
    // Ports handed out by the kernel (port 0) come from the ephemeral range, which is also
    // where every client socket of every test takes its local port: a port found free there
    // may be taken by a client before the service binds it. Ports below that range are only
    // ever taken on purpose. Each test process walks its own stretch of them.
    constexpr int kLow = 20000;
    constexpr int kHigh = 32000;
    // The start is a hash of the process id: consecutive ids (test processes started one
    // after another) would otherwise walk the same ports a step apart and race for them.
    constexpr std::uint64_t kSpan = kHigh - kLow;
    // With kSpan 12000, a process id of 1000 gives 1000 * 2654435761 % 12000 = 1000, so that
    // process starts at port 21000 and tries 21007, 21014 and so on.
    static std::atomic<int> next{
        kLow + static_cast<int>((static_cast<std::uint64_t>(::getpid()) * std::uint64_t{2654435761}) % kSpan)};
    for (int attempt = 0; attempt < kHigh - kLow; ++attempt) {
        // A step of 7 shares no factor with 12000, so 12000 attempts visit every port of the range
        // exactly once before giving up.
        const int port = kLow + (next.fetch_add(7) - kLow) % (kHigh - kLow);
        const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            // Without a socket no port can be checked, so the loop ends and the exception below is
            // thrown.
            break;
        }
        // The service listens on every interface, IPv4 and IPv6: check the same way.
        const int off = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(static_cast<std::uint16_t>(port));
        // The probe socket is closed at once; the port is only known to have been free at this
        // instant, which the retry in ServerProcess covers.
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (free) {
            return port;
        }
    }
    throw std::runtime_error("no free port below the ephemeral range");
}

ServerProcess::ServerProcess(ServerOptions o) {
    port_ = o.port.value_or(freePort());
    // The wrapper (an emulator) goes before the service only: another program started here
    // (the station server) is built for this machine whatever the service was built for.
    const bool wrapped = o.binary.empty() && emulated();
    std::vector<std::string> command;
    // prlimit applies its limits to everything after "--": the wrapper, if any, and the service.
    if (o.maxFiles || (o.addressSpace && !wrapped)) {
        command = {"prlimit"};
        if (o.maxFiles) command.push_back("--nofile=" + std::to_string(*o.maxFiles));
        if (o.addressSpace && !wrapped) command.push_back("--as=" + std::to_string(*o.addressSpace));
        command.push_back("--");
    }
    // Under the wrapper the address-space bound is handed over in this variable instead of through
    // prlimit, so the wrapper's own reservations do not count against it.
    if (o.addressSpace && wrapped) o.env["QEMU_RESERVED_VA"] = std::to_string(*o.addressSpace);
    if (wrapped) {
        for (auto& w : serverWrapper()) command.push_back(std::move(w));
    }
    command.push_back(o.binary.empty() ? serverBinary() : o.binary);

    std::map<std::string, std::string> env;
    // Entries without "=" become names with empty values.
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string kv = *e;
        const auto eq = kv.find('=');
        env[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
    }
    // These two are cleared so the harness's own environment never decides the mode; "<unset>"
    // keeps KELPO_MODE absent altogether.
    env.erase("USE_MOCK_DATA");
    env.erase("KELPO_MODE");
    if (o.mock) env["USE_MOCK_DATA"] = "1";
    if (o.mode != "<unset>") env["KELPO_MODE"] = o.mode;
    if (!o.fakeBin.empty()) env["PATH"] = o.fakeBin + ":" + envOr("PATH", "/usr/bin:/bin");
    // Order matters: explicit env overrides fakeBin's PATH, unset removes even what env set, and
    // guardReboot sees the final PATH.
    for (const auto& [k, v] : o.env) env[k] = v;
    for (const auto& k : o.unset) env.erase(k);
    guardReboot(env, work_);

    std::vector<std::string> argv;
    if (!o.rootFiles.empty() || o.privateRoot) {
        const std::string stage = work_.path() + "/stage";
        fs::create_directories(stage);
        for (const auto& [path, file] : o.rootFiles) {
            // A path ending in "/" is made as a directory with the given mode; any other path
            // becomes a file with that content and mode.
            if (!path.empty() && path.back() == '/') {
                fs::create_directories(stage + path);
                ::chmod((stage + path).c_str(), file.second);
            } else {
                fs::create_directories(fs::path(stage + path).parent_path());
                work_.write("stage" + path, file.first, file.second);
            }
        }
        // The service then runs inside its own mount namespace, where fakeroot.sh arranges the
        // staged tree before running the rest of argv.
        argv = {
            "unshare", "--mount",   "--propagation", "private", "--", "/bin/sh", sourceDir() + "/tests/e2e/fakeroot.sh",
            stage,     work_.path()};
    }
    argv.insert(argv.end(), command.begin(), command.end());

    if (o.stdoutUnread) {
        // A named pipe opened here for reading first, so the service's opening for writing
        // does not wait; it is never read.
        const std::string fifo = work_.path() + "/stdout";
        if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + fifo + ": " + std::strerror(errno));
        // Opening the read end non-blocking succeeds without a writer; keeping it open lets the
        // service open its stdout without waiting, and the pipe then fills and blocks its writes.
        unreadOut_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (unreadOut_ < 0) throw std::runtime_error("open " + fifo + ": " + std::strerror(errno));
    }

    // A port found free may still be taken by another test's service before ours binds it;
    // then ours ends at once and the readiness probe could reach the other one. Readiness
    // therefore counts only when our own request log shows the probe, and a lost port is
    // retried with another one.
    const bool portGiven =
        o.env.count("PORT") != 0 || std::find(o.unset.begin(), o.unset.end(), "PORT") != o.unset.end();
    for (int attempt = 1;; ++attempt) {
        if (!portGiven) {
            env["PORT"] = std::to_string(port_);
        }
        std::vector<std::string> envList;
        for (const auto& [k, v] : env) envList.push_back(k + "=" + v);
        // Each attempt spawns a fresh child, so the reaped state of an earlier one must not carry
        // over.
        reaped_ = false;
        pid_ = spawn(argv, envList, work_.path() + "/stdout", work_.path() + "/stderr");
        // Without waiting, the caller gets the process right after spawn, with no probe and no
        // port retry.
        if (!o.waitReady) {
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        bool lostPort = false;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!running()) {
                lostPort = err().find("Address already in use") != std::string::npos;
                break;
            }
            if (auto r = request(port_, "GET /_ping HTTP/1.1\r\nHost: t\r\n\r\n"); r && r->status == 200) {
                const auto seen = std::chrono::steady_clock::now() + 2s;
                // The service's own stdout must show the probe path within 2 s. When stdout is an
                // unread pipe there is nothing to check, and if the log never shows it but the
                // process still runs, it is accepted anyway.
                while (running() && unreadOut_ < 0 && out().find("/_ping") == std::string::npos &&
                       std::chrono::steady_clock::now() < seen) {
                    std::this_thread::sleep_for(5ms);
                }
                if (running()) {
                    return;
                }
                lostPort = err().find("Address already in use") != std::string::npos;
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        // At most five attempts, and only when the port was chosen here.
        if (lostPort && !o.port && !portGiven && attempt < 5) {
            port_ = freePort();
            continue;
        }
        if (!running()) {
            throw std::runtime_error("service ended during start-up: " + err());
        }
        // Still running but never ready: it is stopped so no process outlives the failed start.
        stop();
        throw std::runtime_error("service did not answer in time: " + err());
    }
}

ServerProcess::~ServerProcess() {
    // The pipe's read end is closed only after the service is gone.
    stop();
    if (unreadOut_ >= 0) ::close(unreadOut_);
}

// Each call reads the whole file again; with an unread pipe there is no file to read, so it is
// empty.
std::string ServerProcess::out() const { return unreadOut_ >= 0 ? std::string() : readFile(work_.path() + "/stdout"); }
std::string ServerProcess::err() const { return readFile(work_.path() + "/stderr"); }

std::optional<int> ServerProcess::waitExit(std::chrono::milliseconds limit) {
    // The status is cached because a child can be reaped only once; it is the raw wait status, not
    // an exit code.
    if (reaped_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // do-while makes a zero limit still check once, which running() relies on.
    do {
        int st = 0;
        const pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            status_ = st;
            return st;
        }
        std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

bool ServerProcess::running() {
    if (reaped_) return false;
    return !waitExit(0ms).has_value();
}

void ServerProcess::stop() {
    // pid_ is not positive when no child was ever spawned.
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, SIGTERM);
    // SIGTERM first with 3 s to end, then SIGKILL with up to 5 s more.
    if (!waitExit(3s)) {
        ::kill(pid_, SIGKILL);
        waitExit(5s);
    }
}

bool ServerProcess::waitForOut(const std::string& text, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Polls every 5 ms, rereading the whole file each time; the text is checked once more only
    // while the deadline has not passed.
    while (out().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

bool ServerProcess::waitForErr(const std::string& text, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (err().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::string Response::header(const std::string& name) const {
    // The first header with a case-insensitive name match wins; a missing header gives an empty
    // string, so has() tells it apart from an empty value.
    for (const auto& [k, v] : headers) {
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    }
    return {};
}

bool Response::has(const std::string& name) const {
    for (const auto& [k, v] : headers) {
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
    }
    return false;
}

Client::Client(int port, const std::string& from) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Binding a source first lets tests connect from other loopback addresses; a bad address or
    // failed bind leaves fd_ at -1, as does a failed connect, and callers check fd().
    if (!from.empty()) {
        sockaddr_in src{};
        src.sin_family = AF_INET;
        if (::inet_pton(AF_INET, from.c_str(), &src.sin_addr) != 1 ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

std::string spreadAddress(std::size_t n, std::size_t per) {
    const std::size_t group = n / per;
    return "127.0." + std::to_string(1 + group / 250) + "." + std::to_string(1 + group % 250);
}

Client::~Client() {
    if (fd_ >= 0) ::close(fd_);
}

void Client::send(const std::string& bytes) {
    // Kept whole, also when the server stops reading early, to pair answers with requests.
    sent_ += bytes;
    std::size_t off = 0;
    while (fd_ >= 0 && off < bytes.size()) {
        // MSG_NOSIGNAL turns a peer that has closed into an EPIPE error instead of a signal ending
        // the test; on any error the rest is dropped silently.
        const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        off += static_cast<std::size_t>(n);
    }
}

// One recv of up to 64 KiB per call; false on timeout, peer close or error, which ends every wait
// in read().
bool Client::fill(std::chrono::steady_clock::time_point deadline) {
    if (fd_ < 0) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
}

std::optional<Response> Client::read(std::chrono::milliseconds limit, bool headRequest) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill(deadline)) return std::nullopt;
    }
    Response r;
    const std::string head = buffer_.substr(0, end);
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A status line needs at least "HTTP/1.1 200", twelve characters; the code is taken from
    // characters 9 to 11 and the reason from 13 on.
    if (line.size() < 12) return std::nullopt;
    r.status = std::atoi(line.substr(9, 3).c_str());
    r.reason = line.size() > 13 ? line.substr(13) : "";
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        r.headers.emplace_back(line.substr(0, colon), v);
    }
    std::size_t bodyStart = end + 4;
    // An interim 100 answer is returned alone and not recorded, so the final answer to the same
    // request is read by the next call.
    if (r.status == 100) {
        r.raw = buffer_.substr(0, bodyStart);
        buffer_.erase(0, bodyStart);
        return r;
    }
    // Answers to HEAD and 204 and 304 answers carry no body even when they announce a length.
    const bool noBody = headRequest || r.status == 204 || r.status == 304;
    if (!noBody && r.has("Content-Length")) {
        const std::size_t len = std::stoul(r.header("Content-Length"));
        while (buffer_.size() < bodyStart + len) {
            if (!fill(deadline)) return std::nullopt;
        }
        r.body = buffer_.substr(bodyStart, len);
        bodyStart += len;
    } else if (!noBody && r.header("Transfer-Encoding") == "chunked") {
        // The body is the chunks joined; raw keeps them as sent.
        std::size_t at = bodyStart;
        for (;;) {
            std::size_t eol;
            while ((eol = buffer_.find("\r\n", at)) == std::string::npos) {
                if (!fill(deadline)) return std::nullopt;
            }
            // strtoul stops at the first non-hex character, so a chunk extension after the size is
            // ignored.
            const std::size_t n = std::strtoul(buffer_.c_str() + at, nullptr, 16);
            while (buffer_.size() < eol + 2 + n + 2) {
                if (!fill(deadline)) return std::nullopt;
            }
            r.body.append(buffer_, eol + 2, n);
            at = eol + 2 + n + 2;
            if (n == 0) break;
        }
        bodyStart = at;
    } else if (!noBody) {
        // With no framing the body is everything until the peer closes or the deadline passes.
        while (fill(deadline)) {}
        r.body = buffer_.substr(bodyStart);
        bodyStart = buffer_.size();
    }
    r.raw = buffer_.substr(0, bodyStart);
    // Bytes past this answer stay buffered for the next read, so pipelined answers come out one
    // per call in order.
    buffer_.erase(0, bodyStart);
    // takeRequest removes one request from everything sent, so answers pair with requests in the
    // order they were written.
    recordAnswer(takeRequest(sent_), r.raw);
    return r;
}

bool Client::closedByPeer(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            char c;
            const ssize_t n = ::recv(fd_, &c, 1, 0);
            // A reset counts as closed as well; any byte received meanwhile is kept, so a later
            // read still sees an answer the peer sent before closing.
            if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
            if (n > 0) buffer_.push_back(c);
        }
    }
    return false;
}

void Client::reset() {
    if (fd_ < 0) return;
    // A zero linger makes close send a reset instead of an orderly shutdown.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
}

void expectHeldConnectionsClosed(int port, const std::string& probe, std::chrono::seconds within) {
    const std::string ask = "GET " + probe + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    Client silent(port);
    Client partial(port);
    // The head lacks its closing blank line, so the service waits for more.
    partial.send("GET " + probe + " HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    Client trickle(port);
    const auto start = std::chrono::steady_clock::now();
    std::atomic<bool> stop{false};
    std::thread dripping([&] {
        // A byte every half second: each well within any limit, the whole head never.
        const std::string head = "GET " + probe + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(200, 'p');
        for (std::size_t i = 0; i < head.size() && !stop; ++i) {
            if (::send(trickle.fd(), &head[i], 1, MSG_NOSIGNAL) != 1) return;
            for (int k = 0; k < 10 && !stop; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    // Served meanwhile.
    const auto served = request(port, ask);
    EXPECT_TRUE(served && served->status == 200) << "a new client while the others hold theirs";
    const std::pair<const char*, Client*> held[] = {
        {"sends nothing", &silent}, {"partial head", &partial}, {"trickled head", &trickle}};
    for (const auto& [name, client] : held) {
        // All three share one budget counted from start, and each gets at least 1 ms, so a late
        // check still polls once.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(within - (std::chrono::steady_clock::now() - start));
        EXPECT_TRUE(client->closedByPeer(std::max(left, std::chrono::milliseconds(1)))) << name << ": still open";
        EXPECT_FALSE(client->read(std::chrono::milliseconds(100))) << name << ": answered";
    }
    // The dripping thread checks the flag between sleeps, and a failed send on the closed socket
    // also ends it, so the join returns promptly.
    stop = true;
    dripping.join();
}

// One connection per request; nullopt when it cannot connect or no whole answer arrives.
std::optional<Response> request(int port, const std::string& bytes) {
    Client c(port);
    if (c.fd() < 0) return std::nullopt;
    c.send(bytes);
    // Generous: a loaded two-core machine can take seconds to start the fake tools a request
    // runs; a passing test never waits this long.
    return c.read(20s, bytes.rfind("HEAD ", 0) == 0);
}

std::optional<Response> get(int port, const std::string& path) {
    return request(port, "GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n");
}

std::optional<Response> post(int port, const std::string& path, const std::string& type, const std::string& body) {
    std::string head =
        "POST " + path + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    // Content-Length is always sent, Content-Type only when given.
    if (!type.empty()) head += "Content-Type: " + type + "\r\n";
    return request(port, head + "\r\n" + body);
}

void expectJson(const std::optional<Response>& r, int status, const std::string& body, const std::string& what) {
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_TRUE(r) << what;
    EXPECT_EQ(r->status, status) << what;
    EXPECT_EQ(r->header("Content-Type"), "application/json; charset=utf-8") << what;
    EXPECT_EQ(r->body, body) << what;
}

CurlResult curl(const std::vector<std::string>& args) {
    TempDir dir;
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "10"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    // curl runs with this process's environment and its output goes to files in a directory of its
    // own.
    const pid_t pid = spawn(argv, env, dir.path() + "/out", dir.path() + "/err");
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
    // -1 when curl did not exit normally, for example when a signal ended it.
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, readFile(dir.path() + "/out"), readFile(dir.path() + "/err")};
}

void FakeTools::add(const std::string& name, const std::string& body) {
    // Only the body is given; the shell line is added here and the file made executable.
    dir_.write(name, "#!/bin/sh\n" + body + "\n", 0755);
}

ToolServer::ToolServer(const std::map<std::string, std::string>& onPath, ServerOptions o) {
    // Scripts are written exactly as given, so each needs its own interpreter line, unlike
    // FakeTools::add.
    for (const auto& [name, script] : onPath) tools_.write(name, script, 0755);
    o.privateRoot = true;
    // PATH holds only the given tools, so the service finds no other program by name.
    o.env["PATH"] = tools_.path();
    // A trailing slash makes /data/network an empty directory of mode 0755 in the private root.
    o.rootFiles.emplace("/data/network/", std::pair<std::string, mode_t>{"", 0755});
    server_ = std::make_unique<ServerProcess>(o);
}

}  // namespace kelpo::e2e
