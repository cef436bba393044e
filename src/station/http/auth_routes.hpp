#pragma once

#include "platform/web/context.hpp"
#include "station/http/router.hpp"

// Logins and sessions over HTTP.
namespace kelpo::station {

// POST /api/login {"name", "pin"}: the user and role, the session cookie and the CSRF token.
void login(const Services& s, web::Context& ctx, const PathParams& params);
// POST /api/logout: ends the request's session and clears its cookie.
void logout(const Services& s, web::Context& ctx, const PathParams& params);
// GET /api/session: the request's user, role and CSRF token (a reloaded page picks them up).
void session(const Services& s, web::Context& ctx, const PathParams& params);

}  // namespace kelpo::station
