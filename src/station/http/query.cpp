/*
 * Turns query text into checked values. wholeNumber reads a bounded decimal, and readFilter fills
 * a records Filter from the query, stopping at the first wrong parameter and returning its 400. A
 * parameter that is absent leaves its field of the Filter as it was, except limit, which takes the
 * caller's default.
 */
#include "station/http/query.hpp"

#include <charconv>
#include <climits>
#include <string>

#include "platform/web/binding/form.hpp"
#include "station/domain/record.hpp"
#include "station/domain/text_rules.hpp"

namespace kelpo::station {

std::optional<std::int64_t> wholeNumber(std::string_view text, std::int64_t min, std::int64_t max) {
    // At most 18 digits and no sign, so the value always fits in int64 and from_chars cannot
    // overflow; that is why its result goes unchecked. "007" gives 7, while "-1", "+1", " 1" and
    // "1e3" give nothing.
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    std::int64_t n = 0;
    std::from_chars(text.data(), text.data() + text.size(), n);
    if (n < min || n > max) return std::nullopt;
    return n;
}

std::optional<Fault> readFilter(const web::Request& req, Filter& f, std::int64_t defaultLimit, std::int64_t maxLimit) {
    auto q = web::parseQuery(req.rawQuery);
    if (!q) {
        return Fault{400, "the query cannot be read: " + q.error().message, "query"};
    }
    const web::FormValues& v = q.value();
    if (const auto* s = v.first("serial")) {
        // serial must be 1 to 64 bytes. An empty work_order, by contrast, passes and is set in the
        // filter.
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
        if (!validRecordVerdict(*s)) return Fault{400, "verdict must be PASS, FAIL or ERROR", "verdict"};
        f.verdict = *s;
    }
    // from and to share one check, each through a pointer to its own field. The error names the
    // parameter, for example "to must be an RFC 3339 date and time".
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
        const auto n = wholeNumber(*s, min, max);
        if (!n) {
            return Fault{
                400,
                std::string(key) + " must be a whole number from " + std::to_string(min) + " to " + std::to_string(max),
                key};
        }
        out = *n;
        return std::nullopt;
    };
    // The default is set before the lookup, so a query without limit keeps it. With limit, the
    // value must be 1 to maxLimit: a maxLimit of 1000 refuses limit=0 and limit=1001.
    f.limit = defaultLimit;
    if (auto bad = number("limit", 1, maxLimit, f.limit)) return bad;
    if (auto bad = number("offset", 0, INT32_MAX, f.offset)) return bad;
    return std::nullopt;
}

}  // namespace kelpo::station
