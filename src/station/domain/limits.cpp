#include "station/domain/limits.hpp"

#include <re2/re2.h>

#include <cmath>

namespace kelpo::station {
namespace {

constexpr std::size_t kMaxPattern = 256;
constexpr std::size_t kMaxLimitSteps = 32;

}  // namespace

bool validSetName(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    const auto ok = [](char c, bool first) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               (!first && (c == '.' || c == '_' || c == '-'));
    };
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (!ok(name[i], i == 0)) return false;
    }
    return true;
}

namespace {

bool validStepKey(std::string_view key) {
    if (key.empty() || key.size() > 32) return false;
    for (std::size_t i = 0; i < key.size(); ++i) {
        const char c = key[i];
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!(letter || (i > 0 && ((c >= '0' && c <= '9') || c == '_')))) return false;
    }
    return true;
}

// A quantifier in braces at p[i] ("{3}", "{1,}", "{2,5}"): its length, or 0 when it is none.
std::size_t braceQuantifier(std::string_view p, std::size_t i) {
    std::size_t j = i + 1;
    const auto digits = [&] {
        const std::size_t from = j;
        while (j < p.size() && p[j] >= '0' && p[j] <= '9') ++j;
        return j > from;
    };
    if (!digits()) return 0;
    if (j < p.size() && p[j] == ',') {
        ++j;
        digits();
    }
    return j < p.size() && p[j] == '}' ? j - i + 1 : 0;
}

}  // namespace

std::optional<std::string> patternFault(std::string_view p) {
    if (p.empty()) return "a pattern is required";
    if (p.size() > kMaxPattern) return "a pattern is at most " + std::to_string(kMaxPattern) + " bytes";
    // Escapes both read alike; \b and \B only outside a class, \- only inside one.
    constexpr std::string_view kEscapes = "dDwWsS.\\^$|?*+()[]{}/nrtf";
    bool inClass = false;
    for (std::size_t i = 0; i < p.size(); ++i) {
        const char c = p[i];
        if (c == '\\') {
            if (i + 1 >= p.size()) return std::string("the pattern ends with a lone \\");
            const char n = p[i + 1];
            const bool ok = kEscapes.find(n) != std::string_view::npos || (!inClass && (n == 'b' || n == 'B')) ||
                            (inClass && n == '-');
            if (!ok)
                return std::string("\\") + n +
                       " is not allowed here (escape only . \\ ^ $ | ? * + ( ) [ ] { } /, or use \\d \\w \\s)";
            ++i;
            continue;
        }
        if (inClass) {
            if (c == '[' && i + 1 < p.size() && p[i + 1] == ':')
                return std::string("[: classes are not allowed; list the characters");
            if (c == ']') inClass = false;
            continue;
        }
        switch (c) {
            case '[':
                inClass = true;
                if (i + 1 < p.size() && p[i + 1] == '^') ++i;
                if (i + 1 < p.size() && p[i + 1] == ']') return std::string("an empty [] class is not allowed");
                break;
            case '(':
                if (i + 1 < p.size() && p[i + 1] == '?' && (i + 2 >= p.size() || p[i + 2] != ':')) {
                    return std::string("of the (? groups only (?: is allowed");
                }
                break;
            case '{': {
                const std::size_t n = braceQuantifier(p, i);
                if (n == 0)
                    return std::string("a { must start a count such as {3} or {2,5}; write \\{ for the character");
                i += n - 1;
                break;
            }
            case '}':
            case ']':
                return std::string("a lone ") + c + " is not allowed; write \\" + c;
            default:
                break;
        }
    }
    if (inClass) return std::string("a [ class is not closed");
    RE2::Options options;
    options.set_log_errors(false);
    RE2 re(re2::StringPiece(p.data(), p.size()), options);
    if (!re.ok()) return "the pattern does not compile: " + re.error();
    return std::nullopt;
}

CheckedLimits checkLimits(std::string_view limitsJson) {
    Json limits;
    if (const JsonError e = parseJson(limitsJson, limits); e != JsonError::none) {
        Fault f = jsonFault(e);
        f.field = "limits";
        return CheckedLimits{std::move(f), {}};
    }
    return checkLimitsValue(limits);
}

