#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/web/engine.hpp"

// The station's routes in one table: the engine's registrations, HEAD for every GET, 405
// with its Allow, the fallback and the check against the API description all read it.
namespace kelpo::station {

// What the handlers work with (routes.hpp); lives as long as the engine.
struct Services;

// The access a route needs.
enum class Role {
    anyone,      // open to every client that reaches the server
    session,     // a logged-in user's whose role has the right (401 without a session, 403 without the right)
    supervisor,  // changes that the supervisor passphrase guards
};

// The values of a pattern's {name} segments, in order.
using PathParams = std::vector<std::string>;

struct Route {
    using Fn = void (*)(const Services&, web::Context&, const PathParams&);
    std::string_view method;   // GET or POST; every GET answers HEAD too
    std::string_view pattern;  // "/api/records/{id}": a {name} is one non-empty segment
    Role role;
    std::string_view name;  // the handler, in the debug route lines
    Fn handler;
};

// Whether path fits pattern; fills params (when given) with its {name} segments.
bool matchPattern(std::string_view pattern, std::string_view path, PathParams* params);

// The Allow value for the methods given (GET brings HEAD), in a fixed order:
// "GET, HEAD, POST"; empty for none.
std::string allowValue(const std::vector<std::string_view>& methods);

// Runs for a request that no route of the table takes; allow lists the methods the table
// takes on its path (empty when none does).
using Unrouted = void (*)(const Services&, web::Context&, const std::string& allow);

// Installs the table on an engine. Patterns without a {name} become the engine's exact
// routes (with HEAD beside GET); the rest, and every request no route takes, go through the
// engine's no-route handler, which runs the patterned route fitting path and method, else
// unrouted. The table and the services live as long as the engine.
void installRoutes(web::Engine& engine, const std::shared_ptr<const Services>& services,
                   const std::vector<Route>& table, Unrouted unrouted);

}  // namespace kelpo::station
