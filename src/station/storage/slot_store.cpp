/*
 * Keeps one row per station in station_slots, each call borrowing a pooled connection for one
 * statement and giving it back when the lease ends. put relies on an upsert keyed by station, so
 * station must carry a unique key for ON CONFLICT to apply.
 */
#include "station/storage/slot_store.hpp"

namespace kelpo::station {

sys::Result<std::optional<StationSlots>> SlotStore::find(const std::string& station) {
    auto c = pool_.acquire();
    if (!c) return c.error();
    auto rows = (*c)->query("SELECT station, slots, updated_at FROM station_slots WHERE station = $1", {station});
    if (!rows) return rows.error();
    if (rows->empty()) return std::optional<StationSlots>();
    const sql::Row& r = rows->front();
    // Columns are read by position, in the SELECT's order.
    return std::optional<StationSlots>(StationSlots{r.text(0), r.text(1), r.text(2)});
}

sys::Status SlotStore::put(const StationSlots& s) {
    auto c = pool_.acquire();
    if (!c) return c.error();
    // One statement: the whole list replaced at once, whichever writer comes last.
    auto done = (*c)->query(
        "INSERT INTO station_slots (station, slots, updated_at) VALUES ($1, $2, $3)"
        " ON CONFLICT (station) DO UPDATE SET slots = excluded.slots, updated_at = excluded.updated_at",
        {s.station, s.slots, s.updatedAt});
    if (!done) return done.error();
    return {};
}

}  // namespace kelpo::station
