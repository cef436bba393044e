#pragma once

#include <optional>
#include <string>

#include "platform/sys/error.hpp"
#include "station/storage/sql.hpp"

// The slots of each station, kept by name of station: the whole list replaced at each change.
namespace kelpo::station {

struct StationSlots {
    std::string station;
    std::string slots;  // the checked list, as JSON text
    std::string updatedAt;
};

class SlotStore {
public:
    explicit SlotStore(sql::Pool& pool) : pool_(pool) {}

    // The station's slots, or nothing when none were ever set.
    sys::Result<std::optional<StationSlots>> find(const std::string& station);
    // Replaces the station's slots.
    sys::Status put(const StationSlots& slots);

private:
    sql::Pool& pool_;
};

}  // namespace kelpo::station
