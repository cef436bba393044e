/*
 * Answers GET /fw with the version that parseResult extracts, using kScriptFW, from the firmware
 * description. In real mode the text comes from kFWFile and in mock mode from kMockFWText. A
 * missing or unreadable file answers 500. POST /fw always answers 400 and changes nothing.
 */
#include "api/handler/firmware_handler.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "api/handler/utils.hpp"
#include "platform/sys/log.hpp"
#include "platform/sys/unique_fd.hpp"
#include "service/conf/conf.hpp"

namespace kelpo::handler {
namespace {

// The whole content of a file, or nothing when it cannot be opened or read.
std::optional<std::string> readWhole(const char* path) {
    // O_CLOEXEC keeps the descriptor out of processes this service starts. UniqueFd closes it on
    // every return.
    const sys::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return std::nullopt;
    }
    std::string content;
    // A failed read drops whatever part was read.
    if (!sys::readAll(fd.get(), content)) {
        return std::nullopt;
    }
    return content;
}

}  // namespace

void GetFW(web::Context& c) {
    std::string content;
    if (conf::LocalyRunning()) {
        content = kMockFWText;
    } else {
        auto read = readWhole(kFWFile);
        if (!read) {
            sys::log("cannot read the FW file");
            c.json(500, {{"error", "cannot get the FW version"}});
            return;
        }
        content = std::move(*read);
        // The whole file text is logged, not just the extracted version.
        sys::log("FW version sent: " + content);
    }
    // Mock and real text both go through the same extraction.
    c.json(200, {{"fwVersion", parseResult(content, kScriptFW)}, {"status", "OK"}});
}

void UpdateFW(web::Context& c) { c.json(400, {{"version", "FW script should be excuted on client side"}}); }

}  // namespace kelpo::handler
