/*
 * Runs a private PostgreSQL server for one test process. shared() makes a single start attempt
 * under a mutex and keeps either the server or the reason it failed. start() finds the server
 * programs, creates a scratch directory (owned by nobody when running as root), runs initdb into
 * it and picks the socket port. launch() then spawns postgres and polls until a real connection
 * succeeds. restart() and stop() both go through stopProcess(), which signals the server and reaps
 * it; stop() also drops the scratch directory, and createDatabase() makes each test's database
 * through the "postgres" database.
 */
#include "station/postgres_server.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

namespace kelpo::station::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kBinDirs[] = {"/usr/lib/postgresql/15/bin"};

std::string binDir() {
    // A non-empty KELPO_PG_BINDIR wins. Otherwise the first listed directory holding an executable
    // postgres is used. An empty result means none was found, and start() turns that into its
    // reason.
    if (const char* set = std::getenv("KELPO_PG_BINDIR"); set != nullptr && set[0] != '\0') return set;
    for (const char* d : kBinDirs) {
        if (::access((std::string(d) + "/postgres").c_str(), X_OK) == 0) return d;
    }
    return "";
}

// Starts argv (a full path) with its output appended to log; as user nobody when we are
// root (initdb and postgres refuse to run as root). The child is the program itself
// (setpriv execs it), so its PID is the server's.
pid_t spawnAs(std::vector<std::string> argv, const std::string& log) {
    if (::geteuid() == 0) {
        argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"});
    }
    // The parent gets the child's PID back at once. In the child, output is appended to the log
    // and stdin reads /dev/null. O_CLOEXEC closes the originals at exec, while the dup2 copies on
    // 0, 1 and 2 stay open. If execv fails the child exits with 127, which callers see as a
    // non-zero exit status.
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        if (null >= 0) ::dup2(null, 0);
        std::vector<char*> a;
        // execv wants writable char pointers; data() of each string gives one. argv stays alive
        // because the child either execs or exits inside this frame.
        for (auto& s : argv) a.push_back(s.data());
        a.push_back(nullptr);
        ::execv(a[0], a.data());
        ::_exit(127);
    }
    return pid;
}

int waitFor(pid_t pid) {
    int st = 0;
    // Waits again only when a signal interrupted the wait. The raw status is returned for the
    // caller to test with WIFEXITED and WEXITSTATUS.
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
    return st;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A port number for the socket's name. No TCP port is opened, so any number works that
// no other server of ours uses in the same directory; one per process is enough.
int socketPort() { return 50000 + static_cast<int>(::getpid() % 10000); }

// State behind shared(), guarded by g_mu. g_tried limits start-up to one attempt per process, so
// after a failure every later caller gets nullptr and the same g_why without another try.
std::mutex g_mu;
std::unique_ptr<PostgresServer> g_server;
std::string g_why;
bool g_tried = false;

}  // namespace

PostgresServer* PostgresServer::shared() {
    std::lock_guard lock(g_mu);
    if (!g_tried) {
        g_tried = true;
        std::unique_ptr<PostgresServer> s(new PostgresServer());
        // Only a server that started is kept and registered for removal at exit. A failed one is
        // destroyed here, which stops any process it left and drops its directory.
        if (s->start(g_why)) {
            g_server = std::move(s);
            // Stopped at exit even when a test fails.
            std::atexit([] { g_server.reset(); });
        }
    }
    return g_server.get();
}

const std::string& PostgresServer::why() { return g_why; }

// Only exact values count: CI=1 or CI=TRUE do not make PostgreSQL required.
bool PostgresServer::required() {
    const auto is = [](const char* name, std::string_view value) {
        const char* v = std::getenv(name);
        return v != nullptr && v == value;
    };
    return is("CI", "true") || is("KELPO_POSTGRES_REQUIRED", "1");
}

PostgresServer::~PostgresServer() { stop(); }

bool PostgresServer::start(std::string& why) {
    const std::string bin = binDir();
    if (bin.empty()) {
        why = "no PostgreSQL 15 programs in /usr/lib/postgresql/15/bin (Debian package postgresql-15)";
        return false;
    }
    try {
        // Making the TempDir can throw; the exception's message becomes the reason that shared()
        // keeps.
        scratch_.emplace("kelpo-station-pg", "/tmp");
    } catch (const std::exception& e) {
        why = e.what();
        return false;
    }
    dir_ = scratch_->path();
    // As root, the scratch directory is given to nobody so that initdb and postgres, which spawnAs
    // runs as nobody, can write in it.
    if (::geteuid() == 0) {
        const passwd* pw = ::getpwnam("nobody");
        if (pw == nullptr || ::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
            why = "cannot hand " + dir_ + " to user nobody";
            return false;
        }
    }
    // Trust authentication and the user "station" are what conninfo relies on, since it names that
    // user and gives no password.
    const int st = waitFor(spawnAs({bin + "/initdb", "-D", dir_ + "/data", "-U", "station", "--auth=trust", "-E",
                                    "UTF8", "--no-locale", "--no-sync"},
                                   dir_ + "/initdb.log"));
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        why = "initdb failed: " + readAll(dir_ + "/initdb.log");
        return false;
    }
    // The port is fixed once, after initdb, and kept in port_ so that restart() uses the same
    // socket name.
    port_ = socketPort();
    return launch(why);
}

