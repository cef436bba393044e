// Faults on the device-tool path of the real binary: what a spawned tool inherits, a
// finalize arriving under load, tools that flood both output streams, and tool output
// that is not text. Tools and device files are faked in a private mount namespace.
// The heavy tests build into an executable of their own (KELPO_TOOL_FAULTS_LOAD), so they
// can be run or left out as a group; the rest join the other end-to-end tests.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/harness.hpp"

namespace kelpo::e2e {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Real mode with the given tools: `onPath` (name -> file content, executable) is the
// only PATH directory, `rootFiles` sit at absolute paths in the private root.
struct RealServer : ToolServer {
    RealServer(const std::map<std::string, std::string>& onPath,
               const std::map<std::string, std::pair<std::string, mode_t>>& rootFiles,
               const std::map<std::string, std::string>& env = {})
        : ToolServer(onPath, options(rootFiles, env)), server(&ToolServer::server()) {}

    static ServerOptions options(const std::map<std::string, std::pair<std::string, mode_t>>& rootFiles,
                                 const std::map<std::string, std::string>& env) {
        ServerOptions o;
        o.mock = false;
        o.env = env;
        o.rootFiles = rootFiles;
        return o;
    }

    ServerProcess* server;
};

#ifndef KELPO_TOOL_FAULTS_LOAD
// --- light: built into the e2e tests ---

// The descriptor-listing stand-in for every tool (fd_tool.cpp).
std::string fdTool() { return (fs::path(buildDir()) / "tests/e2e/kelpo_e2e_fd_tool").string(); }

std::string bytesOf(const std::string& path) {
    std::string content = readFile(path);
    if (content.empty()) throw std::runtime_error("cannot read " + path);
    return content;
}

// Sockets the process holds right now.
std::size_t socketsOf(pid_t pid) {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code linkEc;
        if (fs::read_symlink(fd.path(), linkEc).string().rfind("socket:", 0) == 0) ++n;
    }
    return n;
}

// "pipe:[123]" -> "pipe"; anything else unchanged.
std::string kindOf(const std::string& target) { return target.rfind("pipe:", 0) == 0 ? "pipe" : target; }

