#pragma once

#include <string_view>

namespace kelpo::web {

// The framework mode, read once from KELPO_MODE when the program is loaded: absent, empty
// or "debug" give debug mode, "release" and "test" the quiet modes. Any other value ends
// the process at load with a message naming it.
enum class Mode {
    debug,
    release,
    test
};

inline constexpr const char* kModeVariable = "KELPO_MODE";

Mode mode() noexcept;
bool isDebugging() noexcept;

// A diagnostic line on standard error, in debug mode only: "[kelpo-debug] " and the text,
// with a line end added when missing.
void debugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The mode a value of the mode variable selects, or false for a value that is refused.
bool parseMode(const char* value, Mode& out) noexcept;

}  // namespace kelpo::web
