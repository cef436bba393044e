#include "handlers/ping.hpp"

namespace kelpo::handlers {

web::Handler pingHandler() {
    return {[](web::Context& c) { c.json(200, {{"status", "OK"}}); }, "kelpo::handlers::pingHandler"};
}

void UsePing(web::Engine& engine) { engine.GET("/_ping", pingHandler()); }

}  // namespace kelpo::handlers
