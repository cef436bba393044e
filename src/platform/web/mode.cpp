/*
 * Reads KELPO_MODE once while the program loads and keeps the result in a namespace constant; an
 * unknown value ends the process with exit status 2. mode and isDebugging return that constant,
 * and debugPrint writes prefixed lines to standard error only in debug mode.
 */
#include "platform/web/mode.hpp"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/sys/log.hpp"
#include "platform/sys/text.hpp"

namespace kelpo::web {

// A null or empty value counts as debug. On false, out is left untouched.
bool parseMode(const char* value, Mode& out) noexcept {
    if (value == nullptr || value[0] == '\0' || std::strcmp(value, "debug") == 0) {
        out = Mode::debug;
    } else if (std::strcmp(value, "release") == 0) {
        out = Mode::release;
    } else if (std::strcmp(value, "test") == 0) {
        out = Mode::test;
    } else {
        return false;
    }
    return true;
}

namespace {

Mode modeFromEnvironment() {
    const char* value = std::getenv(kModeVariable);
    Mode m = Mode::debug;
    // value is not null here, since null parses as debug.
    if (!parseMode(value, m)) {
        std::string message =
            std::string(kModeVariable) + " unknown: " + value + " (available mode: debug release test)\n";
        sys::writeAll(STDERR_FILENO, message);
        ::_exit(2);
    }
    return m;
}

// Read while the program is loaded, before main runs, so a refused value stops the
// process before any start-up work.
const Mode kMode = modeFromEnvironment();

}  // namespace

Mode mode() noexcept { return kMode; }
bool isDebugging() noexcept { return kMode == Mode::debug; }

void debugPrint(const char* format, ...) {
    if (!isDebugging()) {
        return;
    }
    std::va_list args;
    va_start(args, format);
    std::string line = "[kelpo-debug] " + sys::formatText(format, args);
    va_end(args);
    // line always starts with the prefix, so back() has a character to read.
    if (line.back() != '\n') {
        line.push_back('\n');
    }
    sys::writeAll(STDERR_FILENO, line);
}

}  // namespace kelpo::web
