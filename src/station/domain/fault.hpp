#pragma once

#include <string>

namespace kelpo::station {

// Why a request is refused: the status, the message and the field at fault ("serial",
// "steps[2].verdict", "limits.wifi.low"; empty for the request as a whole). Every refusal of
// the station's API goes out as {"error": message, "field": field}.
struct Fault {
    int status = 422;
    std::string message;
    std::string field;
};

}  // namespace kelpo::station
