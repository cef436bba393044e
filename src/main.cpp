#include <malloc.h>

#include <csignal>

#include "platform/hw/host.hpp"
#include "platform/sys/log.hpp"
#include "service/service.hpp"

int main() {
    // Writes to a connection the peer has reset must fail with EPIPE, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // One malloc arena per connection thread would keep memory long after a burst of load.
    mallopt(M_ARENA_MAX, 2);

    if (const auto st = kelpo::hw::HostInit(); !st.ok()) {
        kelpo::sys::log(st.error().message);
        kelpo::sys::exitNow(1);
    }
    kelpo::service::Service{}.Start();
    // Serving failed: end with a failure status so a supervisor restarts the service.
    kelpo::sys::exitNow(1);
}
