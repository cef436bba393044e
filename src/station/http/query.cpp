#include "station/http/query.hpp"

#include <climits>
#include <string>

#include "platform/web/binding/form.hpp"
#include "station/domain/text_rules.hpp"

namespace kelpo::station {

std::optional<Fault> readFilter(const web::Request& req, Filter& f, std::int64_t defaultLimit, std::int64_t maxLimit) {
    auto q = web::parseQuery(req.rawQuery);
    if (!q) {
        return Fault{400, "the query cannot be read: " + q.error().message, "query"};
    }
    const web::FormValues& v = q.value();
    if (const auto* s = v.first("serial")) {
        if (s->empty() || s->size() > 64) return Fault{400, "serial must be 1 to 64 characters", "serial"};
        if (auto fault = controlFault(*s, "serial", TextKind::name, 400)) return fault;
        f.serial = *s;
    }
    if (const auto* s = v.first("work_order")) {
        if (s->size() > 1024) return Fault{400, "work_order is too long", "work_order"};
        if (auto fault = controlFault(*s, "work_order", TextKind::name, 400)) return fault;
        f.workOrder = *s;
    }
    if (const auto* s = v.first("verdict")) {
        if (*s != "PASS" && *s != "FAIL") return Fault{400, "verdict must be PASS or FAIL", "verdict"};
        f.verdict = *s;
    }
    for (const auto& [key, out] : {std::pair{"from", &f.from}, std::pair{"to", &f.to}}) {
        if (const auto* s = v.first(key)) {
            const auto t = parseRfc3339(*s);
            if (!t) return Fault{400, std::string(key) + " must be an RFC 3339 date and time", key};
            *out = *t;
        }
    }
    const auto number = [&](const char* key, std::int64_t min, std::int64_t max,
                            std::int64_t& out) -> std::optional<Fault> {
        const auto* s = v.first(key);
        if (s == nullptr) return std::nullopt;
        if (s->empty() || s->size() > 12 || s->find_first_not_of("0123456789") != std::string::npos ||
            std::stoll(*s) < min || std::stoll(*s) > max) {
            return Fault{
                400,
                std::string(key) + " must be a whole number from " + std::to_string(min) + " to " + std::to_string(max),
                key};
        }
        out = std::stoll(*s);
        return std::nullopt;
    };
    f.limit = defaultLimit;
    if (auto bad = number("limit", 1, maxLimit, f.limit)) return bad;
    if (auto bad = number("offset", 0, INT32_MAX, f.offset)) return bad;
    return std::nullopt;
}

}  // namespace kelpo::station