TEST(ToolFaults, SpawnedToolsInheritOnlyTheirStandardStreams) {
    const std::string tool = bytesOf(fdTool());
    RealServer s({{"wpa_passphrase", tool}, {"iw", tool}, {"reboot", tool}, {"hciconfig", tool}},
                 {{"/usr/bin/pexo_id", {tool, 0755}}, {"/etc/toggle_access_point.sh", {tool, 0755}}},
                 {{"FD_TOOL_DELAY_MS", "300"}});
    {
        std::ofstream f(s.work("kelpo_sn_prog.sh"), std::ios::binary);
        f << tool;
    }
    ::chmod(s.work("kelpo_sn_prog.sh").c_str(), 0755);

    // Idle keep-alive connections, and one stuck in the middle of its request head, so
    // that client sockets exist while the tools run.
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(std::make_unique<Client>(s.port()));
        idle.back()->send("GET /_ping HTTP/1.1\r\nHost: t\r\n\r\n");
        auto r = idle.back()->read();
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200);
    }
    Client halfway(s.port());
    halfway.send("GET /_ping HTTP/1.1\r\nHost:");

    // Every tool at once: each one lists its descriptors while the others' pipes are open.
    struct Call {
        std::string method, path, body;
        int status;
        std::string answer;
        std::optional<Response> got;
    };
    std::vector<Call> calls = {
        {"GET", "/sn", "", 200, R"({"sn":"100116001","status":"OK"})", {}},
        {"POST", "/sn", R"({"sn":"123"})", 200, R"({"sn":"123","status":"OK"})", {}},
        {"GET", "/test/wifi", "", 200, R"({"status":"OK","wifi":-42})", {}},
        {"GET", "/reboot/", "", 200, "", {}},
        {"POST", "/configurations/wifi", "", 200, R"({"connectivityMode":"wifi","status":"OK"})", {}},
        {"POST", "/configurations/hotspot", "", 200, R"({"connectivityMode":"hotSpot","status":"OK"})", {}},
    };
    std::vector<std::thread> threads;
    for (auto& c : calls) {
        threads.emplace_back([&c, port = s.port()] {
            c.got = c.method == "GET" ? get(port, c.path) : post(port, c.path, "application/json", c.body);
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& c : calls) {
        ASSERT_TRUE(c.got) << c.path;
        EXPECT_EQ(c.got->status, c.status) << c.path;
        EXPECT_EQ(c.got->body, c.answer) << c.path;
    }
    // The sockets were really there: the listener, the idle clients, the one halfway.
    EXPECT_GE(socketsOf(s.server->pid()), 6u);
    for (auto& c : idle) {
        c->send("GET /_ping HTTP/1.1\r\nHost: t\r\n\r\n");
        auto r = c->read();
        ASSERT_TRUE(r) << "an idle connection was lost";
        EXPECT_EQ(r->status, 200);
    }

    // What each tool must see on 0, 1 and 2.
    const std::map<std::string, std::vector<std::string>> streams = {
        {"pexo_id", {"/dev/null", "pipe", "pipe"}},
        {"kelpo_sn_prog.sh", {"/dev/null", "pipe", "pipe"}},
        {"reboot", {"/dev/null", "pipe", "pipe"}},
        {"wpa_passphrase", {"pipe", "pipe", "/dev/null"}},
        {"iw", {"/dev/null", "pipe", "/dev/null"}},
        {"toggle_access_point.sh", {"/dev/null", "/dev/null", "/dev/null"}},
        {"hciconfig", {"/dev/null", "/dev/null", "/dev/null"}},
    };
    std::map<std::string, int> runs;
    for (const auto& entry : fs::directory_iterator(s.server->workDir())) {
        const std::string file = entry.path().filename().string();
        if (file.rfind("fds-", 0) != 0) continue;
        const std::string name = file.substr(4, file.rfind('-') - 4);
        ++runs[name];
        std::map<int, std::string> fds;
        std::istringstream lines(readFile(entry.path().string()));
        for (std::string line; std::getline(lines, line);) {
            const auto space = line.find(' ');
            fds[std::stoi(line.substr(0, space))] = line.substr(space + 1);
        }
        std::string seen;
        for (const auto& [fd, target] : fds) seen += std::to_string(fd) + " " + target + "\n";
        ASSERT_EQ(fds.size(), 3u) << name << " inherited:\n" << seen;
        ASSERT_TRUE(fds.count(0) && fds.count(1) && fds.count(2)) << name << ":\n" << seen;
        if (const auto want = streams.find(name); want != streams.end()) {
            EXPECT_EQ((std::vector<std::string>{kindOf(fds[0]), kindOf(fds[1]), kindOf(fds[2])}), want->second)
                << name << ":\n"
                << seen;
        }
    }
    EXPECT_EQ(runs["pexo_id"], 1);
    EXPECT_EQ(runs["kelpo_sn_prog.sh"], 1);
    EXPECT_EQ(runs["reboot"], 1);
    EXPECT_EQ(runs["wpa_passphrase"], 1);
    EXPECT_EQ(runs["iw"], 1);
    EXPECT_EQ(runs["toggle_access_point.sh"], 2);
    EXPECT_EQ(runs["hciconfig"], 2);  // start-up: hci0 and hci1 down
}

// Tool output that is not text: NUL bytes and invalid UTF-8 around the values. A C-string
// step anywhere would cut the output at the NUL; the answers must stay valid JSON.
TEST(ToolFaults, NulBytesAndInvalidUtf8InToolOutput) {
    using namespace std::string_literals;
    RealServer s({{"wpa_passphrase", "#!/bin/sh\nPATH=/usr/bin:/bin\ncat > /dev/null\ncat ./wpa.out\n"},
                  {"iw", "#!/bin/sh\nPATH=/usr/bin:/bin\ncat ./iw.out\n"}},
                 {{"/usr/bin/pexo_id", {"#!/bin/sh\nPATH=/usr/bin:/bin\ncat ./id.out\n", 0755}},
                  {"/etc/kestro_version", {"\0pexo \xff version: 1.2\xc3"s, 0644}}});
    const auto put = [&](const std::string& name, const std::string& content) {
        std::ofstream(s.work(name), std::ios::binary | std::ios::trunc) << content;
    };
    const std::string block = "network={\n\tssid=\"Kestro_Cellular\"\n\tpsk=0a\0\xff\xc3\x28\n}\n"s;
    put("wpa.out", "# reading passphrase from stdin\n"s + "network={\n\tssid=\"Kestro_Cellular\"\n\t#psk=\"\0x\"\n"s +
                       "\tpsk=0a\0\xff\xc3\x28\n}\n"s);

    struct Case {
        std::string report;
        int status;
        std::string body;
    } cases[] = {
        {"\0\tsignal: -61 dBm\n"s, 200, R"({"status":"OK","wifi":-61})"},
        {"Connected \xff\xfe\xc3\x28\0\n\tsignal: -7\0 dBm\n"s, 200, R"({"status":"OK","wifi":-7})"},
        {"signal: \xff-5\0signal: -9"s, 200, R"({"status":"OK","wifi":-9})"},
        // Not the "Not connected." report: it carries a NUL after it.
        {"Not connected.\0"s, 200, R"({"status":"OK","wifi":0})"},
        {"Not connected."s, 500, R"({"status":"OK","wifi":"wifi not connected - move to wifi mode"})"},
    };
    std::string conf;
    for (const auto& c : cases) {
        put("iw.out", c.report);
        expectJson(get(s.port(), "/test/wifi"), c.status, c.body, c.report);
        conf += block;
    }
    EXPECT_TRUE(readFile(s.inRoot("/data/network/wpa_supplicant.conf")) == conf)
        << "the blocks reach the configuration byte for byte, comments dropped";

    put("id.out", "\xff\0KTV6-100116001\xc3"s);
    expectJson(get(s.port(), "/sn"), 200, R"({"sn":"100116001","status":"OK"})");
    expectJson(get(s.port(), "/fw"), 200, R"({"fwVersion":"1.2","status":"OK"})");
    expectJson(get(s.port(), "/_ping"), 200, R"({"status":"OK"})");
    EXPECT_TRUE(s.server->running());
}
#else
// --- heavy (load): flooding tools and finalize under load, an executable of their own ---

TEST(ToolFaultsLoad, IdentityToolFloodingBothStreamsParsesWithoutDeadlock) {
    // 64 MiB on each stream, in three orders: standard error first (a runner that read
    // standard output to its end first would hang), both at once, standard output first.
    const std::string script =
        "#!/bin/sh\nPATH=/usr/bin:/bin\n"
        "big() { head -c 67108864 /dev/zero | tr '\\0' \"$1\"; }\n"
        "case \"$(cat ./case)\" in\n"
        "errfirst) big e >&2; big a; printf '\\nKTV6-100116001\\n' ;;\n"
        "together) big e >&2 & printf 'X-Y-12345\\n'; yes -- -12345 | head -c 67108864; wait ;;\n"
        "outfirst) printf 'KTV6-'; big 1; big e >&2 ;;\n"
        "esac\n";
    RealServer s({}, {{"/usr/bin/pexo_id", {script, 0755}}});
    const std::string ones(64 << 20, '1');
    struct Case {
        std::string name, sn;
    } cases[] = {
        {"errfirst", "100116001"},
        // Leftmost match: the first "-" is followed by "Y", so no digits, though every
        // later line would give some.
        {"together", ""},
        {"outfirst", ones},
    };
    for (const auto& c : cases) {
        std::ofstream(s.work("case"), std::ios::trunc) << c.name;
        const std::size_t errBefore = s.server->err().size();
        Client client(s.port());
        client.send("GET /sn HTTP/1.1\r\nHost: t\r\n\r\n");
        // A generous guard against a hang, not a speed target.
        const auto r = client.read(120s);
        ASSERT_TRUE(r) << c.name << ": no answer";
        EXPECT_EQ(r->status, 200) << c.name;
        EXPECT_TRUE(r->body == R"({"sn":")" + c.sn + R"(","status":"OK"})")
            << c.name << ": " << r->body.size() << " bytes, starting " << r->body.substr(0, 80);
        const std::string err = s.server->err().substr(errBefore);
        EXPECT_EQ(err.find("err while running commannd"), std::string::npos) << c.name << ": " << err;
    }
    expectJson(get(s.port(), "/_ping"), 200, R"({"status":"OK"})");
}

// Standard error of a run holds no sign of an abnormal end.
std::string abnormal(const std::string& err) {
    for (const char* sign : {"terminate called", "Sanitizer", "runtime error:"}) {
        if (err.find(sign) != std::string::npos) return sign;
    }
    return {};
}

// One server under ping and serial-number load receives GET /finalize/; a description of
// what went wrong, or nothing.
std::string finalizeUnderLoad(int run, const FakeTools& tools) {
    const std::string tag = "run " + std::to_string(run) + ": ";
    std::unique_ptr<ServerProcess> s;
    try {
        ServerOptions o;
        o.fakeBin = tools.dir();
        s = std::make_unique<ServerProcess>(o);
    } catch (const std::exception& e) {
        return tag + e.what();
    }
    const int port = s->port();
    constexpr int kClients = 4;
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            for (int n = 0; !stop && n < 5000 && std::chrono::steady_clock::now() < deadline;) {
                Client c(port);
                if (c.fd() < 0) return;  // the service is gone
                for (; !stop && n < 5000; ++n) {
                    const bool ping = (n + i) % 2 == 0;
                    c.send(ping ? "GET /_ping HTTP/1.1\r\nHost: t\r\n\r\n" : "GET /sn HTTP/1.1\r\nHost: t\r\n\r\n");
                    const auto r = c.read(2s);
                    if (!r) break;  // cut off by the exit: reconnect, or find it gone
                    const char* want = ping ? R"({"status":"OK"})" : R"({"sn":"100116001","status":"OK"})";
                    if (r->status != 200 || r->body != want) ++wrong;
                    ++answered;
                }
            }
        });
    }
    // Finalize once every client is well under way.
    const auto busy = std::chrono::steady_clock::now() + 30s;
    while (answered < kClients * 5 && std::chrono::steady_clock::now() < busy) std::this_thread::sleep_for(1ms);
    Client fin(port);
    fin.send("GET /finalize/ HTTP/1.1\r\nHost: t\r\n\r\n");
    const auto answer = fin.read(5s);
    const auto status = s->waitExit(10s);
    stop = true;
    for (auto& t : clients) t.join();

    std::string problems;
    if (answered < kClients * 5) problems += "load never built up; ";
    if (wrong > 0) problems += std::to_string(wrong.load()) + " wrong answers; ";
    if (answer) problems += "finalize was answered; ";
    if (!status) {
        problems += "still running after finalize; ";
    } else if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        problems += "wait status " + std::to_string(*status) + "; ";
    }
    // Every answer that went out has its request-log line: once the end has begun no answer
    // is sent, and the lines of those already sent are written before the exit.
    const std::string out = s->out();
    int logged = 0;
    for (auto p = out.find("[KELPO] "); p != std::string::npos; p = out.find("[KELPO] ", p + 1)) ++logged;
    if (logged < answered) problems += std::to_string(answered - logged) + " answers without a log line; ";
    const std::string err = s->err();
    if (const std::string sign = abnormal(err); !sign.empty()) problems += "\"" + sign + "\" on standard error; ";
    if (err.find("finalizing testing process") == std::string::npos) problems += "no finalize log line; ";
    return problems.empty() ? "" : tag + problems + "standard error:\n" + err.substr(0, 2000);
}

TEST(ToolFaultsLoad, FinalizeUnderConcurrentLoadEndsWithStatus0EveryTime) {
    constexpr int kRuns = 100;
    constexpr int kParallel = 8;
    std::vector<std::string> failures(kRuns);
    // Start-up takes adapters down with hciconfig: never this machine's own.
    FakeTools tools;
    tools.add("hciconfig", "exit 0");
    for (int first = 0; first < kRuns; first += kParallel) {
        std::vector<std::thread> batch;
        for (int run = first; run < std::min(first + kParallel, kRuns); ++run) {
            batch.emplace_back(
                [&failures, &tools, run] { failures[static_cast<std::size_t>(run)] = finalizeUnderLoad(run, tools); });
        }
        for (auto& t : batch) t.join();
    }
    for (const auto& f : failures) EXPECT_EQ(f, "");
}

#endif

}  // namespace
}  // namespace kelpo::e2e
