#include "api/handler/configurations_handler.hpp"

#include "api/handler/records.hpp"
#include "service/conf/conf.hpp"

namespace kelpo::handler {

void BleSetDummyEp(web::Context& c) {
    DEP dep;
    if (!c.bind(dep)) {
        c.json(400, {{"data", "bad input"}});
        return;
    }
    conf::SetDummyEp(dep.ID);
    c.json(200, {{"newID", dep.ID}, {"status", "OK"}});
}

}  // namespace kelpo::handler
