// kelpo-station: stores the station page's test records and serves the page.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "platform/sys/log.hpp"
#include "platform/web/engine.hpp"
#include "platform/web/tls.hpp"
#include "station/admin.hpp"
#include "station/http/routes.hpp"
#include "station/settings.hpp"
#include "station/storage/postgres.hpp"
#include "station/storage/sqlite.hpp"
#include "station/storage/store.hpp"
#include "station/supervisor.hpp"
#include "station/users.hpp"
#include "station/version.hpp"

namespace {

using namespace kelpo;
using namespace kelpo::station;

// Connections per process: request threads borrow one each for a moment.
constexpr std::size_t kPoolSize = 8;

// Compiled in: the build tree's places for a development build, the installed ones
// (/var/lib/kelpo-station, /usr/share/kelpo-station) for the package's.
const Defaults kDefaults{KELPO_STATION_DEFAULT_DATA_DIR, KELPO_STATION_DEFAULT_PAGE_DIR};

constexpr const char* kUsage =
    "usage: kelpo-station                  serve the station page and its records\n"
    "       kelpo-station backup DEST      copy the SQLite records to the new file DEST (while serving)\n"
    "       kelpo-station restore SRC      replace the SQLite records with the copy SRC (server stopped)\n"
    "       kelpo-station user add --name NAME --role ROLE | user list | user disable NAME\n"
    "       kelpo-station --hash-passphrase\n"
    "       kelpo-station --version\n";

[[noreturn]] void refuse(const std::string& message) {
    sys::logf("refusing to start: %s", message.c_str());
    sys::exitNow(1);
}

// Prepares the store and the engine, then serves; ends the process when serving fails.
[[noreturn]] void serve(const Settings& s) {
    // The one wall clock of the station: what it stores and answers is dated by it.
    const web::Clock& clock = web::systemClock();
    // Read once, like the other settings; main never returns, so it outlives the engine.
    static auto supervisor = Supervisor::fromEnvironment();
    if (!supervisor) refuse(supervisor.error().message);

    // Lives as long as the process (main never returns), like the engine that refers to it.
    auto opened = openStore(s, clock, kPoolSize);
    if (!opened) refuse(opened.error().message);
    const std::unique_ptr<Store> owned = std::move(opened.value());
    Store& store = *owned;
    auto version = store.schemaVersion();
    if (!version) refuse("cannot prepare the database: " + version.error().message);
    sys::logf("kelpo-station %s: records in %s (schema version %d)", kStationVersion,
              s.database ? "PostgreSQL" : (s.dataDir + "/records.db").c_str(), version.value());

    const auto engine = NewStationEngine(store, Site{s.pageDir, s.chartJs, &supervisor.value(),
                                                     HostRule{s.bind, s.hosts}, &clock, s.sessionIdle, s.openReads});
    // The station's own time limits for held connections: a request head within 10 s, and a
    // kept-alive connection (a browser keeps its connections open) waits up to 60 s for its
    // next request. The other limits are the HTTP layer's.
    web::ServerLimits limits;
    limits.head = std::chrono::seconds(10);
    limits.idle = std::chrono::seconds(60);
    engine->setLimits(limits);
    // Lives as long as the process, like the engine that serves through it.
    static std::unique_ptr<web::TlsServer> tls;
    if (s.tls) {
        auto server = web::TlsServer::fromPem(s.tls->certificate, s.tls->key);
        if (!server) refuse(s.tls->named + ": " + server.error().message);
        tls = std::move(server.value());
        engine->setSecureChannels(tls.get());
    }
    const std::string address = listenAddress(s);
    sys::logf("serving the station page from %s on %s://%s/", s.pageDir.c_str(), s.tls ? "https" : "http",
              address.c_str());
    const sys::Error err = engine->run(address);
    sys::logf("cannot serve: %s", err.message.c_str());
    sys::exitNow(1);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view command = argc > 1 ? argv[1] : "";
    if (argc == 2 && command == "--hash-passphrase") return hashPassphraseCommand();
    if (argc == 2 && command == "--version") {
        std::printf("kelpo-station %s\n", kStationVersion);
        return 0;
    }
    const bool admin = argc == 3 && (command == "backup" || command == "restore");
    const bool users = argc > 1 && command == "user";
    if (argc > 1 && !admin && !users) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // Whatever escapes the preparation (memory, threads, a library's exception) stops the
    // server with a line saying so instead of an abort. Serving itself never throws: the
    // connections keep their exceptions.
    try {
        auto settings = readSettings(kDefaults);
        if ((admin || users) && !settings) {
            std::fprintf(stderr, "kelpo-station %s: %s\n", argv[1], settings.error().message.c_str());
            return 1;
        }
        if (!settings) refuse(settings.error().message);
        if (users)
            return userCommand(settings.value(), std::vector<std::string>(argv + 2, argv + argc), web::systemClock());
        if (admin)
            return command == "backup" ? backupCommand(settings.value(), argv[2])
                                       : restoreCommand(settings.value(), argv[2]);
        serve(settings.value());
    } catch (const std::exception& e) {
        refuse(e.what());
    } catch (...) {
        refuse("an unexpected error");
    }
}
