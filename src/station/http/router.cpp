/*
 * Matches request paths against the route table's patterns, builds the Allow list for a 405, and
 * wires the table into the engine. installRoutes registers each pattern without a {name} directly
 * with the engine. Everything else, including paths the engine does not know and methods a known
 * path lacks, reaches one no-route handler. That handler scans the table in order with
 * matchPattern and otherwise hands off to unrouted.
 */
#include "station/http/router.hpp"

#include <algorithm>

namespace kelpo::station {

bool matchPattern(std::string_view pattern, std::string_view path, PathParams* params) {
    if (params != nullptr) params->clear();
    for (;;) {
        const auto open = pattern.find('{');
        // Trace: for pattern "/api/records/{id}" and path "/api/records/abc", the literal prefixes
        // agree, "abc" up to the next slash becomes the value, and the empty rests compare equal.
        // The path "/api/records/" has an empty segment and fails, and "/api/records/abc/x" leaves
        // "/x" against "" and fails.
        if (open == std::string_view::npos) return pattern == path;
        if (path.substr(0, open) != pattern.substr(0, open)) return false;
        pattern.remove_prefix(open);
        path.remove_prefix(open);
        const auto close = pattern.find('}');
        // A { with no closing } never matches.
        if (close == std::string_view::npos) return false;
        const auto end = std::min(path.find('/'), path.size());
        if (end == 0) return false;
        if (params != nullptr) params->emplace_back(path.substr(0, end));
        pattern.remove_prefix(close + 1);
        path.remove_prefix(end);
    }
}

std::string allowValue(const std::vector<std::string_view>& methods) {
    const auto has = [&](std::string_view m) { return std::find(methods.begin(), methods.end(), m) != methods.end(); };
    std::string allow;
    for (const std::string_view m : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"}) {
        // The fixed list decides the order, so {"POST","GET"} gives "GET, HEAD, POST". A duplicate
        // appears once, and methods outside the list are dropped.
        if (has(m) || (m == "HEAD" && has("GET"))) {
            if (!allow.empty()) allow += ", ";
            allow += m;
        }
    }
    return allow;
}

void installRoutes(web::Engine& engine, const std::shared_ptr<const Services>& services,
                   const std::vector<Route>& table, Unrouted unrouted) {
    for (const Route& r : table) {
        if (r.pattern.find('{') != std::string_view::npos) continue;
        const Route::Fn fn = r.handler;
        const web::Handler h{[services, fn](web::Context& c) { fn(*services, c, {}); }, std::string(r.name)};
        engine.handle(r.method, r.pattern, h);
        if (r.method == "GET") engine.handle("HEAD", r.pattern, h);
    }
    engine.noRoute({[services, &table, unrouted](web::Context& c) {
                        const web::Request& req = c.request();
                        // HEAD is matched as GET, as it is for the exact routes.
                        const std::string_view method = req.method == "HEAD" ? "GET" : std::string_view(req.method);
                        std::vector<std::string_view> methods;
                        PathParams params;
                        for (const Route& r : table) {
                            // matchPattern clears params on each call, so only the matching
                            // route's values remain. The first fitting route in table order runs.
                            if (!matchPattern(r.pattern, req.path, &params)) continue;
                            if (r.method == method) {
                                r.handler(*services, c, params);
                                return;
                            }
                            // Exact routes are scanned too, so a POST to "/api/health" collects
                            // GET and leads to Allow "GET, HEAD".
                            methods.push_back(r.method);
                        }
                        unrouted(*services, c, allowValue(methods));
                    },
                    "kelpo::station::route"});
}

}  // namespace kelpo::station
