#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/web/clock.hpp"
#include "platform/web/engine.hpp"
#include "station/http/host_check.hpp"
#include "station/http/router.hpp"
#include "station/logins.hpp"
#include "station/storage/store.hpp"
#include "station/supervisor.hpp"

namespace kelpo::station {

struct Site {
    std::string pageDir;  // the page files
    std::string chartJs;  // the file served as /vendor/chart.js
    // Guards limit-set edits and finalize overrides; lives as long as the engine. None:
    // every guarded change is refused.
    const Supervisor* supervisor = nullptr;
    // The Host values answered (see host_check.hpp).
    HostRule hosts;
    // Dates what is stored and answers; the system clock unless a test holds it still. Lives
    // as long as the engine.
    const web::Clock* clock = &web::systemClock();
    // Seconds without a request that end a login's session.
    std::time_t sessionIdle = 12 * 3600;
    // Reads of records answer a client on this machine without a session.
    bool openReads = false;
};

// What the handlers work with.
struct Services {
    Store& store;
    Site site;
    const Supervisor& supervisor;
    // Logins and their sessions; shared by every request thread.
    std::shared_ptr<Logins> logins;
};

// The station's routes: the API and the page files.
const std::vector<Route>& stationRoutes();

// The station server's engine: the JSON API over the store, the page files and Chart.js.
// The store and the engine live as long as the process.
std::unique_ptr<web::Engine> NewStationEngine(Store& store, Site site);

// Largest page file served.
inline constexpr std::size_t kMaxStaticFile = std::size_t{32} << 20;

}  // namespace kelpo::station