CheckedLimits checkLimitsValue(const Json& limits) {
    const auto bad = [](std::string field, std::string message) {
        return CheckedLimits{Fault{422, std::move(message), "limits" + (field.empty() ? std::string() : "." + field)},
                             {}};
    };
    if (!limits.is_object()) return bad("", "limits must be an object of steps");
    if (limits.empty()) return bad("", "limits names no step");
    if (limits.size() > kMaxLimitSteps)
        return bad("", "limits names more than " + std::to_string(kMaxLimitSteps) + " steps");
    Json out = Json::object();
    for (const auto& [key, l] : limits.items()) {
        if (!validStepKey(key)) return bad(key, "a step is named by letters, digits and \"_\", up to 32");
        if (!l.is_object()) return bad(key, "a step's limit must be an object");
        Json o = Json::object();
        const auto kind = l.find("kind");
        const std::string k = kind != l.end() && kind->is_string() ? kind->get<std::string>() : "";
        o["kind"] = k;
        if (k == "range") {
            for (const char* b : {"low", "high"}) {
                const auto v = l.find(b);
                if (v == l.end() || v->is_null() || (v->is_string() && v->get_ref<const std::string&>().empty())) {
                    return bad(key + "." + b, std::string(b) + " is required: a blank bound is not allowed");
                }
                if (!v->is_number() || !std::isfinite(v->get<double>()))
                    return bad(key + "." + b, std::string(b) + " must be a number");
                o[b] = *v;
            }
            if (o["low"].get<double>() > o["high"].get<double>())
                return bad(key + ".low", "low must not be above high");
        } else if (k == "pattern") {
            const auto pat = l.find("pattern");
            if (pat == l.end() || !pat->is_string()) return bad(key + ".pattern", "pattern is required");
            if (auto fault = patternFault(pat->get_ref<const std::string&>())) return bad(key + ".pattern", *fault);
            o["pattern"] = *pat;
            const auto text = l.find("text");
            if (text == l.end() || !text->is_string() ||
                text->get_ref<const std::string&>().find_first_not_of(" \t") == std::string::npos) {
                return bad(key + ".text", "say what the pattern accepts in words (text)");
            }
            if (text->get_ref<const std::string&>().size() > 200)
                return bad(key + ".text", "text is at most 200 bytes");
            o["text"] = *text;
        } else {
            return bad(key + ".kind", "kind must be range or pattern");
        }
        const auto unit = l.find("unit");
        if (unit != l.end() && !unit->is_null()) {
            if (!unit->is_string() || unit->get_ref<const std::string&>().size() > 16)
                return bad(key + ".unit", "unit must be text of up to 16 bytes");
            o["unit"] = *unit;
        } else {
            o["unit"] = "";
        }
        const auto attempts = l.find("attempts");
        if (attempts != l.end()) {
            if (!attempts->is_number_integer() || attempts->get<std::int64_t>() < 1 ||
                attempts->get<std::int64_t>() > 10) {
                return bad(key + ".attempts", "attempts must be a whole number from 1 to 10");
            }
            o["attempts"] = *attempts;
        } else {
            o["attempts"] = 3;
        }
        out[key] = std::move(o);
    }
    return CheckedLimits{std::nullopt, out.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

std::optional<Fault> checkReason(const Json* reason, std::string& trimmed) {
    std::string why = reason != nullptr && reason->is_string() ? reason->get<std::string>() : std::string();
    const auto first = why.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return Fault{422, "reason is required: say why a unit that did not pass is finalized", "reason"};
    }
    why = why.substr(first, why.find_last_not_of(" \t\r\n") - first + 1);
    if (why.size() > kMaxReason) {
        return Fault{422, "reason is longer than " + std::to_string(kMaxReason) + " bytes", "reason"};
    }
    trimmed = std::move(why);
    return std::nullopt;
}

}  // namespace kelpo::station
