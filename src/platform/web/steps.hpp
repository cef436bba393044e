#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/web/context.hpp"

namespace kelpo::web {

// The three common steps that begin every chain.
Handler logger();    // one request log line on standard output per request
Handler recovery();  // a failing handler becomes 500; a broken connection is reported
Handler cors();      // the fixed cross-origin policy and preflight answers

// A duration as "1.5s", "1m2.5s", "12.345µs", "0s".
std::string formatLatency(std::chrono::nanoseconds d);

// How many columns text takes on a terminal: one per character (not per byte), two for wide
// East Asian characters and emoji, none for combining marks; a byte that begins no valid
// UTF-8 sequence counts as one. The request log pads its pieces by this count.
std::size_t displayColumns(std::string_view text);

// The parts of one request log line.
struct LogLineView {
    std::string_view time;
    int status = 0;
    std::chrono::nanoseconds latency{0};
    std::string_view clientIP;
    std::string_view method;
    std::string_view path;
    bool hasQuery = false;
    std::string_view rawQuery;
    std::string_view errors;
};
// Appends the request log line to out; colours only when colour is true.
void appendLogLine(std::string& out, const LogLineView& parts, bool colour);

// The preflight header values and the header values of other cross-origin answers.
struct CorsHeaders {
    std::string allowMethods;
    std::string allowHeaders;
    std::string exposeHeaders;
    std::string maxAge;
};
const CorsHeaders& corsHeaders();

}  // namespace kelpo::web
