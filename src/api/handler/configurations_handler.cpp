#include "api/handler/configurations_handler.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "api/handler/records.hpp"
#include "platform/sys/log.hpp"
#include "platform/sys/process.hpp"
#include "service/conf/conf.hpp"

namespace kelpo::handler {
namespace {

// Runs the toggle script with its output thrown away; a failure leaves the device in an
// unknown mode, so the service ends with status 1 for its supervisor to notice.
void toggle(const char* argument, const char* failureLine) {
    sys::ProcessOptions options;
    options.stdoutTo = sys::Output::Null;
    options.stderrTo = sys::Output::Null;
    if (!sys::runProcess(kToggleScript, {argument}, options).ok()) {
        sys::log(failureLine);
        sys::exitNow(1);
    }
}

}  // namespace

bool exists(const std::string& name) {
    struct stat st {};
    if (::stat(name.c_str(), &st) == 0) {
        return true;
    }
    return errno != ENOENT;
}

void GetConnectivity(web::Context& c) {
    const char* mode = exists(kHotspotMarker) ? "hotSpot" : "WIFI";
    c.json(200, {{"connectivityMode", mode}, {"status", "OK"}});
}

void ToggleWifi(web::Context& c) {
    toggle("off", "failed to toggle wifi");
    c.json(200, {{"connectivityMode", "wifi"}, {"status", "OK"}});
}

void ToggleHotspot(web::Context& c) {
    toggle("on", "failed to toggle hotspot");
    c.json(200, {{"connectivityMode", "hotSpot"}, {"status", "OK"}});
}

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
