/*
 * Checks limit sets and finalize-override reasons before they are stored. checkLimits parses JSON
 * text and passes the value to checkLimitsValue. checkLimitsValue checks each step's key, then its
 * kind-specific members through checkRange or checkPattern, then the members every kind shares
 * through checkCommon. Only known members are copied into a fresh object, and that object is
 * dumped as the stored form. A pattern passes only if dialectFault finds nothing in its syntax and
 * RE2 compiles it; checking stops at the first fault, whose field path starts with "limits".
 */
#include "station/domain/limits.hpp"

#include <re2/re2.h>

#include <cmath>

#include "station/domain/text_rules.hpp"

namespace kelpo::station {
namespace {

constexpr std::size_t kMaxPattern = 256;
constexpr std::size_t kMaxLimitSteps = 32;

}  // namespace

// The first character must be a letter or digit, and later ones may also be '.', '_' or '-'. So
// "v1.2_a" passes, while ".x" and any 65-byte name fail.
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

// A key starts with a letter, and later characters may also be digits or '_'. "snRead" passes, but
// "2g" and "_x" fail; '.' and '-' never pass here.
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
    // For p = "a{2,5}" and i = 1, the first digit run reads "2" (j = 3) and the comma moves j to
    // 4. The second run reads "5" (j = 5), and p[5] is '}', so the length is 5 - 1 + 1 = 5. "{,5}"
    // has no leading digit and gives 0, while digits after the comma are optional, so "{1,}"
    // counts.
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

namespace {

// The escape at p[i] (a backslash): why it is refused, or nothing. Escapes both read alike;
// \b and \B only outside a class, \- only inside one.
std::optional<std::string> escapeFault(std::string_view p, std::size_t i, bool inClass) {
    constexpr std::string_view kEscapes = "dDwWsS.\\^$|?*+()[]{}/nrtf";
    if (i + 1 >= p.size()) return std::string("the pattern ends with a lone \\");
    const char n = p[i + 1];
    const bool ok =
        kEscapes.find(n) != std::string_view::npos || (!inClass && (n == 'b' || n == 'B')) || (inClass && n == '-');
    if (ok) return std::nullopt;
    return std::string("\\") + n +
           " is not allowed here (escape only . \\ ^ $ | ? * + ( ) [ ] { } /, or use \\d \\w \\s)";
}

// The unescaped character at p[i], outside a class: why it is refused, or nothing. Moves i
// over what it reads (a brace count, the ^ of a negated class) and opens a class at [.
std::optional<std::string> outsideClassFault(std::string_view p, std::size_t& i, bool& inClass) {
    const char c = p[i];
    switch (c) {
        case '[':
            inClass = true;
            // The optional '^' is stepped over so the empty-class check looks at the byte after
            // it; "[]" and "[^]" are both refused.
            if (i + 1 < p.size() && p[i + 1] == '^') ++i;
            if (i + 1 < p.size() && p[i + 1] == ']') return std::string("an empty [] class is not allowed");
            return std::nullopt;
        case '(':
            // "(?" passes only as "(?:". Lookarounds, named groups and inline flags are refused,
            // and so is "(?" at the very end.
            if (i + 1 < p.size() && p[i + 1] == '?' && (i + 2 >= p.size() || p[i + 2] != ':')) {
                return std::string("of the (? groups only (?: is allowed");
            }
            return std::nullopt;
        case '{': {
            // i moves to the count's closing '}' and the caller's ++i steps past it, so the
            // count's digits and comma are not rescanned.
            const std::size_t n = braceQuantifier(p, i);
            if (n == 0) return std::string("a { must start a count such as {3} or {2,5}; write \\{ for the character");
            i += n - 1;
            return std::nullopt;
        }
        // A ']' that closes a class never reaches here, because the in-class branch of
        // dialectFault handles it.
        case '}':
        case ']':
            return std::string("a lone ") + c + " is not allowed; write \\" + c;
        default:
            return std::nullopt;
    }
}

// Why the pattern is outside the syntax both read alike, or nothing.
std::optional<std::string> dialectFault(std::string_view p) {
    // Inside a class only escapes and "[:" are checked, so braces, parentheses and '}' there are
    // taken as plain characters.
    bool inClass = false;
    for (std::size_t i = 0; i < p.size(); ++i) {
        const char c = p[i];
        if (c == '\\') {
            if (auto fault = escapeFault(p, i, inClass)) return fault;
            // Skips the escaped character, so "\[" does not open a class.
            ++i;
        } else if (inClass) {
            if (c == '[' && i + 1 < p.size() && p[i + 1] == ':')
                return std::string("[: classes are not allowed; list the characters");
            // The first unescaped ']' ends the class; classes do not nest.
            if (c == ']') inClass = false;
        } else if (auto fault = outsideClassFault(p, i, inClass)) {
            return fault;
        }
    }
    if (inClass) return std::string("a [ class is not closed");
    return std::nullopt;
}

}  // namespace

std::optional<std::string> patternFault(std::string_view p) {
    // The dialect scan runs before RE2, so a pattern RE2 would compile but the page could read
    // differently is refused with an explanation.
    if (p.empty()) return "a pattern is required";
    if (p.size() > kMaxPattern) return "a pattern is at most " + std::to_string(kMaxPattern) + " bytes";
    if (hasForbiddenControl(p, TextKind::name)) return controlMessage("a pattern", TextKind::name);
    if (auto fault = dialectFault(p)) return fault;
    RE2::Options options;
    options.set_log_errors(false);
    RE2 re(re2::StringPiece(p.data(), p.size()), options);
    if (!re.ok()) return "the pattern does not compile: " + re.error();
    return std::nullopt;
}

CheckedLimits checkLimits(std::string_view limitsJson) {
    Json limits;
    const JsonRead parsed = parseJson(limitsJson, limits);
    if (parsed.error != JsonError::none) {
        Fault f = jsonFault(parsed);
        // The parser's path is nested under "limits": an empty path becomes "limits", and "a.b"
        // becomes "limits.a.b".
        f.field = "limits" + (f.field.empty() ? std::string() : "." + f.field);
        return CheckedLimits{std::move(f), {}};
    }
    return checkLimitsValue(limits);
}

namespace {

// A fault on limits.<at>.
Fault limitFault(const std::string& at, std::string message) {
    return Fault{422, std::move(message), "limits" + (at.empty() ? std::string() : "." + at)};
}

// A text member of a step's limit: a fault when it is no text, longer than max or holds a
// control character.
std::optional<Fault> limitTextFault(const Json& text, const std::string& at, const char* name, std::size_t max) {
    if (!text.is_string()) return limitFault(at, std::string(name) + " must be text");
    const auto& s = text.get_ref<const std::string&>();
    if (s.size() > max) return limitFault(at, std::string(name) + " is at most " + std::to_string(max) + " bytes");
    if (hasForbiddenControl(s, TextKind::name)) return limitFault(at, controlMessage(name, TextKind::name));
    return std::nullopt;
}

// low and high of a range: both finite numbers, low not above high.
std::optional<Fault> checkRange(const Json& l, const std::string& key, Json& o) {
    // Each bound is copied into o as soon as it checks out, so o may hold low when high is
    // refused; the caller discards o on any fault.
    for (const char* b : {"low", "high"}) {
        const auto v = l.find(b);
        // A missing, null or empty-string bound is reported as required. Any other non-number,
        // including a string like "5", gets the must-be-a-number message.
        if (v == l.end() || v->is_null() || (v->is_string() && v->get_ref<const std::string&>().empty())) {
            return limitFault(key + "." + b, std::string(b) + " is required: a blank bound is not allowed");
        }
        if (!v->is_number() || !std::isfinite(v->get<double>()))
            return limitFault(key + "." + b, std::string(b) + " must be a number");
        o[b] = *v;
    }
    // Equal bounds pass, and a reversed pair is pinned on low.
    if (o["low"].get<double>() > o["high"].get<double>()) return limitFault(key + ".low", "low must not be above high");
    return std::nullopt;
}

// A pattern and the same rule in words for the operator.
std::optional<Fault> checkPattern(const Json& l, const std::string& key, Json& o) {
    const auto pat = l.find("pattern");
    if (pat == l.end() || !pat->is_string()) return limitFault(key + ".pattern", "pattern is required");
    if (auto fault = patternFault(pat->get_ref<const std::string&>())) return limitFault(key + ".pattern", *fault);
    o["pattern"] = *pat;
    const auto text = l.find("text");
    // Text must hold something besides spaces and tabs. A non-string text also lands here, not in
    // limitTextFault's must-be-text message.
    if (text == l.end() || !text->is_string() ||
        text->get_ref<const std::string&>().find_first_not_of(" \t") == std::string::npos) {
        return limitFault(key + ".text", "say what the pattern accepts in words (text)");
    }
    if (auto fault = limitTextFault(*text, key + ".text", "text", 200)) return fault;
    o["text"] = *text;
    return std::nullopt;
}

// What every kind of limit has: a unit ("" when left out) and attempts (3 when left out).
std::optional<Fault> checkCommon(const Json& l, const std::string& key, Json& o) {
    const auto unit = l.find("unit");
    if (unit != l.end() && !unit->is_null()) {
        if (!unit->is_string()) return limitFault(key + ".unit", "unit must be text of up to 16 bytes");
        if (auto fault = limitTextFault(*unit, key + ".unit", "unit", 16)) return fault;
        o["unit"] = *unit;
    } else {
        o["unit"] = "";
    }
    const auto attempts = l.find("attempts");
    // Only a missing attempts defaults to 3. An explicit null, or a float such as 3.0, fails the
    // integer test below.
    if (attempts == l.end()) {
        o["attempts"] = 3;
        return std::nullopt;
    }
    if (!attempts->is_number_integer() || attempts->get<std::int64_t>() < 1 || attempts->get<std::int64_t>() > 10) {
        return limitFault(key + ".attempts", "attempts must be a whole number from 1 to 10");
    }
    o["attempts"] = *attempts;
    return std::nullopt;
}

// One step's limit in its stored form.
std::optional<Fault> checkStepLimit(const std::string& key, const Json& l, Json& o) {
    if (!validStepKey(key)) return limitFault(key, "a step is named by letters, digits and \"_\", up to 32");
    if (!l.is_object()) return limitFault(key, "a step's limit must be an object");
    const auto kind = l.find("kind");
    // A missing or non-string kind is stored as "" and then refused by the else branch.
    const std::string k = kind != l.end() && kind->is_string() ? kind->get<std::string>() : "";
    o["kind"] = k;
    std::optional<Fault> fault;
    if (k == "range") {
        fault = checkRange(l, key, o);
    } else if (k == "pattern") {
        fault = checkPattern(l, key, o);
    } else {
        return limitFault(key + ".kind", "kind must be range or pattern");
    }
    if (fault) return fault;
    return checkCommon(l, key, o);
}

}  // namespace

CheckedLimits checkLimitsValue(const Json& limits) {
    const auto bad = [](std::string message) { return CheckedLimits{limitFault("", std::move(message)), {}}; };
    if (!limits.is_object()) return bad("limits must be an object of steps");
    if (limits.empty()) return bad("limits names no step");
    if (limits.size() > kMaxLimitSteps)
        return bad("limits names more than " + std::to_string(kMaxLimitSteps) + " steps");
    Json out = Json::object();
    // Steps are checked in the order items() yields them, and the first faulty step ends the whole
    // check. Members the step checks do not copy into o are dropped from the stored form.
    for (const auto& [key, l] : limits.items()) {
        Json o = Json::object();
        if (auto fault = checkStepLimit(key, l, o)) return CheckedLimits{std::move(fault), {}};
        out[key] = std::move(o);
    }
    // error_handler_t::replace makes the dump substitute invalid UTF-8 instead of throwing.
    return CheckedLimits{std::nullopt, out.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

std::optional<Fault> checkReason(const Json* reason, std::string& trimmed) {
    std::string why = reason != nullptr && reason->is_string() ? reason->get<std::string>() : std::string();
    const auto first = why.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return Fault{422, "reason is required: say why a unit that did not pass is finalized", "reason"};
    }
    // Trims spaces, tabs, CR and LF at both ends, so "  late unit\n" becomes "late unit". The
    // length bound applies to the trimmed text.
    why = why.substr(first, why.find_last_not_of(" \t\r\n") - first + 1);
    if (why.size() > kMaxReason) {
        return Fault{422, "reason is longer than " + std::to_string(kMaxReason) + " bytes", "reason"};
    }
    if (auto fault = controlFault(why, "reason", TextKind::prose)) return fault;
    trimmed = std::move(why);
    return std::nullopt;
}

}  // namespace kelpo::station
