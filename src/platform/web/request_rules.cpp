/*
 * Checks a parsed request head without a socket. parseTarget reduces the target to a decoded path
 * and raw query. headerRulesKept refuses heads whose Host count or body length is ambiguous.
 * wellFormedVersion tells an unsupported version from a malformed line. addressText writes a peer
 * address for the log.
 */
#include "platform/web/request_rules.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "platform/sys/text.hpp"
#include "platform/web/engine.hpp"

namespace kelpo::web {
bool parseTarget(Request& req) {
    std::string_view target = req.target;
    if (target.empty()) {
        return false;
    }
    // The path is set to "*" for any method, but only OPTIONS is accepted.
    if (target == "*") {
        // asterisk-form: the server as a whole, asked about its options.
        req.path.assign(1, '*');
        return req.method == "OPTIONS";
    }
    if (target.front() != '/') {
        // absolute-form: scheme://authority/path
        const auto scheme = target.find("://");
        if (scheme == std::string_view::npos) {
            return false;
        }
        const auto slash = target.find('/', scheme + 3);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    // The split is at the first '?'. Only the path is percent-decoded; the query is kept raw.
    const auto q = target.find('?');
    const std::string_view rawPath = target.substr(0, q);
    if (q != std::string_view::npos) {
        req.hasQuery = true;
        req.rawQuery = std::string(target.substr(q + 1));
    }
    return unescapePath(rawPath, req.path);
}

bool headerRulesKept(const Request& req) {
    int hosts = 0;
    bool length = false;
    bool coded = false;
    for (const auto& field : req.headers) {
        hosts += headerNameEquals(field.name, "Host") ? 1 : 0;
        length = length || headerNameEquals(field.name, "Content-Length");
        coded = coded || headerNameEquals(field.name, "Transfer-Encoding");
    }
    // Only a request whose version is 10 may omit Host. More than one Host is always refused.
    if (hosts > 1 || (hosts == 0 && req.version != 10)) {
        return false;
    }
    if (!coded) {
        return true;
    }
    if (length) {
        return false;
    }
    // Every Transfer-Encoding field is joined into one comma list, each with a leading comma, so
    // separate fields count together.
    std::string codings;
    for (const auto& field : req.headers) {
        if (headerNameEquals(field.name, "Transfer-Encoding")) {
            codings += ",";
            codings += field.value;
        }
    }
    std::string_view rest = codings;
    std::string last;
    int chunked = 0;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        // Empty items, such as the leading comma's or those from ",,", are skipped.
        const auto first = item.find_first_not_of(" \t");
        if (first == std::string_view::npos) {
            continue;
        }
        item = item.substr(first, item.find_last_not_of(" \t") - first + 1);
        // Parameters after ';' are dropped and the name is lowercased. "gzip, Chunked" passes;
        // "chunked, gzip" and "chunked, chunked" fail.
        std::string_view name = item.substr(0, item.find(';'));
        name = name.substr(0, name.find_last_not_of(" \t") + 1);
        last = sys::lowerAscii(name);
        chunked += last == "chunked" ? 1 : 0;
    }
    return chunked == 1 && last == "chunked";
}

bool wellFormedVersion(std::string_view head) {
    const std::string_view line = head.substr(0, head.find("\r\n"));
    // If there is no space, rfind gives npos and npos + 1 is 0, so the whole line is tested. "GET
    // / HTTP/1.1" passes; "HTTP/11" fails the length check.
    const std::string_view version = line.substr(line.rfind(' ') + 1);
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return version.size() == 8 && version.substr(0, 5) == "HTTP/" && digit(version[5]) && version[6] == '.' &&
           digit(version[7]);
}

std::string addressText(const sockaddr_storage& ss) {
    char host[INET6_ADDRSTRLEN] = {};
    unsigned port = 0;
    if (ss.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
        if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
            in_addr v4{};
            std::memcpy(&v4, &a->sin6_addr.s6_addr[12], 4);
            ::inet_ntop(AF_INET, &v4, host, sizeof host);
            return std::string(host) + ":" + std::to_string(ntohs(a->sin6_port));
        }
        ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        port = ntohs(a->sin6_port);
        std::string text = "[";
        text += host;
        text += "]:";
        text += std::to_string(port);
        return text;
    }
    // Any family other than AF_INET6 is read as IPv4.
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
}

}  // namespace kelpo::web
