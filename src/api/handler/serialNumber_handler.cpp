#include "api/handler/serialNumber_handler.hpp"

#include <string>

#include "api/handler/records.hpp"
#include "api/handler/utils.hpp"
#include "service/conf/conf.hpp"

namespace kelpo::handler {

void GetSerialNumber(web::Context& c) {
    const std::string output = conf::LocalyRunning() ? std::string(kSerial) : runScript(kIdentityTool);
    c.json(200, {{"sn", parseResult(output, kScriptGetSN)}, {"status", "OK"}});
}

void SetSerialNumber(web::Context& c) {
    SNDto dto;
    if (!c.bind(dto)) {
        c.json(400, {{"data", "bad input"}});
        return;
    }
    // The number goes to the script as one argument, exactly as received: no shell runs,
    // so nothing in it can change what is executed.
    const std::string output = conf::LocalyRunning() ? dto.SN : runScript(kSNProgScript, {dto.SN});
    c.json(200, {{"sn", parseResult(output, kScriptSetSN)}, {"status", "OK"}});
}

}  // namespace kelpo::handler
