#include "api/handler/power_handler.hpp"

#include "api/handler/utils.hpp"
#include "platform/sys/log.hpp"
#include "service/conf/conf.hpp"

namespace kelpo::handler {

void Reboot(web::Context& /*c*/) {
    // Mock mode runs on a development machine, whose own reboot must never be reached: the
    // station gets the board's answer and nothing runs.
    if (conf::LocalyRunning()) {
        sys::log("mock mode: reboot skipped");
        return;
    }
    runScript("reboot");
}

}  // namespace kelpo::handler
