#pragma once

#include <string_view>

#include "platform/web/context.hpp"

namespace kelpo::handler {

// Where the installed firmware describes itself.
inline constexpr const char* kFWFile = "/etc/kestro_version";

// The firmware description that mock mode answers from.
inline constexpr std::string_view kMockFWText =
    "pexo-node version: 00.10.00.0897\n"
    "\t commit: 5d1c0e9a7b3f4862c1e0d9a8b7f6e5d4c3b2a190\n"
    "\t built by: kelpo-ci-agent-04 at 2018-12-11 16:42:07 UTC\n"
    "\t env:\n"
    "\t hw: pexo-node-rev-c";

// GET /fw: the version of the installed firmware.
void GetFW(web::Context& c);

// POST /fw: firmware is never updated through this service.
void UpdateFW(web::Context& c);

}  // namespace kelpo::handler
