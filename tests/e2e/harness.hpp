#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace kelpo::e2e {

// The build directory (from KELPO_BUILD_DIR) and the source tree (KELPO_SOURCE_DIR).
std::string buildDir();
std::string sourceDir();

// The service binary under test: KELPO_SERVER_BINARY, else <build>/kelpo-testing-server.
// KELPO_SERVER_WRAPPER (words split at blanks, e.g. "qemu-arm") is put before it, so the same
// tests run a binary built for another machine through its emulator.
std::string serverBinary();
std::vector<std::string> serverWrapper();

// The process-log messages in a service's standard error, without their time prefix.
std::vector<std::string> logMessages(const std::string& err);
// True when the service runs through a wrapper (an emulator).
bool emulated();

// A fresh private directory below the build directory, removed by the destructor.
class TempDir : public test::TempDir {
public:
    TempDir();
};

std::string readFile(const std::string& path);

// A free TCP port on 127.0.0.1 at the time of the call.
int freePort();

struct ServerOptions {
    std::string binary;                      // default: serverBinary(), after serverWrapper()
    std::map<std::string, std::string> env;  // added to (or replacing) the environment
    std::vector<std::string> unset;          // removed from the environment
    bool mock = true;                        // USE_MOCK_DATA=1
    std::string mode = "release";            // KELPO_MODE; "<unset>" leaves it out
    std::string fakeBin;                     // directory put first on PATH
    // Files at absolute paths (path -> content, mode) seen only by the service; the
    // service then runs in a private mount namespace. Paths ending in "/" make directories.
    std::map<std::string, std::pair<std::string, mode_t>> rootFiles;
    bool privateRoot = false;  // a private root even without files
    bool waitReady = true;     // wait for GET /_ping to answer 200
    std::optional<int> port;   // default: a free port
    // Limits of the service process: open descriptors (RLIMIT_NOFILE) and address space.
    // The address space is RLIMIT_AS natively and the emulator's guest address space
    // (QEMU_RESERVED_VA) under a wrapper, whose own host mappings must not count.
    std::optional<unsigned long> maxFiles;
    std::optional<unsigned long> addressSpace;
    // Standard output is a pipe that nobody reads: once it is full, every write to it
    // blocks. out() is then empty.
    bool stdoutUnread = false;
};

// The real service binary as a child process, with its standard output and error kept in
// files. The destructor ends it (by its PID) if it still runs.
class ServerProcess {
public:
    explicit ServerProcess(ServerOptions options = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] pid_t pid() const { return pid_; }
    [[nodiscard]] const std::string& workDir() const { return work_.path(); }
    [[nodiscard]] std::string out() const;  // standard output so far
    [[nodiscard]] std::string err() const;  // standard error so far

    // Waits for the process to end; its wait status, or nothing on time-out.
    std::optional<int> waitExit(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Ends the process (SIGTERM, then SIGKILL) and reaps it.
    void stop();
    [[nodiscard]] bool running();
    // Waits until standard output / error holds the text.
    bool waitForOut(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
    bool waitForErr(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

private:
    TempDir work_;
    int unreadOut_ = -1;  // the read end of an unread standard output, held open
    pid_t pid_ = -1;
    int port_ = 0;
    bool reaped_ = false;
    int status_ = 0;
};

// One HTTP answer as received.
struct Response {
    std::string raw;  // status line, headers and body as on the wire
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    [[nodiscard]] std::string header(const std::string& name) const;  // first, case-free
    [[nodiscard]] bool has(const std::string& name) const;
};

// A raw TCP client on 127.0.0.1 with bounded waits.
class Client {
public:
    // From 127.0.0.1, or from another loopback address (the whole of 127.0.0.0/8 reaches the
    // service), which the service counts as another client.
    explicit Client(int port, const std::string& from = "");
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void send(const std::string& bytes);
    // Reads one answer (framed by Content-Length or chunked; neither means up to the close).
    std::optional<Response> read(std::chrono::milliseconds limit = std::chrono::seconds(5), bool headRequest = false);
    // True when the server closed the connection within the limit.
    bool closedByPeer(std::chrono::milliseconds limit = std::chrono::seconds(2));
    // Sets SO_LINGER 0 and closes, so the server sees a reset.
    void reset();
    [[nodiscard]] int fd() const { return fd_; }

private:
    bool fill(std::chrono::steady_clock::time_point deadline);
    int fd_ = -1;
    std::string buffer_;
    std::string sent_;  // bytes sent and not yet matched with an answer
};

// The address of the n-th of many loopback clients, `per` to an address: 127.0.1.1 for the
// first `per`, then 127.0.1.2, ..., so that many connections stay under the service's cap on
// connections from one address.
std::string spreadAddress(std::size_t n, std::size_t per = 200);

// Holds connections that send nothing, send part of a request head, or trickle a head a byte
// at a time; expects each closed by the server, none answered, within `within` (past the
// head limit), while a new client is served meanwhile on `probe` (a path answered 200).
void expectHeldConnectionsClosed(int port, const std::string& probe, std::chrono::seconds within);

// Sends one request on a new connection and reads the answer.
std::optional<Response> request(int port, const std::string& bytes);

// GET and POST (with an optional content type and body) on a new connection.
std::optional<Response> get(int port, const std::string& path);
std::optional<Response> post(int port, const std::string& path, const std::string& type = "",
                             const std::string& body = "");

// Expects the status, the JSON content type and exactly this body.
void expectJson(const std::optional<Response>& r, int status, const std::string& body, const std::string& what = "");

// Runs curl with the arguments; gives (exit status, standard output, standard error).
struct CurlResult {
    int status = -1;
    std::string out;
    std::string err;
};
CurlResult curl(const std::vector<std::string>& args);

// A directory of fake device tools: each tool a shell script.
class FakeTools {
public:
    FakeTools() = default;
    // Adds an executable script with the given body (after "#!/bin/sh").
    void add(const std::string& name, const std::string& body);
    [[nodiscard]] const std::string& dir() const { return dir_.path(); }

private:
    TempDir dir_;
};

// The real service with fake device tools: `onPath` (name -> script) written into a
// directory that is its only PATH entry, so it never finds this machine's own tools, and
// the options' root files at absolute paths in a private root (with /data/network/ unless
// given).
class ToolServer {
public:
    ToolServer(const std::map<std::string, std::string>& onPath, ServerOptions o);

    [[nodiscard]] ServerProcess& server() const { return *server_; }
    [[nodiscard]] int port() const { return server_->port(); }
    // A file in the service's working directory.
    [[nodiscard]] std::string work(const std::string& name) const { return server_->workDir() + "/" + name; }
    // An absolute path as the service sees it.
    [[nodiscard]] std::string inRoot(const std::string& path) const {
        return "/proc/" + std::to_string(server_->pid()) + "/root" + path;
    }

private:
    TempDir tools_;
    std::unique_ptr<ServerProcess> server_;
};

}  // namespace kelpo::e2e
