#include "station/http/unit_routes.hpp"

#include "station/access.hpp"
#include "station/domain/limits.hpp"
#include "station/domain/record.hpp"
#include "station/domain/text_rules.hpp"
#include "station/domain/time_text.hpp"
#include "station/http/answer.hpp"
#include "station/http/audit_routes.hpp"
#include "station/http/auth_routes.hpp"
#include "station/http/json_body.hpp"
#include "station/http/routes.hpp"

namespace kelpo::station {
namespace {

using web::Context;

constexpr std::size_t kMaxBodyBytes = 64 * 1024;
// What a node answers to a finalize is kept up to this much: an answer is a short JSON text.
constexpr std::size_t kMaxAnswer = 4096;
constexpr std::size_t kMaxNote = 1024;
constexpr std::string_view kWhat = "the finalize results and set-asides";

// Reads the members of a report one by one; the first fault found is kept.
class Reader {
public:
    explicit Reader(const Json& body) : body_(body) {}

    [[nodiscard]] const std::optional<Fault>& fault() const { return fault_; }

    // A text of at most max bytes (and at least one when required); absent or null gives "".
    std::string text(const char* key, std::size_t max, bool required, TextKind kind) {
        if (fault_) return {};
        const auto it = body_.find(key);
        if (it == body_.end() || it->is_null()) {
            if (required) fault_ = Fault{422, std::string(key) + " is required", key};
            return {};
        }
        if (!it->is_string()) {
            fault_ = Fault{422, std::string(key) + " must be a text", key};
            return {};
        }
        const std::string& s = it->get_ref<const std::string&>();
        if (s.size() > max || (required && s.empty())) {
            fault_ = Fault{422, std::string(key) + " must be 1 to " + std::to_string(max) + " bytes", key};
            return {};
        }
        if (auto f = controlFault(s, key, kind)) fault_ = f;
        return s;
    }

    // The id the page gave this report, or the record's id (absent or null: none).
    std::string id(const char* key, bool required) {
        std::string s = text(key, 64, required, TextKind::name);
        if (!fault_ && !s.empty() && !validId(s)) {
            fault_ = Fault{422, std::string(key) + " must be 8 to 64 letters, digits and dashes", key};
        }
        return s;
    }

    // When the page says it was done (RFC 3339); absent or null: not said (empty).
    std::string time(const char* key) {
        std::string s = text(key, 64, false, TextKind::name);
        if (fault_ || s.empty()) return {};
        if (!parseRfc3339(s)) {
            fault_ = Fault{422, std::string(key) + " must be an RFC 3339 date and time", key};
            return {};
        }
        return s;
    }

    Json status(const char* key) {
        if (fault_) return nullptr;
        const auto it = body_.find(key);
        if (it == body_.end() || it->is_null()) return nullptr;
        if (!it->is_number_integer() || it->get<std::int64_t>() < 100 || it->get<std::int64_t>() > 599) {
            fault_ = Fault{422, std::string(key) + " must be an HTTP status from 100 to 599, or null", key};
            return nullptr;
        }
        return it->get<std::int64_t>();
    }

    void fail(Fault f) {
        if (!fault_) fault_ = std::move(f);
    }

private:
    const Json& body_;
    std::optional<Fault> fault_;
};

// What every report holds: its id, the unit's record and serial, who did it and when.
struct Common {
    std::string id;
    std::string recordId;  // empty: the page had no record of the unit
    std::string serial;
    std::string doneBy;
    std::string doneAt;  // empty: the page did not say
};

Common readCommon(Reader& in) {
    Common c;
    c.id = in.id("id", true);
    c.recordId = in.id("record_id", false);
    c.serial = in.text("serial", 64, true, TextKind::name);
    c.doneBy = in.text("user", 64, false, TextKind::name);
    c.doneAt = in.time("done_at");
    return c;
}

// Stores one report; the session's user (who must be the one the page says did it) is its
// actor. 201 when stored now, 200 when that id was stored before.
void store(const Services& s, Context& ctx, const std::string& user, const Reader& in, const Common& c,
           const std::string& kind, const std::string& action, Json detail) {
    if (in.fault()) return sendFault(ctx, *in.fault());
    // Done while another user was logged in: it waits on the page for that user's login, so
    // that the trail never names someone else.
    if (!c.doneBy.empty() && c.doneBy != user) {
        return sendFault(
            ctx, Fault{403, "this was done by " + c.doneBy + ", not by " + user + ": it is theirs to send", "user"});
    }
    detail["done_at"] = c.doneAt.empty() ? Json(nullptr) : Json(c.doneAt);
    const Micros now = ctx.clock().nowMicros();
    const UnitAction a{c.id, kind, c.recordId, c.serial, user, jsonText(detail), formatMillis(now), now};
    auto stored =
        s.store.unitActions().add(a, auditEntry(ctx, user, action, c.recordId.empty() ? c.serial : c.recordId, detail));
    if (!stored) return sendStorageError(ctx, stored.error(), kWhat);
    sendJson(ctx, stored.value() ? 201 : 200,
             Json{{"id", c.id},
                  {"record_id", c.recordId.empty() ? Json(nullptr) : Json(c.recordId)},
                  {"serial", c.serial},
                  {"stored", true}});
}

}  // namespace

void postFinalizeResult(const Services& s, Context& ctx, const PathParams& /*params*/) {
    std::string user;
    if (!permitted(s, ctx, Action::finalizePass, Use::write, &user)) return;
    auto body = readJsonBodyOrAnswer(ctx, kMaxBodyBytes);
    if (!body) return;
    Reader in(*body);
    const Common c = readCommon(in);
    const std::string verdict = in.text("verdict", 16, true, TextKind::name);
    if (!in.fault() && verdict != "pass" && verdict != "fail" && verdict != "error") {
        in.fail(Fault{422, "verdict must be pass (the service ended), fail or error", "verdict"});
    }
    Json detail{{"serial", c.serial}, {"verdict", verdict}};
    detail["note"] = in.text("note", kMaxNote, false, TextKind::prose);
    detail["http_status"] = in.status("http_status");
    detail["body"] = in.text("body", kMaxAnswer, false, TextKind::prose);
    store(s, ctx, user, in, c, "finalize", "finalize-result", std::move(detail));
}

void postSetAside(const Services& s, Context& ctx, const PathParams& /*params*/) {
    std::string user;
    if (!permitted(s, ctx, Action::setAside, Use::write, &user)) return;
    auto body = readJsonBodyOrAnswer(ctx, kMaxBodyBytes);
    if (!body) return;
    Reader in(*body);
    const Common c = readCommon(in);
    std::string reason = in.text("reason", kMaxReason, true, TextKind::prose);
    const auto first = reason.find_first_not_of(" \t\r\n");
    if (!in.fault() && first == std::string::npos) {
        in.fail(Fault{422, "reason is required: say why the unit is set aside", "reason"});
    } else if (!in.fault()) {
        reason = reason.substr(first, reason.find_last_not_of(" \t\r\n") - first + 1);
    }
    Json detail{{"serial", c.serial}, {"reason", reason}};
    detail["station"] = in.text("station", 64, false, TextKind::name);
    detail["slot"] = in.text("slot", 64, false, TextKind::name);
    store(s, ctx, user, in, c, "set-aside", "set-aside", std::move(detail));
}

}  // namespace kelpo::station
