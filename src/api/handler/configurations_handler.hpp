#pragma once

#include "platform/web/context.hpp"

namespace kelpo::handler {

// POST /configurations/bleset: replaces the dummy endpoint address.
void BleSetDummyEp(web::Context& c);

}  // namespace kelpo::handler
