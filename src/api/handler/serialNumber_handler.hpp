#pragma once

#include <string_view>

#include "platform/web/context.hpp"

namespace kelpo::handler {

// The identity tool, and the script that programs a new number (in the working directory).
inline constexpr const char* kIdentityTool = "/usr/bin/pexo_id";
inline constexpr const char* kSNProgScript = "./kelpo_sn_prog.sh";

// The identity tool's output that mock mode answers from.
inline constexpr std::string_view kSerial = "KTV6-100116001";

// GET /sn: the digits of the device serial number.
void GetSerialNumber(web::Context& c);

// POST /sn: programs the serial number bound from "sn" and answers the digits the
// programming script reports.
void SetSerialNumber(web::Context& c);

}  // namespace kelpo::handler
