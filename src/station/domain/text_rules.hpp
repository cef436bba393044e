#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "station/domain/fault.hpp"

// Which control characters a stored text may hold. A NUL would be cut by PostgreSQL's text
// parameters while the stored document keeps it, and the other C0 controls have no place in
// what a station shows or exports; tab and line ends are kept where a text is prose or a
// device's answer.
namespace kelpo::station {

enum class TextKind {
    name,   // a name, an identifier or a label: no C0 control at all
    prose,  // free text, a device's answer: tab, LF and CR allowed, no other C0 control
};

// Whether the text holds a C0 control (U+0000 to U+001F) that its kind does not allow.
constexpr bool hasForbiddenControl(std::string_view text, TextKind kind) noexcept {
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20) continue;
        if (kind == TextKind::prose && (c == '\t' || c == '\n' || c == '\r')) continue;
        return true;
    }
    return false;
}

// The refusal's message for a field of that kind.
inline std::string controlMessage(const std::string& field, TextKind kind) {
    return field + (kind == TextKind::prose ? " must not hold control characters other than tab and line ends"
                                            : " must not hold control characters (tab and line ends included)");
}

// The refusal of a text holding a control character its kind does not allow, or nothing:
// 422 for a member of a body, 400 for a parameter of a query (as the API's other refusals).
inline std::optional<Fault> controlFault(std::string_view text, const std::string& field, TextKind kind,
                                         int status = 422) {
    if (!hasForbiddenControl(text, kind)) return std::nullopt;
    return Fault{status, controlMessage(field, kind), field};
}

}  // namespace kelpo::station
