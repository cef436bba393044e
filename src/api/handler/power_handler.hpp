#pragma once

#include "platform/web/context.hpp"

namespace kelpo::handler {

// GET /reboot/: runs the reboot command. Writes no answer, so a station that still gets
// one sees 200 with an empty body, also when the command failed. In mock mode nothing runs:
// the skip is logged and the answer is the same.
void Reboot(web::Context& c);

}  // namespace kelpo::handler
