#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace kelpo::station::test {

// A PostgreSQL 15 server of the tests' own: a fresh cluster in a private directory under
// /tmp, run as an unprivileged user (nobody, when the tests run as root) and reached only
// through a Unix socket in that directory. Stopped and removed when the process's tests end.
class PostgresServer {
public:
    // The server of this test process, started on first use; nullptr when it cannot start
    // (why() tells).
    static PostgresServer* shared();
    static const std::string& why();
    // Whether a PostgreSQL that cannot start fails the test instead of skipping it.
    static bool required();

    ~PostgresServer();
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    // A new, empty database; its connection text.
    std::string createDatabase();
    // The connection text of a database.
    [[nodiscard]] std::string conninfo(const std::string& database) const;
    // Stops the server (fast shutdown: its clients' connections are ended) and starts it
    // again on the same data and socket; false when it does not come back.
    bool restart();

private:
    PostgresServer() = default;
    bool start(std::string& why);
    bool launch(std::string& why);
    void stopProcess();
    void stop();

    std::optional<::kelpo::test::TempDir> scratch_;
    std::string dir_;  // the scratch directory: data, socket and logs
    int port_ = 0;
    pid_t pid_ = -1;
    int databases_ = 0;
};

// Skips the test, or fails it where PostgreSQL must be there: on a CI machine (CI=true) and
// under the test command, which installs it (KELPO_POSTGRES_REQUIRED=1).
#define KELPO_REQUIRE_POSTGRES()                                                                                  \
    do {                                                                                                          \
        if (::kelpo::station::test::PostgresServer::shared() == nullptr) {                                        \
            if (::kelpo::station::test::PostgresServer::required()) {                                             \
                FAIL() << "PostgreSQL could not be started: " << ::kelpo::station::test::PostgresServer::why();   \
            }                                                                                                     \
            GTEST_SKIP() << "PostgreSQL could not be started: " << ::kelpo::station::test::PostgresServer::why(); \
        }                                                                                                         \
    } while (0)

}  // namespace kelpo::station::test
