/*
 * Serves the limit sets and the finalize overrides: listing and reading versions, storing a new
 * version, and recording and listing overrides. Each change passes guardFault first, which takes
 * either the caller's session with its CSRF token and a role allowing the action, or the
 * supervisor passphrase in the body. A finalize override may instead carry a supervisor's name and
 * PIN, which supervisorLoginFault checks. The resulting actor is written into the audit entry
 * handed to the store with each change. Reading limit sets needs no login, while the override list
 * needs the right to read records.
 */
#include "station/http/limit_routes.hpp"

#include "platform/sys/log.hpp"
#include "platform/web/binding/form.hpp"
#include "station/domain/limits.hpp"
#include "station/domain/text_rules.hpp"
#include "station/domain/time_text.hpp"
#include "station/http/answer.hpp"
#include "station/http/audit_routes.hpp"
#include "station/http/auth_routes.hpp"
#include "station/http/json_body.hpp"
#include "station/http/query.hpp"
#include "station/http/routes.hpp"
#include "station/logins.hpp"
#include "station/sessions.hpp"
#include "station/users.hpp"

namespace kelpo::station {
namespace {

using web::Context;

// Largest body of a limit set or an override.
constexpr std::size_t kMaxBodyBytes = 256 * 1024;
// Names the data in the storage error answers of these routes.
constexpr std::string_view kLimitSets = "the limit sets";

Json setJson(const LimitSet& l) {
    Json limits;
    // The stored limits text is parsed again for each answer. Text that does not parse is shown as
    // an empty object instead of failing the whole listing.
    if (parseJson(l.limits, limits).error != JsonError::none) limits = Json::object();
    return Json{{"name", l.name}, {"version", l.version}, {"created_at", l.createdAt}, {"limits", std::move(limits)}};
}

Json overrideJson(const Override& o) {
    return Json{{"record_id", o.recordId},
                {"serial", o.serial},
                {"reason", o.reason},
                {"created_at", o.createdAt},
                {"supervisor", o.supervisor ? Json(*o.supervisor) : Json(nullptr)}};
}

// The passphrase of the body: nothing when it is the supervisor's, else the refusal (401
// when none was given, 403 when it is wrong or no supervisor is set, 429 with Retry-After
// while checks are busy or the client is locked out).
std::optional<Fault> supervisorFault(Context& ctx, const Json& body, const Supervisor& supervisor) {
    // An absent, non-string or empty passphrase is refused with 401 before the configuration is
    // looked at. A station without a supervisor therefore still answers 401 to a body with no
    // passphrase.
    const auto p = body.find("passphrase");
    if (p == body.end() || !p->is_string() || p->get_ref<const std::string&>().empty()) {
        return Fault{401, "the supervisor passphrase is required", "passphrase"};
    }
    if (!supervisor.configured()) {
        return Fault{403, "no supervisor passphrase is set on this station (KELPO_STATION_SUPERVISOR_HASH)",
                     "passphrase"};
    }
    // The peer's own address: a forwarded one is the client's to choose.
    const auto checked =
        supervisor.check(p->get_ref<const std::string&>(), hostOf(ctx.request().remoteAddr), ctx.clock());
    using Outcome = Supervisor::Check::Outcome;
    // Only accepted lets the change through. A refused passphrase is logged without the passphrase
    // itself.
    switch (checked.outcome) {
        case Outcome::accepted:
            return std::nullopt;
        case Outcome::refused:
            sys::logf("limit sets: a supervisor passphrase was refused");
            return Fault{403, "the supervisor passphrase is not right", "passphrase"};
        case Outcome::busy:
        case Outcome::lockedOut:
            break;
    }
    // Both busy and lockedOut reach this point, and both carry Retry-After in seconds. Only the
    // lock-out names the wait in its message: a retryAfter of 30 gives "try again in 30 s".
    ctx.setHeader("Retry-After", std::to_string(checked.retryAfter));
    return Fault{429,
                 checked.outcome == Outcome::busy ? "too many passphrase checks at once; try again in a moment"
                                                  : "too many wrong passphrases from this address; try again in " +
                                                        std::to_string(checked.retryAfter) + " s",
                 "passphrase"};
}

// The query of the request, or a refusal sent.
std::optional<web::FormValues> readQuery(Context& ctx) {
    auto q = web::parseQuery(ctx.request().rawQuery);
    if (!q) {
        // The 400 is sent here, so callers only check for nothing and return.
        sendFault(ctx, Fault{400, "the query cannot be read: " + q.error().message, "query"});
        return std::nullopt;
    }
    return std::move(q.value());
}

// The station clock's present time, as the created_at text.
std::string nowText(const Context& ctx) { return formatMillis(ctx.clock().nowMicros()); }

// A supervisor's login typed into the override dialog of another user's page (the body's
// "supervisor": {"name", "pin"}): nothing when the request's session is open with its CSRF
// token and that user's PIN is right and their role may override; actor is then the
// supervisor and requester the session's user. The PIN passes the logins' gate and lock-outs.
std::optional<Fault> supervisorLoginFault(const Services& s, Context& ctx, const Json& body, std::string& actor,
                                          std::string& requester) {
    // The session is checked before the dialog's fields. A request without a session or without
    // its CSRF token is refused with 401 or 403, whatever its body holds.
    auto current = s.logins->current(cookieValue(ctx.request().header("Cookie"), kSessionCookie));
    if (!current) {
        sys::logf("storage: %s", current.error().message.c_str());
        return Fault{500, "the users cannot be read", ""};
    }
    if (!current.value()) return Fault{401, "no session: log in", ""};
    if (!sameSecret(ctx.request().header("X-CSRF-Token"), current.value()->csrf)) {
        return Fault{403, "the X-CSRF-Token header is missing or not this session's", "X-CSRF-Token"};
    }
    // requester is set before the supervisor's login is checked; it is meant to be read only when
    // no fault comes back.
    requester = current.value()->user;
    // postFinalizeOverride calls this only when the body contains "supervisor", so the key is
    // there.
    const Json& given = body.at("supervisor");
    const auto name = given.is_object() ? given.find("name") : given.end();
    if (!given.is_object() || name == given.end() || !name->is_string() ||
        !validUserName(name->get_ref<const std::string&>())) {
        return Fault{422, std::string(kUserNameRule), "supervisor.name"};
    }
    const auto pin = given.find("pin");
    // The PIN must be a non-empty string of at most kMaxSecret bytes. A longer one is refused
    // here, before it reaches confirm.
    if (pin == given.end() || !pin->is_string() || pin->get_ref<const std::string&>().empty() ||
        pin->get_ref<const std::string&>().size() > kMaxSecret) {
        return Fault{422, "the supervisor's PIN is required", "supervisor.pin"};
    }
    const std::string& who = name->get_ref<const std::string&>();
    // The peer's own address goes to confirm, as in supervisorFault, so lock-outs follow the
    // connection and not a forwarded header.
    const auto out = s.logins->confirm(who, pin->get_ref<const std::string&>(), hostOf(ctx.request().remoteAddr));
    using Kind = Logins::Outcome::Kind;
    switch (out.kind) {
        case Kind::accepted:
            // A right PIN still fails when the role lacks overrideFinalize. actor then stays
            // unset, and the answer names the supervisor's name field.
            if (!allows(out.role, Action::overrideFinalize)) {
                return Fault{403, roleWithArticle(out.role) + " may not override-finalize", "supervisor.name"};
            }
            actor = out.user;
            return std::nullopt;
        case Kind::refused:
            sys::logf("finalize override: the login of %s was refused", who.c_str());
            // A wrong PIN goes into the audit log with the typed name as both actor and subject,
            // marked as made for a finalize override.
            noteAudit(s, auditEntry(ctx, who, "login-failed", who, Json{{"for", "finalize-override"}}));
            return Fault{403, "the supervisor's name or PIN is not right", "supervisor.pin"};
        case Kind::failed:
            sys::logf("storage: %s", out.error.message.c_str());
            return Fault{500, "the users cannot be read", ""};
        case Kind::busy:
        case Kind::lockedOut:
            break;
    }
    ctx.setHeader("Retry-After", std::to_string(out.retryAfter));
    return Fault{429,
                 out.kind == Kind::busy ? "too many logins at once; try again in a moment"
                                        : "too many wrong PINs for this name or from this address; try again in " +
                                              std::to_string(out.retryAfter) + " s",
                 "supervisor.pin"};
}

}  // namespace

std::optional<Fault> guardFault(const Services& s, web::Context& ctx, const Json& body, Action action,
                                std::string& actor) {
    // The "passphrase" key decides the path. With it, any session is ignored and the passphrase
    // alone decides. Without it and without a session, control falls to supervisorFault, which
    // answers 401 for the missing passphrase. With a session, a wrong CSRF token or role is
    // refused outright and never falls back to the passphrase.
    if (body.find("passphrase") == body.end()) {
        auto current = s.logins->current(cookieValue(ctx.request().header("Cookie"), kSessionCookie));
        // A storage failure while reading the session is a 500, not a fall-back to the passphrase.
        if (!current) {
            sys::logf("storage: %s", current.error().message.c_str());
            return Fault{500, "the users cannot be read", ""};
        }
        if (current.value()) {
            const Sessions::Session& who = *current.value();
            if (!sameSecret(ctx.request().header("X-CSRF-Token"), who.csrf)) {
                return Fault{403, "the X-CSRF-Token header is missing or not this session's", "X-CSRF-Token"};
            }
            if (!allows(who.role, action)) {
                return Fault{403, roleWithArticle(who.role) + " may not " + std::string(actionName(action)), ""};
            }
            actor = who.user;
            return std::nullopt;
        }
    }
    // actor is set before the passphrase is checked; on a refusal the caller sends the fault and
    // does not use it.
    actor = "supervisor passphrase";
    return supervisorFault(ctx, body, s.supervisor);
}

void listLimitSets(const Services& s, Context& ctx, const PathParams& /*params*/) {
    const auto q = readQuery(ctx);
    if (!q) return;
    const std::string* name = q->first("name");
    // name is optional here. A name that is present but invalid is a 400, since it came from the
    // query.
    if (name != nullptr && !validSetName(*name)) {
        sendFault(ctx, Fault{400, std::string(kSetNameRule), "name"});
        return;
    }
    // With a name, every stored version of that set is listed; without one, the newest version of
    // each set.
    auto sets = name != nullptr ? s.store.limits().versions(*name) : s.store.limits().newest();
    if (!sets) return sendStorageError(ctx, sets.error(), kLimitSets);
    Json list = Json::array();
    for (const LimitSet& l : sets.value()) list.push_back(setJson(l));
    sendJson(ctx, 200, Json{{"limit_sets", std::move(list)}});
}

void getLimitSet(const Services& s, Context& ctx, const PathParams& /*params*/) {
    const auto q = readQuery(ctx);
    if (!q) return;
    const std::string* name = q->first("name");
    if (name == nullptr || !validSetName(*name)) {
        sendFault(ctx, Fault{400, std::string(kSetNameRule), "name"});
        return;
    }
    std::optional<std::int64_t> version;
    if (const std::string* v = q->first("version")) {
        // Versions run from 1 to INT32_MAX, and wholeNumber refuses "0", "-1" and "1.0". Without a
        // version, the newest one is looked up.
        version = wholeNumber(*v, 1, INT32_MAX);
        if (!version) {
            sendFault(ctx, Fault{400, "version must be a whole number from 1", "version"});
            return;
        }
    }
    auto found = s.store.limits().find(*name, version);
    if (!found) return sendStorageError(ctx, found.error(), kLimitSets);
    if (!found.value()) {
        // The 404 names version when one was asked for.
        sendFault(ctx, Fault{404, "no such limit set", version ? "version" : "name"});
        return;
    }
    sendJson(ctx, 200, setJson(*found.value()));
}

void postLimitSet(const Services& s, Context& ctx, const PathParams& /*params*/) {
    auto body = readJsonBodyOrAnswer(ctx, kMaxBodyBytes);
    if (!body) return;
    std::string actor;
    // The guard runs before any field is checked, so a caller without the right gets 401, 403 or
    // 429 and never a field error.
    if (auto fault = guardFault(s, ctx, *body, Action::editLimits, actor)) return sendFault(ctx, *fault);
    const auto name = body->find("name");
    if (name == body->end() || !name->is_string() || !validSetName(name->get_ref<const std::string&>())) {
        sendFault(ctx, Fault{422, std::string(kSetNameRule), "name"});
        return;
    }
    const auto limits = body->find("limits");
    if (limits == body->end()) {
        sendFault(ctx, Fault{422, "limits is required", "limits"});
        return;
    }
    // checkLimitsValue both validates the value and gives the json that is stored; its fault is
    // sent as it is.
    const CheckedLimits checked = checkLimitsValue(*limits);
    if (checked.fault) return sendFault(ctx, *checked.fault);
    const std::string& n = name->get_ref<const std::string&>();
    const std::string createdAt = nowText(ctx);
    // The audit entry goes to the store together with the new version. Its subject is the set's
    // name and its detail is empty.
    auto version = s.store.limits().add(n, checked.json, createdAt,
                                        auditEntry(ctx, actor, "limit-set-version", n, Json::object()));
    if (!version) return sendStorageError(ctx, version.error(), kLimitSets);
    sys::logf("limit set %s version %lld stored", n.c_str(), static_cast<long long>(version.value()));
    // Location points to getLimitSet for exactly the version just stored: name "x" and version 3
    // give /api/limit-set?name=x&version=3.
    ctx.setHeader("Location", "/api/limit-set?name=" + n + "&version=" + std::to_string(version.value()));
    // The answer is built from what was given to the store, not read back from it.
    sendJson(ctx, 201, setJson({n, version.value(), checked.json, createdAt}));
}

void postFinalizeOverride(const Services& s, Context& ctx, const PathParams& /*params*/) {
    auto body = readJsonBodyOrAnswer(ctx, kMaxBodyBytes);
    if (!body) return;
    std::string actor;
    std::string requester;
    // A "supervisor" key selects the dialog's login, whatever passphrase or session also comes
    // with the request.
    const bool byLogin = body->is_object() && body->contains("supervisor");
    if (auto fault = byLogin ? supervisorLoginFault(s, ctx, *body, actor, requester)
                             : guardFault(s, ctx, *body, Action::overrideFinalize, actor)) {
        return sendFault(ctx, *fault);
    }
    // The shared passphrase names no one; a login (the session's or the dialog's) names its user.
    const bool byPassphrase = !byLogin && body->contains("passphrase");
    // With a session or the dialog's login, the actor's user name is stored as the supervisor.
    const std::optional<std::string> supervisor = byPassphrase ? std::nullopt : std::optional<std::string>(actor);
    const auto id = body->find("record_id");
    // record_id must be a string of 1 to 64 bytes before its characters are checked. Whether such
    // a record exists is known only once the store tries.
    if (id == body->end() || !id->is_string() || id->get_ref<const std::string&>().empty() ||
        id->get_ref<const std::string&>().size() > 64) {
        sendFault(ctx, Fault{422, "record_id must be the id of a stored record", "record_id"});
        return;
    }
    if (auto fault = controlFault(id->get_ref<const std::string&>(), "record_id", TextKind::name)) {
        return sendFault(ctx, *fault);
    }
    const auto reason = body->find("reason");
    std::string why;
    // A missing reason goes to checkReason as a null pointer, so checkReason decides whether one
    // is required. On success, why holds the reason to store.
    if (auto fault = checkReason(reason == body->end() ? nullptr : &*reason, why)) return sendFault(ctx, *fault);
    const std::string& recordId = id->get_ref<const std::string&>();
    Json detail{{"reason", why}};
    // requested_by appears only for the dialog's login, where the session's user and the
    // supervisor who acted can differ.
    if (!requester.empty()) detail["requested_by"] = requester;
    auto stored = s.store.limits().addOverride(recordId, why, nowText(ctx), supervisor,
                                               auditEntry(ctx, actor, "finalize-override", recordId, detail));
    if (!stored) return sendStorageError(ctx, stored.error(), kLimitSets);
    // The store gives an empty result when no record has that id, and that is answered 404.
    if (!stored.value()) {
        sendFault(ctx, Fault{404, "no record with that id is stored", "record_id"});
        return;
    }
    sendJson(ctx, 201, overrideJson(*stored.value()));
}

void listFinalizeOverrides(const Services& s, Context& ctx, const PathParams& /*params*/) {
    // The right is checked before the query is parsed.
    if (!permitted(s, ctx, Action::readRecords, Use::read)) return;
    const auto q = readQuery(ctx);
    if (!q) return;
    const std::string* id = q->first("record_id");
    if (id == nullptr || id->empty() || id->size() > 64) {
        sendFault(ctx, Fault{400, "record_id is required", "record_id"});
        return;
    }
    // 400 is passed explicitly so that a bad record_id in the query is answered like the other
    // query errors.
    if (auto fault = controlFault(*id, "record_id", TextKind::name, 400)) return sendFault(ctx, *fault);
    auto list = s.store.limits().overrides(*id);
    if (!list) return sendStorageError(ctx, list.error(), kLimitSets);
    Json out = Json::array();
    for (const Override& o : list.value()) out.push_back(overrideJson(o));
    sendJson(ctx, 200, Json{{"overrides", std::move(out)}});
}

}  // namespace kelpo::station
