/*
 * Turns a posted test record into a checked Record, or a Fault naming the path of the first bad
 * field. parseRecord parses the text and passes the value to checkRecord. checkRecord reads the
 * top-level members in a fixed order, then each step through parseStep. Both share one Checker,
 * whose helpers read a member, apply its type, byte bound and control-character rule, and keep the
 * first failure. On success the record also keeps the posted JSON as compact text; validId,
 * validSoftwareVersion and validRecordVerdict expose single rules on their own.
 */
#include "station/domain/record.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <span>

#include "station/contract.hpp"
#include "station/domain/text_rules.hpp"

namespace kelpo::station {
namespace {

// Bounds of the free-text fields: generous for what a station writes, small enough that a
// runaway client cannot fill the database through them.
constexpr std::size_t kMaxText = 1024;
// A step's body may be up to 1 MiB, far above the kMaxText bound on other text.
constexpr std::size_t kMaxBody = std::size_t{1} << 20;

// Keeps only the first fault. fail never overwrites an existing fault and always returns false, so
// a check can end with return fail(...), and done() later reports whichever check failed first.
struct Checker {
    std::optional<Fault> fault;

    bool fail(std::string field, std::string message) {
        if (!fault) {
            fault = Fault{422, std::move(message), std::move(field)};
        }
        return false;
    }

    // A string member; absent counts as "" when optional is true.
    bool text(const Json& obj, const char* key, const std::string& path, std::string& out, bool required,
              std::size_t max = kMaxText, TextKind kind = TextKind::name) {
        // An absent member leaves out untouched, which is empty in a fresh Record, unless it is
        // required. A present null is not a string and is refused here, unlike in optionalText and
        // number.
        const auto it = obj.find(key);
        if (it == obj.end()) {
            return required ? fail(path, path + " is required") : true;
        }
        if (!it->is_string()) {
            return fail(path, path + " must be a string");
        }
        out = it->get<std::string>();
        if (out.size() > max) {
            return fail(path, path + " is longer than " + std::to_string(max) + " bytes");
        }
        if (hasForbiddenControl(out, kind)) {
            return fail(path, controlMessage(path, kind));
        }
        return true;
    }

    bool optionalText(const Json& obj, const char* key, const std::string& path, std::optional<std::string>& out,
                      std::size_t max = kMaxText) {
        // Absent and null both leave out empty. Once presence is known, text is called with
        // required set to true and the default name kind.
        const auto it = obj.find(key);
        if (it == obj.end() || it->is_null()) {
            return true;
        }
        std::string s;
        if (!text(obj, key, path, s, true, max)) {
            return false;
        }
        out = std::move(s);
        return true;
    }

    bool number(const Json& obj, const char* key, const std::string& path, std::optional<double>& out) {
        const auto it = obj.find(key);
        if (it == obj.end() || it->is_null()) {
            return true;
        }
        if (!it->is_number()) {
            return fail(path, path + " must be a number or null");
        }
        // A literal beyond the double range reads as infinity: refused like any non-number.
        if (!std::isfinite(it->get<double>())) {
            return fail(path, path + " must be a finite number");
        }
        out = it->get<double>();
        return true;
    }

    bool integer(const Json& obj, const char* key, const std::string& path, std::optional<std::int64_t>& out,
                 std::int64_t min, std::int64_t max) {
        const auto it = obj.find(key);
        if (it == obj.end() || it->is_null()) {
            return true;
        }
        // The unsigned test runs before the signed read, so a value like 18446744073709551615 is
        // refused here instead of being narrowed by get<int64_t>. Floats such as 2.0 are not
        // integers and are refused too.
        if (!it->is_number_integer() ||
            (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(max))) {
            return fail(path, path + " must be an integer");
        }
        const auto v = it->get<std::int64_t>();
        if (v < min || v > max) {
            return fail(path, path + " must be from " + std::to_string(min) + " to " + std::to_string(max));
        }
        out = v;
        return true;
    }

    bool time(const Json& obj, const char* key, const std::string& path, std::string& out, Micros& us) {
        if (!text(obj, key, path, out, true, 64)) {
            return false;
        }
        // out keeps the text as given, while us receives the parsed instant that checkRecord uses
        // to order started_at and ended_at.
        const auto parsed = parseRfc3339(out);
        if (!parsed) {
            return fail(path, path + " must be an RFC 3339 date and time");
        }
        us = *parsed;
        return true;
    }

