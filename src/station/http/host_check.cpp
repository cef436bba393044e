/*
 * Checks each request's Host header. The value must be localhost, any IP literal when the station
 * listens on every interface, the bound address, or one of the configured names; otherwise the
 * answer is 421 and the request is aborted. hostName first normalises the header (port, brackets,
 * trailing dot, case), so every comparison is plain string or byte equality.
 */
#include "station/http/host_check.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "station/http/answer.hpp"

namespace kelpo::station {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

bool isIpv4(const std::string& s) {
    in_addr a{};
    return ::inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool isIpv6(const std::string& s) {
    in6_addr a{};
    return ::inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

bool allDigits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

// The name of a Host value, without port and brackets, in lower case; nothing when the value
// is malformed.
std::optional<std::string> hostName(std::string_view host) {
    // Bracketed IPv6 may carry a port of digits only. Unbracketed text is split at the first
    // colon, so a bare IPv6 literal such as ::1 is refused.
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view rest = host.substr(close + 1);
        if (!rest.empty() && (rest.front() != ':' || !allDigits(rest.substr(1)))) return std::nullopt;
        std::string name = lower(host.substr(1, close - 1));
        if (!isIpv6(name)) return std::nullopt;
        return name;
    }
    const auto colon = host.find(':');
    if (colon != std::string_view::npos) {
        if (!allDigits(host.substr(colon + 1))) return std::nullopt;
        host = host.substr(0, colon);
    }
    // A name with a trailing dot matches the same name without it: station.local. becomes
    // station.local.
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    if (host.empty()) return std::nullopt;
    return lower(host);
}

}  // namespace

bool hostAllowed(const HostRule& rule, std::string_view host) {
    // A request with no Host value passes.
    if (host.empty()) return true;
    const auto name = hostName(host);
    if (!name) return false;
    if (*name == "localhost") return true;
    const std::string bind = lower(rule.bind);
    const bool everyInterface = bind.empty() || bind == "0.0.0.0" || bind == "::";
    if (everyInterface && (isIpv4(*name) || isIpv6(*name))) return true;
    if (*name == bind) return true;
    // An IPv6 address written another way ("::0001") is still the bound one.
    if (isIpv6(*name) && isIpv6(bind)) {
        in6_addr a{}, b{};
        ::inet_pton(AF_INET6, name->c_str(), &a);
        ::inet_pton(AF_INET6, bind.c_str(), &b);
        if (std::equal(std::begin(a.s6_addr), std::end(a.s6_addr), std::begin(b.s6_addr))) return true;
    }
    return std::find(rule.names.begin(), rule.names.end(), *name) != rule.names.end();
}

web::Handler hostCheck(HostRule rule) {
    return {[rule = std::move(rule)](web::Context& ctx) {
                // A request that passes goes on to the next handler; a refused one is answered and
                // the chain is stopped with abort.
                if (hostAllowed(rule, ctx.header("Host"))) {
                    ctx.next();
                    return;
                }
                sendFault(ctx, Fault{421,
                                     "this station does not answer to that Host name (list the station's names in "
                                     "KELPO_STATION_HOSTS)",
                                     ""});
                ctx.abort();
            },
            "kelpo::station::hostCheck"};
}

}  // namespace kelpo::station
