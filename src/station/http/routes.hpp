#pragma once

#include <memory>
#include <string>

#include "platform/web/engine.hpp"
#include "station/storage/store.hpp"
#include "station/supervisor.hpp"

namespace kelpo::station {

struct Site {
    std::string pageDir;  // the page files
    std::string chartJs;  // the file served as /vendor/chart.js
    // Guards limit-set edits and finalize overrides; lives as long as the engine. None:
    // every guarded change is refused.
    const Supervisor* supervisor = nullptr;
};

// The station server's engine: the JSON API over the store, the page files and Chart.js.
// The store and the engine live as long as the process.
std::unique_ptr<web::Engine> NewStationEngine(Store& store, Site site);

// Largest page file served.
inline constexpr std::size_t kMaxStaticFile = std::size_t{32} << 20;

}  // namespace kelpo::station