bool PostgresServer::launch(std::string& why) {
    const std::string bin = binDir();
    const std::string log = dir_ + "/server.log";
    // Only the socket in our directory. Durability is not what the tests check; the
    // benchmark (KELPO_PG_DURABLE=1) keeps PostgreSQL's own settings.
    std::vector<std::string> argv = {
        bin + "/postgres",   "-D", dir_ + "/data",       "-k", dir_, "-p", std::to_string(port_), "-c",
        "listen_addresses=", "-c", "max_connections=200"};
    // Unless KELPO_PG_DURABLE is exactly "1", the -c options below are appended after the others.
    if (const char* durable = std::getenv("KELPO_PG_DURABLE"); durable == nullptr || std::string(durable) != "1") {
        // Small shared memory too: test processes each run a server, several at once.
        for (const char* o : {"fsync=off", "synchronous_commit=off", "full_page_writes=off", "shared_buffers=16MB"}) {
            argv.insert(argv.end(), {"-c", o});
        }
    }
    pid_ = spawnAs(argv, log);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Every 50 ms the loop first checks whether the child has already exited, reaping it and
    // clearing pid_. Otherwise it tries a real connection through the socket. The loop gives up
    // after 30 s.
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            why = "postgres ended at start-up: " + readAll(log);
            return false;
        }
        PGconn* c = PQconnectdb(conninfo("postgres").c_str());
        const bool up = PQstatus(c) == CONNECTION_OK;
        PQfinish(c);
        if (up) return true;
        std::this_thread::sleep_for(50ms);
    }
    why = "postgres did not accept connections within 30 s: " + readAll(log);
    return false;
}

// dir_ and port_ are kept, so connection strings handed out earlier point at the restarted server.
// The failure text is dropped and only the bool is returned.
bool PostgresServer::restart() {
    stopProcess();
    std::string why;
    return launch(why);
}

void PostgresServer::stop() {
    stopProcess();
    // The scratch TempDir is released only after stopProcess has reaped the server, so its
    // directory is never released under a running server.
    scratch_.reset();
    dir_.clear();
}

void PostgresServer::stopProcess() {
    // pid_ is -1 before launch and after a completed stop, so a second call does nothing.
    if (pid_ > 0) {
        // SIGINT is PostgreSQL's fast shutdown: clients are disconnected, then it exits.
        ::kill(pid_, SIGINT);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        int st = 0;
        // Polls every 20 ms for up to 10 s. After that the server is killed outright and reaped
        // with a blocking wait.
        while (::waitpid(pid_, &st, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                waitFor(pid_);
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        pid_ = -1;
    }
}

// With dir_ "/tmp/x" and port_ 53456, the database "t1" gives "host=/tmp/x port=53456 user=station
// dbname=t1". A host that starts with "/" makes libpq use the Unix socket in that directory.
std::string PostgresServer::conninfo(const std::string& database) const {
    return "host=" + dir_ + " port=" + std::to_string(port_) + " user=station dbname=" + database;
}

std::string PostgresServer::createDatabase() {
    static std::atomic<int> counter{0};
    // The counter is shared by every caller in the process, so PID 4242's third database is
    // "t4242_3" and no name repeats. Letters, digits and "_" keep the unquoted name a valid
    // identifier.
    const std::string name = "t" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    PGconn* c = PQconnectdb(conninfo("postgres").c_str());
    if (PQstatus(c) != CONNECTION_OK) {
        const std::string e = PQerrorMessage(c);
        PQfinish(c);
        throw std::runtime_error("connect: " + e);
    }
    PGresult* r = PQexec(c, ("CREATE DATABASE " + name).c_str());
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    // The error text is copied before PQfinish, because the connection owns that message.
    const std::string e = PQerrorMessage(c);
    PQclear(r);
    PQfinish(c);
    if (!ok) throw std::runtime_error("create database: " + e);
    ++databases_;
    return conninfo(name);
}

}  // namespace kelpo::station::test
