#pragma once

// The socket-free rules of the request path: what the connection checks in a request head
// it has parsed, and how addresses are written in the request log. Kept apart from the
// connection so they are tested without a socket.

#include <sys/socket.h>

#include <string>
#include <string_view>

#include "platform/web/context.hpp"

namespace kelpo::web {

// Splits req.target into path and query; the path is percent-decoded. False for a target
// that is not one of the origin, absolute or asterisk forms (the last for OPTIONS only).
bool parseTarget(Request& req);

// Exactly one Host field (none is allowed in HTTP/1.0), and a body length known for
// certain: a request with both Transfer-Encoding and Content-Length, or whose transfer
// codings are not "chunked" once and last, would have the rest of its body read as the
// next request. Such requests are refused and the connection closed.
bool headerRulesKept(const Request& req);

// Whether the request line at the start of `head` ends in a version of the form
// "HTTP/" digit "." digit: only then is a version the parser refused one it does not
// support rather than a malformed line.
bool wellFormedVersion(std::string_view head);

// "192.0.2.1:80", "[2001:db8::1]:80"; an IPv4-mapped IPv6 address is written as IPv4.
std::string addressText(const sockaddr_storage& ss);

}  // namespace kelpo::web
