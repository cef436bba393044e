#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "platform/sys/error.hpp"

namespace kelpo::station {

inline constexpr const char* kDefaultChartJs = "/usr/share/javascript/chart.js/chart.min.js";

// Where the data and the page files are when no setting names them: the build tree's
// (station-data in the working directory, the source tree's station/) for a development
// build, /var/lib/kelpo-station and /usr/share/kelpo-station for the packaged program.
struct Defaults {
    std::string dataDir;
    std::string pageDir;
};

// The station server's settings, read once from the environment at start-up.
struct Settings {
    std::string bind = "127.0.0.1";  // KELPO_STATION_BIND
    int port = 8080;                 // KELPO_STATION_PORT
    std::string dataDir;             // KELPO_STATION_DATA (SQLite's records.db inside)
    // KELPO_STATION_DATABASE, the content of KELPO_STATION_DATABASE_FILE, or the systemd
    // credential "database": PostgreSQL instead of SQLite. A secret: never logged, never in
    // an error.
    std::optional<std::string> database;
    std::string pageDir;                    // KELPO_STATION_PAGE_DIR
    std::string chartJs = kDefaultChartJs;  // KELPO_STATION_CHARTJS
    // KELPO_STATION_HOSTS: further names the station answers to in Host (lower case).
    std::vector<std::string> hosts;
    // HTTPS: the PEM certificate chain and private key, read from the files named by
    // KELPO_STATION_TLS_CERT and KELPO_STATION_TLS_KEY (or the credentials "tls-cert" and
    // "tls-key"). Both or neither. The key is a secret: never logged.
    struct Tls {
        std::string certificate;
        std::string key;
        std::string named;  // where they came from, for errors
    };
    std::optional<Tls> tls;
    // KELPO_STATION_INSECURE_HTTP=1: plain HTTP on an address beyond loopback, deliberately.
    bool insecureHttp = false;
    // KELPO_STATION_SESSION_IDLE_MINUTES: a login's session ends after this long without a
    // request (seconds).
    std::time_t sessionIdle = 12 * 3600;
    // KELPO_STATION_OPEN_READS=1: records, exports and the dashboard answer a client on this
    // machine without a login.
    bool openReads = false;
};

// Reads the settings; an error names the setting at fault (never a connection text).
// The defaults are used for KELPO_STATION_DATA and KELPO_STATION_PAGE_DIR when absent or empty.
sys::Result<Settings> readSettings(const Defaults& defaults);

// The file of a systemd credential (LoadCredential=ID:...) handed to this process, when
// there is one and it is not empty: $CREDENTIALS_DIRECTORY/ID. An empty one is a unit's
// stand-in (SetCredential=ID:) for a secret the administrator has not given.
std::optional<std::string> credentialFile(const char* id);

// Reads a secret (a connection text, a passphrase hash) from a file that only its owner may
// read (0600 or 0400): a file that group or others can read is refused, and so is one longer
// than maxBytes. Surrounding blanks and line ends are dropped. Errors name the setting.
sys::Result<std::string> readSecretFile(const std::string& setting, const std::string& path, std::size_t maxBytes);

// Whether the address (an IP literal) is this machine's own: 127.0.0.0/8, ::1, or an IPv4
// loopback address mapped into IPv6.
bool loopbackAddress(const std::string& address);

// "127.0.0.1:8080", "[::1]:8080": the form the web layer listens on.
std::string listenAddress(const Settings& s);

}  // namespace kelpo::station
