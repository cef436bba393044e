// The HTTP request path, bytes in and answer out: the input is written to one end of a
// socket pair as a client would send it (pipelined requests included), the other end is
// served by the same connection code as a TCP connection, through the engine with the
// common steps and binding routes. Routes that reach device tools or end the process are
// left out; their binding and answer code is the same as here.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "api/handler/configurations_handler.hpp"
#include "api/handler/records.hpp"
#include "fuzz_util.hpp"
#include "handlers/ping.hpp"
#include "platform/web/engine.hpp"
#include "platform/web/server.hpp"
#include "platform/web/steps.hpp"
#include "support/socket_pair.hpp"

namespace {

// Larger inputs add nothing but time: the limits of the layer are tested end to end.
constexpr std::size_t kMaxInput = 1 << 20;

const kelpo::web::Engine& engine() {
    static const auto e = [] {
        using namespace kelpo;
        auto en = web::Engine::withDefaultSteps();
        en->use(web::cors());
        liveness::UsePing(*en);
        auto sn = en->group("/sn");
        sn.POST("", {[](web::Context& c) {
                         handler::SNDto dto;
                         if (!c.bind(dto)) {
                             c.json(400, {{"data", "bad input"}});
                             return;
                         }
                         c.json(200, {{"sn", dto.SN}, {"status", "OK"}});
                     },
                     "fuzz::sn"});
        en->group("/configurations").POST("/bleset", {handler::BleSetDummyEp, "kelpo::handler::BleSetDummyEp"});
        en->group("/reboot").GET("/", {[](web::Context& c) { c.json(200, {{"status", "OK"}}); }, "fuzz::reboot"});
        en->GET("/panic", {[](web::Context&) { throw std::runtime_error("fuzz panic"); }, "fuzz::panic"});
        return en;
    }();
    return *e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxInput) return 0;
    const std::optional<std::string> served =
        kelpo::test::serveOverSocketPair(engine(), {reinterpret_cast<const char*>(data), size});
    if (!served) kelpo::fuzz::fail("socketpair");
    const std::string& answer = *served;

    // Whatever comes back is HTTP: every answer starts with a status line of the request's
    // version.
    kelpo::fuzz::check(answer.empty() || answer.rfind("HTTP/1.1 ", 0) == 0 || answer.rfind("HTTP/1.0 ", 0) == 0,
                       "http: answer without a status line");
    return 0;
}
