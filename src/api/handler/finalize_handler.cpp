#include "api/handler/finalize_handler.hpp"

#include "platform/sys/log.hpp"

namespace kelpo::handler {

void EndTest(web::Context& c) {
    sys::log("finalizing testing process");
    c.abort();
    // Other connection threads are still running: leave without static destructors.
    sys::exitNow(0);
}

}  // namespace kelpo::handler
