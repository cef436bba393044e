#include "handlers/ping.hpp"

namespace kelpo::liveness {

web::Handler pingHandler() {
    return {[](web::Context& c) {
                // Built once: the answer never changes and liveness checks come often.
                static const web::Answer kOk{{"status", "OK"}};
                c.json(200, kOk);
            },
            "kelpo::handlers::pingHandler"};
}

void UsePing(web::Engine& engine) { engine.GET("/_ping", pingHandler()); }

}  // namespace kelpo::liveness
