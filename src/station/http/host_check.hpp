#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/web/context.hpp"

// Against DNS rebinding: a page of another site whose name is made to point at this machine
// reaches the station with its own name in Host. Only the station's own names are answered.
namespace kelpo::station {

struct HostRule {
    std::string bind = "127.0.0.1";  // the address listened on (KELPO_STATION_BIND)
    std::vector<std::string> names;  // further names, lower case (KELPO_STATION_HOSTS)
};

// Whether a Host value (port, if any, aside; letter case and one trailing dot ignored) names
// the station: the bound address, "localhost", a listed name, or, when it listens on every
// interface, any IP address (an address is no name another site could rebind). A request
// without Host comes from no browser and is taken.
bool hostAllowed(const HostRule& rule, std::string_view host);

// The common step answering 421 to a request whose Host is not the station's.
web::Handler hostCheck(HostRule rule);

}  // namespace kelpo::station
