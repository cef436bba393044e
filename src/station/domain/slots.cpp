/*
 * Checks a station's slot list and its single station fields. checkSlots walks the array in order
 * and reads each slot's name, address and fixture through textField, which trims surrounding
 * spaces and applies a byte bound and the name control-character rule. It then checks the address
 * with validNodeAddress and looks for repeated values across slots, using one set for each field.
 * The first fault ends the check; on success the slots come back as compact JSON with exactly
 * those three fields per slot.
 */
#include "station/domain/slots.hpp"

#include <set>

#include "station/domain/text_rules.hpp"

namespace kelpo::station {
namespace {

// Only the space character is trimmed, not tabs or line breaks.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

bool digitsOnly(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// A host name or IPv4 address: letters, digits, dots and dashes.
bool validHostName(std::string_view h) {
    return !h.empty() && h.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") ==
                             std::string_view::npos;
}

// A bracketed IPv6 address: hexadecimal digits, colons and dots (an embedded IPv4).
bool validIpv6(std::string_view h) {
    // Only the characters between the brackets are checked, not the address's structure, so
    // "[::1]" passes.
    return h.size() > 2 && h.front() == '[' && h.back() == ']' &&
           h.substr(1, h.size() - 2).find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
}

Fault at(const std::string& field, std::string message) { return Fault{422, std::move(message), field}; }

// The text of one field of a slot, or a fault.
std::optional<Fault> textField(const Json& slot, const char* key, const std::string& field, std::size_t max,
                               bool required, std::string& out) {
    const auto it = slot.find(key);
    if (it == slot.end() || it->is_null()) {
        if (required) return at(field, field + " is required");
        out.clear();
        return std::nullopt;
    }
    if (!it->is_string()) return at(field, field + " must be text");
    // Trimming comes before the blank and length checks, so "  A1  " is stored as "A1" and its
    // length counted as 2.
    const std::string_view v = trimmed(it->get_ref<const std::string&>());
    if (required && v.empty()) return at(field, field + " must not be blank");
    if (v.size() > max) return at(field, field + " must be at most " + std::to_string(max) + " bytes");
    if (hasForbiddenControl(v, TextKind::name)) return at(field, controlMessage(field, TextKind::name));
    out = std::string(v);
    return std::nullopt;
}

}  // namespace

bool validStationName(std::string_view name) {
    const std::string_view t = trimmed(name);
    // Blankness is judged on the trimmed name, but the length and control checks use the name as
    // given.
    return !t.empty() && name.size() <= kMaxStationName && !hasForbiddenControl(name, TextKind::name);
}

bool validNodeAddress(std::string_view a) {
    if (a.empty() || a.size() > kMaxNodeAddress) return false;
    if (a.starts_with("http://")) {
        a.remove_prefix(7);
    } else if (a.starts_with("https://")) {
        a.remove_prefix(8);
    }
    const auto colon = a.rfind(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view host = a.substr(0, colon);
    const std::string_view port = a.substr(colon + 1);
    // At most five digits keeps std::stoi within int range, so it cannot throw for a port that
    // gets this far. Port 0 and ports 65536 to 99999 are refused next.
    if (!digitsOnly(port) || port.size() > 5) return false;
    const int p = std::stoi(std::string(port));
    if (p < 1 || p > 65535) return false;
    return validHostName(host) || validIpv6(host);
}

CheckedSlots checkSlots(const Json& slots) {
    if (!slots.is_array()) return {at("slots", "slots must be a list"), {}};
    if (slots.size() > kMaxSlots) {
        return {at("slots", "a station has at most " + std::to_string(kMaxSlots) + " slots"), {}};
    }
    Json out = Json::array();
    std::set<std::string> names;
    std::set<std::string> addresses;
    std::set<std::string> fixtures;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const std::string field = "slots[" + std::to_string(i) + "]";
        const Json& s = slots[i];
        if (!s.is_object()) return {at(field, field + " must be an object"), {}};
        std::string name;
        std::string address;
        std::string fixture;
        if (auto f = textField(s, "name", field + ".name", kMaxSlotName, true, name)) return {f, {}};
        if (auto f = textField(s, "address", field + ".address", kMaxNodeAddress, true, address)) return {f, {}};
        if (!validNodeAddress(address)) {
            return {at(field + ".address", "a node address is host:port, such as 192.0.2.10:3000"), {}};
        }
        if (auto f = textField(s, "fixture", field + ".fixture", kMaxFixture, false, fixture)) return {f, {}};
        if (fixture.find(' ') != std::string::npos) {
            return {at(field + ".fixture", "a fixture barcode holds no spaces"), {}};
        }
        // Repeats are found by exact, case-sensitive comparison after trimming. A blank fixture
        // skips its check, so several slots may leave it out.
        if (!names.insert(name).second) return {at(field + ".name", "another slot has the name " + name), {}};
        if (!addresses.insert(address).second) {
            return {at(field + ".address", "another slot has the node " + address), {}};
        }
        if (!fixture.empty() && !fixtures.insert(fixture).second) {
            return {at(field + ".fixture", "another slot has the fixture " + fixture), {}};
        }
        out.push_back(Json{{"name", name}, {"address", address}, {"fixture", fixture}});
    }
    return {std::nullopt, out.dump()};
}

}  // namespace kelpo::station