    bool optionalTime(const Json& obj, const char* key, const std::string& path, std::optional<std::string>& out) {
        if (!optionalText(obj, key, path, out, 64)) {
            return false;
        }
        // Only validity is checked; unlike time, no parsed instant is kept.
        if (out && !parseRfc3339(*out)) {
            return fail(path, path + " must be an RFC 3339 date and time");
        }
        return true;
    }

    bool oneOf(const std::string& value, std::initializer_list<std::string_view> allowed, const std::string& path) {
        return oneOf(value, std::span<const std::string_view>(allowed.begin(), allowed.size()), path);
    }
    bool oneOf(const std::string& value, std::span<const std::string_view> allowed, const std::string& path) {
        for (const auto a : allowed) {
            if (value == a) return true;
        }
        // On a miss the allowed values are joined for the message, e.g. "steps[0].verdict must be
        // one of PASS, FAIL, SKIP, ERROR".
        std::string list;
        for (const auto a : allowed) {
            list += list.empty() ? "" : ", ";
            list += a;
        }
        return fail(path, path + " must be one of " + list);
    }
};

bool printableSerial(std::string_view s) {
    if (s.empty() || s.size() > 64) return false;
    for (const char c : s) {
        // A byte of 0x80 or above fails either way: if char is signed it is negative and below
        // 0x20, and if unsigned it is above 0x7E.
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

bool parseStep(Checker& c, const Json& j, const std::string& at, Step& step) {
    if (!j.is_object()) {
        return c.fail(at, at + " must be an object");
    }
    if (!c.text(j, "name", at + ".name", step.name, true, 64)) return false;
    // text accepts an empty string, so an empty name is refused separately.
    if (step.name.empty()) return c.fail(at + ".name", at + ".name must not be empty");
    // At most one of valueNumber and valueText is set. A string value is held to prose control
    // rules and kMaxText.
    if (const auto v = j.find("value"); v != j.end() && !v->is_null()) {
        if (v->is_number()) {
            if (!std::isfinite(v->get<double>())) {
                return c.fail(at + ".value", at + ".value must be a finite number");
            }
            step.valueNumber = v->get<double>();
        } else if (v->is_string()) {
            step.valueText = v->get<std::string>();
            if (step.valueText->size() > kMaxText) {
                return c.fail(at + ".value", at + ".value is longer than " + std::to_string(kMaxText) + " bytes");
            }
            if (hasForbiddenControl(*step.valueText, TextKind::prose)) {
                return c.fail(at + ".value", controlMessage(at + ".value", TextKind::prose));
            }
        } else {
            return c.fail(at + ".value", at + ".value must be a number, a string or null");
        }
    }
    if (!c.text(j, "unit", at + ".unit", step.unit, false, 32)) return false;
    if (!c.number(j, "low", at + ".low", step.low)) return false;
    if (!c.number(j, "high", at + ".high", step.high)) return false;
    if (!c.optionalText(j, "pattern", at + ".pattern", step.pattern)) return false;
    if (!c.text(j, "verdict", at + ".verdict", step.verdict, true, 16)) return false;
    if (!c.oneOf(step.verdict, {"PASS", "FAIL", "SKIP", "ERROR"}, at + ".verdict")) return false;
    if (!c.text(j, "note", at + ".note", step.note, false, kMaxText, TextKind::prose)) return false;
    if (!c.integer(j, "http_status", at + ".http_status", step.httpStatus, 100, 599)) return false;
    if (!c.text(j, "body", at + ".body", step.body, false, kMaxBody, TextKind::prose)) return false;
    if (!c.optionalTime(j, "started_at", at + ".started_at", step.startedAt)) return false;
    if (!c.optionalTime(j, "ended_at", at + ".ended_at", step.endedAt)) return false;
    // The order of these calls decides which fault is reported when several fields are wrong;
    // attempt must be from 1 to 1000000.
    return c.integer(j, "attempt", at + ".attempt", step.attempt, 1, 1000000);
}

}  // namespace

bool validId(std::string_view id) {
    if (id.size() < 8 || id.size() > 64) return false;
    for (const char ch : id) {
        const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-';
        if (!ok) return false;
    }
    return true;
}

bool validSoftwareVersion(std::string_view version) {
    // Compiled once, on first use, from the contract's pattern. FullMatch requires the whole
    // version to match, not just a part of it.
    static const RE2 rule(
        re2::StringPiece(contract::kSoftwareVersionPattern.data(), contract::kSoftwareVersionPattern.size()));
    return RE2::FullMatch(re2::StringPiece(version.data(), version.size()), rule);
}

std::variant<Record, Fault> parseRecord(std::string_view body) {
    Json j;
    if (const JsonRead read = parseJson(body, j); read.error != JsonError::none) return jsonFault(read);
    return checkRecord(j);
}

std::variant<Record, Fault> checkRecord(const Json& j) {
    if (!j.is_object()) {
        return Fault{422, "the body must be a JSON object", ""};
    }
    Checker c;
    Record r;
    // done() dereferences c.fault, so it may be called only after a failed check. Each call below
    // follows a fail call or a Checker method that returned false through fail.
    auto done = [&]() -> std::variant<Record, Fault> { return *c.fault; };
    if (!c.text(j, "id", "id", r.id, true, 64)) return done();
    // text enforces the 64-byte bound first; validId then adds the 8-character minimum and the
    // character set.
    if (!validId(r.id)) {
        c.fail("id", "id must be 8 to 64 characters of A-Z, a-z, 0-9 and -");
        return done();
    }
    if (!c.text(j, "serial", "serial", r.serial, true, 64)) return done();
    if (!printableSerial(r.serial)) {
        c.fail("serial", "serial must be 1 to 64 printable ASCII characters");
        return done();
    }
    // What the node answered (firmware, serial read) is kept as the device gave it; what a
    // station or a person names is one line.
    const struct {
        const char* key;
        std::string* out;
        TextKind kind;
    } texts[] = {{"station", &r.station, TextKind::name},           {"operator", &r.operatorName, TextKind::name},
                 {"work_order", &r.workOrder, TextKind::name},      {"node_address", &r.nodeAddress, TextKind::name},
                 {"firmware", &r.firmware, TextKind::prose},        {"sn_read", &r.snRead, TextKind::prose},
                 {"sn_programmed", &r.snProgrammed, TextKind::name}};
    for (const auto& t : texts) {
        if (!c.text(j, t.key, t.key, *t.out, false, kMaxText, t.kind)) return done();
    }
    // A missing or null limit_set leaves limitName empty and limitVersion 0. Inside it both
    // members are optional, and a missing version also gives 0.
    if (const auto ls = j.find("limit_set"); ls != j.end() && !ls->is_null()) {
        if (!ls->is_object()) {
            c.fail("limit_set", "limit_set must be an object");
            return done();
        }
        if (!c.text(*ls, "name", "limit_set.name", r.limitName, false)) return done();
        std::optional<std::int64_t> version;
        if (!c.integer(*ls, "version", "limit_set.version", version, 0, INT32_MAX)) return done();
        r.limitVersion = version.value_or(0);
    }
    if (!c.optionalText(j, "page_version", "page_version", r.pageVersion, 64)) return done();
    if (r.pageVersion && !validSoftwareVersion(*r.pageVersion)) {
        c.fail("page_version", "page_version must be " + std::string(contract::kSoftwareVersionText));
        return done();
    }
    if (!c.time(j, "started_at", "started_at", r.startedAt, r.startedUs)) return done();
    if (!c.time(j, "ended_at", "ended_at", r.endedAt, r.endedUs)) return done();
    // Equal times pass; only an end strictly before the start is refused.
    if (r.endedUs < r.startedUs) {
        c.fail("ended_at", "ended_at must not be before started_at");
        return done();
    }
    if (!c.text(j, "verdict", "verdict", r.verdict, true, 16)) return done();
    if (!c.oneOf(r.verdict, contract::kRecordVerdicts, "verdict")) return done();
    const auto steps = j.find("steps");
    if (steps == j.end()) {
        c.fail("steps", "steps is required");
        return done();
    }
    if (!steps->is_array()) {
        c.fail("steps", "steps must be an array");
        return done();
    }
    // The count is bounded before any step is parsed or any storage is reserved.
    if (steps->size() > kMaxSteps) {
        c.fail("steps", "steps holds more than " + std::to_string(kMaxSteps) + " steps");
        return done();
    }
    r.steps.reserve(steps->size());
    for (std::size_t i = 0; i < steps->size(); ++i) {
        Step s;
        // Each step is checked under its own path, e.g. "steps[2].value", and the first bad step
        // ends the check.
        if (!parseStep(c, (*steps)[i], "steps[" + std::to_string(i) + "]", s)) return done();
        r.steps.push_back(std::move(s));
    }
    // document is serialized only after every check has passed, so it is set only on an accepted
    // record.
    r.document = j.dump();
    return r;
}

bool validRecordVerdict(std::string_view verdict) {
    // Matches against contract::kRecordVerdicts, the same list checkRecord checks the verdict
    // against.
    return std::ranges::find(contract::kRecordVerdicts, verdict) != std::end(contract::kRecordVerdicts);
}

}  // namespace kelpo::station
