#pragma once

#include "platform/web/engine.hpp"

namespace kelpo::liveness {

// The liveness answer: 200 {"status":"OK"}.
web::Handler pingHandler();
// Registers GET /_ping.
void UsePing(web::Engine& engine);

}  // namespace kelpo::liveness
