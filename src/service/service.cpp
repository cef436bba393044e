/*
 * Service::Start only hands control to api::Start and keeps no state.
 */
#include "service/service.hpp"

#include "api/api.hpp"

namespace kelpo::service {

void Service::Start() { api::Start(); }

}  // namespace kelpo::service
