/*
 * Answers reads and replacements of a station's slots as JSON. getSlots takes the station from the
 * query, checks it and looks it up in the store; a station with nothing stored gets an empty list
 * and a null updated_at. postSlots reads a bounded body and passes the editSlots guard before it
 * checks any field. It then checks the slots, stores the checked form with the request clock's
 * time, logs, records an audit entry and answers what was stored. Both handlers build their answer
 * through slotsJson.
 */
#include "station/http/slot_routes.hpp"

#include "platform/sys/log.hpp"
#include "platform/web/binding/form.hpp"
#include "station/domain/slots.hpp"
#include "station/domain/time_text.hpp"
#include "station/http/answer.hpp"
#include "station/http/audit_routes.hpp"
#include "station/http/json_body.hpp"
#include "station/http/limit_routes.hpp"
#include "station/http/routes.hpp"

namespace kelpo::station {
namespace {

using web::Context;

// 32 slots of the longest names, addresses and fixtures fit well within.
constexpr std::size_t kMaxBodyBytes = 64 * 1024;
constexpr std::string_view kSlots = "the slots";
constexpr std::string_view kStationRule = "station must be the station's name: 1 to 64 characters, not blank";

// The stored slots are kept as text and parsed back here; text that cannot be read, or that is not
// an array, is answered as [] rather than as a fault.
Json slotsJson(const std::string& station, const std::string& slots, const std::string& updatedAt) {
    Json list;
    if (parseJson(slots, list).error != JsonError::none || !list.is_array()) list = Json::array();
    return Json{{"station", station}, {"slots", std::move(list)}, {"updated_at", updatedAt}};
}

}  // namespace

void getSlots(const Services& s, Context& ctx, const PathParams& /*params*/) {
    auto q = web::parseQuery(ctx.request().rawQuery);
    if (!q) {
        sendFault(ctx, Fault{400, "the query cannot be read: " + q.error().message, "query"});
        return;
    }
    const std::string* station = q->first("station");
    // A missing station parameter and an invalid name get the same 400 and the same rule text.
    if (station == nullptr || !validStationName(*station)) {
        sendFault(ctx, Fault{400, std::string(kStationRule), "station"});
        return;
    }
    auto found = s.store.slots().find(*station);
    // The lookup can fail in storage, which gives a storage error. It can also succeed and find
    // nothing, which the next check handles.
    if (!found) return sendStorageError(ctx, found.error(), kSlots);
    if (!found.value()) {
        sendJson(ctx, 200, Json{{"station", *station}, {"slots", Json::array()}, {"updated_at", nullptr}});
        return;
    }
    const StationSlots& f = *found.value();
    sendJson(ctx, 200, slotsJson(f.station, f.slots, f.updatedAt));
}

void postSlots(const Services& s, Context& ctx, const PathParams& /*params*/) {
    auto body = readJsonBodyOrAnswer(ctx, kMaxBodyBytes);
    if (!body) return;
    std::string actor;
    // The guard comes before any field check, so a refused request gets the guard's fault even
    // when its fields are also wrong.
    if (auto fault = guardFault(s, ctx, *body, Action::editSlots, actor)) return sendFault(ctx, *fault);
    const auto station = body->find("station");
    if (station == body->end() || !station->is_string() || !validStationName(station->get_ref<const std::string&>())) {
        // Faults in the body answer 422, while the same rule broken in the query answers 400.
        sendFault(ctx, Fault{422, std::string(kStationRule), "station"});
        return;
    }
    const auto slots = body->find("slots");
    if (slots == body->end()) {
        sendFault(ctx, Fault{422, "slots is required", "slots"});
        return;
    }
    const CheckedSlots checked = checkSlots(*slots);
    if (checked.fault) return sendFault(ctx, *checked.fault);
    // What is stored is checkSlots' output, not the raw slots value, and it is dated in
    // milliseconds from the request's clock.
    const StationSlots stored{station->get_ref<const std::string&>(), checked.json,
                              formatMillis(ctx.clock().nowMicros())};
    if (auto st = s.store.slots().put(stored); !st) return sendStorageError(ctx, st.error(), kSlots);
    // The count logged and audited is the size of the slots value as the request gave it.
    sys::logf("slots of station %s stored (%zu)", stored.station.c_str(), slots->size());
    noteAudit(s, auditEntry(ctx, actor, "slots", stored.station, Json{{"slots", slots->size()}}));
    sendJson(ctx, 200, slotsJson(stored.station, stored.slots, stored.updatedAt));
}

}  // namespace kelpo::station
