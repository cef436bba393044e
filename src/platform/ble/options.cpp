/*
 * Folds an option list into Settings, visiting options in order so that each later option of a
 * kind overwrites the fields an earlier one set.
 */
#include "platform/ble/options.hpp"

namespace kelpo::ble {

Options defaultClientOptions() { return {MaxConnections{1}, AdapterChoice{-1, true}}; }

Settings applyOptions(const Options& options) {
    Settings settings;
    for (const Option& option : options) {
        if (const auto* max = std::get_if<MaxConnections>(&option)) {
            settings.maxConnections = max->count;
        } else if (const auto* adapter = std::get_if<AdapterChoice>(&option)) {
            settings.adapterId = adapter->id;
            settings.checkLe = adapter->checkLe;
        }
    }
    return settings;
}

}  // namespace kelpo::ble
