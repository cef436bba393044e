/*
 * Handles login, logout and session lookup, and provides permitted, the check other handlers call
 * before they act. The session token travels in an HttpOnly, SameSite=Strict cookie. The CSRF
 * token comes back in the JSON body, so a page can send it in X-CSRF-Token on writes. Successful
 * logins, refused logins and logouts are written to the audit trail.
 */
#include "station/http/auth_routes.hpp"

#include "platform/sys/log.hpp"
#include "station/http/answer.hpp"
#include "station/http/audit_routes.hpp"
#include "station/http/json_body.hpp"
#include "station/http/routes.hpp"
#include "station/passphrase_gate.hpp"
#include "station/settings.hpp"
#include "station/supervisor.hpp"
#include "station/users.hpp"

namespace kelpo::station {
namespace {

using web::Context;

// The largest login request body accepted, in bytes.
constexpr std::size_t kMaxLoginBytes = 4096;

std::string cookie(const Context& ctx, std::string_view value, bool clear) {
    // Secure is added only when the request itself arrived over a secure connection; clearing
    // sends an empty value with Max-Age=0.
    std::string c = std::string(kSessionCookie) + "=" + std::string(value) + "; Path=/; HttpOnly; SameSite=Strict";
    if (ctx.request().secure) c += "; Secure";
    if (clear) c += "; Max-Age=0";
    return c;
}

Json sessionJson(const Services& s, const Sessions::Session& session) {
    return Json{{"user", session.user},
                {"role", roleName(session.role)},
                {"csrf", session.csrf},
                {"idle_seconds", s.logins->idle()}};
}

// The pointer refers into body, so it is valid only while body lives; a missing or non-string
// member gives nullptr.
const std::string* textField(const Json& body, const char* name) {
    const auto f = body.find(name);
    if (f == body.end() || !f->is_string()) return nullptr;
    return &f->get_ref<const std::string&>();
}

}  // namespace

void login(const Services& s, Context& ctx, const PathParams& /*params*/) {
    auto body = readJsonBodyOrAnswer(ctx, kMaxLoginBytes);
    if (!body) return;
    const std::string* name = textField(*body, "name");
    // Malformed names and PINs are refused with 422 before s.logins is consulted.
    if (name == nullptr || !validUserName(*name)) return sendFault(ctx, Fault{422, std::string(kUserNameRule), "name"});
    const std::string* pin = textField(*body, "pin");
    if (pin == nullptr || pin->empty() || pin->size() > kMaxSecret) {
        return sendFault(ctx, Fault{422, "pin is required", "pin"});
    }
    const std::string address = hostOf(ctx.request().remoteAddr);
    auto out = s.logins->login(*name, *pin, address);
    using Kind = Logins::Outcome::Kind;
    // busy and lockedOut fall through the switch to the shared 429 answer below, which carries
    // Retry-After in seconds.
    switch (out.kind) {
        case Kind::accepted:
            sys::logf("login: %s (%s) from %s", name->c_str(), std::string(roleName(out.opened.session.role)).c_str(),
                      address.c_str());
            noteAudit(s, auditEntry(ctx, *name, "login", *name, Json{{"role", roleName(out.opened.session.role)}}));
            ctx.setHeader("Set-Cookie", cookie(ctx, out.opened.token, false));
            return sendJson(ctx, 200, sessionJson(s, out.opened.session));
        case Kind::refused:
            sys::logf("login: refused for %s from %s", name->c_str(), address.c_str());
            noteAudit(s, auditEntry(ctx, *name, "login-failed", *name, Json::object()));
            // The refusal names the pin field whether the name or the PIN was wrong.
            return sendFault(ctx, Fault{401, "the name or PIN is not right", "pin"});
        case Kind::failed:
            return sendStorageError(ctx, out.error, "the users");
        case Kind::busy:
        case Kind::lockedOut:
            break;
    }
    ctx.setHeader("Retry-After", std::to_string(out.retryAfter));
    sendFault(ctx, Fault{429,
                         out.kind == Kind::busy ? "too many logins at once; try again in a moment"
                                                : "too many wrong PINs for this name or from this address; try "
                                                  "again in " +
                                                      std::to_string(out.retryAfter) + " s",
                         "pin"});
}

void logout(const Services& s, Context& ctx, const PathParams& /*params*/) {
    const std::string_view token = cookieValue(ctx.request().header("Cookie"), kSessionCookie);
    // The user is looked up before logout so the audit entry can name them. A storage error or a
    // missing session skips the entry, and the cookie is still cleared.
    if (auto current = s.logins->current(token); current && current.value()) {
        noteAudit(s, auditEntry(ctx, current.value()->user, "logout", current.value()->user, Json::object()));
    }
    s.logins->logout(token);
    ctx.setHeader("Set-Cookie", cookie(ctx, "", true));
    sendJson(ctx, 200, Json{{"logged_out", true}});
}

bool permitted(const Services& s, Context& ctx, Action action, Use use, std::string* user) {
    // An open read from a loopback address skips the session check entirely, and user is left
    // untouched.
    if (use == Use::read && s.site.openReads && loopbackAddress(hostOf(ctx.request().remoteAddr))) return true;
    auto current = s.logins->current(cookieValue(ctx.request().header("Cookie"), kSessionCookie));
    if (!current) {
        sendStorageError(ctx, current.error(), "the users");
        return false;
    }
    if (!current.value()) {
        sendFault(ctx, Fault{401, "no session: log in", ""});
        return false;
    }
    const Sessions::Session& who = *current.value();
    // A page of another origin can send the cookie but cannot read the token.
    if (use == Use::write && !sameSecret(ctx.request().header("X-CSRF-Token"), who.csrf)) {
        sendFault(ctx, Fault{403, "the X-CSRF-Token header is missing or not this session's", "X-CSRF-Token"});
        return false;
    }
    // The role check comes last, so a write without the token is refused 403 for the token even
    // when the role would also fail.
    if (!allows(who.role, action)) {
        sendFault(ctx, Fault{403, roleWithArticle(who.role) + " may not " + std::string(actionName(action)), ""});
        return false;
    }
    if (user != nullptr) *user = who.user;
    return true;
}

// Answers the same body as a successful login but sets no cookie.
void session(const Services& s, Context& ctx, const PathParams& /*params*/) {
    auto current = s.logins->current(cookieValue(ctx.request().header("Cookie"), kSessionCookie));
    if (!current) return sendStorageError(ctx, current.error(), "the users");
    if (!current.value()) return sendFault(ctx, Fault{401, "no session: log in", ""});
    sendJson(ctx, 200, sessionJson(s, *current.value()));
}

}  // namespace kelpo::station
