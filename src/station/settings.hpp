#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/sys/error.hpp"

namespace kelpo::station {

inline constexpr const char* kDefaultChartJs = "/usr/share/javascript/chart.js/chart.min.js";

// The station server's settings, read once from the environment at start-up.
struct Settings {
    std::string bind = "127.0.0.1";        // KELPO_STATION_BIND
    int port = 8080;                       // KELPO_STATION_PORT
    std::string dataDir = "station-data";  // KELPO_STATION_DATA (SQLite's records.db inside)
    // KELPO_STATION_DATABASE, or the content of KELPO_STATION_DATABASE_FILE: PostgreSQL
    // instead of SQLite. A secret: never logged, never in an error.
    std::optional<std::string> database;
    std::string pageDir;                    // KELPO_STATION_PAGE_DIR
    std::string chartJs = kDefaultChartJs;  // KELPO_STATION_CHARTJS
};

// Reads the settings; an error names the setting at fault (never a connection text).
// defaultPageDir is used when KELPO_STATION_PAGE_DIR is absent or empty.
sys::Result<Settings> readSettings(const std::string& defaultPageDir);

// Reads a secret (a connection text, a passphrase hash) from a file that only its owner may
// read (0600 or 0400): a file that group or others can read is refused, and so is one longer
// than maxBytes. Surrounding blanks and line ends are dropped. Errors name the setting.
sys::Result<std::string> readSecretFile(const std::string& setting, const std::string& path, std::size_t maxBytes);

// "127.0.0.1:8080", "[::1]:8080": the form the web layer listens on.
std::string listenAddress(const Settings& s);

}  // namespace kelpo::station
