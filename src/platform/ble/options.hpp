#pragma once

#include <variant>
#include <vector>

namespace kelpo::ble {

// At most this many simultaneous BLE connections.
struct MaxConnections {
    int count = 1;
};

// Which adapter to open: a number (0 for hci0 and so on), or -1 to take the first usable
// one. With checkLe on, adapters without LE support are skipped.
struct AdapterChoice {
    int id = -1;
    bool checkLe = true;
};

using Option = std::variant<MaxConnections, AdapterChoice>;

// Options are applied in order; a later option of a kind overrides an earlier one.
using Options = std::vector<Option>;

// The library's defaults: one connection, the first adapter with LE support.
Options defaultClientOptions();

// The result of applying an option list.
struct Settings {
    int maxConnections = 1;
    int adapterId = -1;
    bool checkLe = true;
};
Settings applyOptions(const Options& options);

}  // namespace kelpo::ble
