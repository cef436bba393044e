#include "api/handler/power_handler.hpp"

#include "api/handler/utils.hpp"

namespace kelpo::handler {

void Reboot(web::Context& /*c*/) { runScript("reboot"); }

}  // namespace kelpo::handler
