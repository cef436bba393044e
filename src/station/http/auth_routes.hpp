#pragma once

#include <string>

#include "platform/web/context.hpp"
#include "station/access.hpp"
#include "station/http/router.hpp"

// Logins and sessions over HTTP.
namespace kelpo::station {

// POST /api/login {"name", "pin"}: the user and role, the session cookie and the CSRF token.
void login(const Services& s, web::Context& ctx, const PathParams& params);
// POST /api/logout: ends the request's session and clears its cookie.
void logout(const Services& s, web::Context& ctx, const PathParams& params);
// GET /api/session: the request's user, role and CSRF token (a reloaded page picks them up).
void session(const Services& s, web::Context& ctx, const PathParams& params);

// What a request does with the station's data: a write also sends its session's CSRF token.
enum class Use {
    read,
    write,
};

// Whether the request's session may take the action; when not, the refusal is sent (401
// without a session, 403 for a role without the right or a write without the session's
// X-CSRF-Token). user (when given) gets the logged-in user's name. A read from this machine
// passes without a session when the station's reads are open; user is then left empty.
[[nodiscard]] bool permitted(const Services& s, web::Context& ctx, Action action, Use use, std::string* user = nullptr);

}  // namespace kelpo::station
