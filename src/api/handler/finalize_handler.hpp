#pragma once

#include "platform/web/context.hpp"

namespace kelpo::handler {

// GET /finalize/: ends the test run by ending the service at once with status 0; the
// station gets no answer, its connection closes with the process.
void EndTest(web::Context& c);

}  // namespace kelpo::handler
