#include "platform/sys/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

// Builds with AddressSanitizer check for leaks at a normal exit only; the immediate exit
// below runs that check itself, so a leak still fails the process.
#if defined(__SANITIZE_ADDRESS__)
#define KELPO_LEAK_CHECK_AT_EXIT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELPO_LEAK_CHECK_AT_EXIT 1
#endif
#endif
#if defined(KELPO_LEAK_CHECK_AT_EXIT)
#include <sanitizer/lsan_interface.h>
#endif

namespace kelpo::sys {

bool writeAll(int fd, std::string_view bytes) noexcept {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string_view localTimeText(char (&buffer)[32]) noexcept {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S", &tm);
    return {buffer, n};
}

void log(std::string_view message) {
    char when[32];
    std::string line;
    line.reserve(message.size() + 24);
    line.append(localTimeText(when));
    line.push_back(' ');
    line.append(message);
    if (line.back() != '\n') {
        line.push_back('\n');
    }
    writeAll(STDERR_FILENO, line);
}

void logf(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    if (needed > 0) {
        text.resize(static_cast<std::size_t>(needed) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        text.pop_back();
    }
    va_end(args);
    log(text);
}

void exitNow(int status) noexcept {
    std::fflush(stdout);
    std::fflush(stderr);
#if defined(KELPO_LEAK_CHECK_AT_EXIT)
    __lsan_do_leak_check();  // ends the process with the sanitizer's status on a leak
#endif
    ::_exit(status);
}

}  // namespace kelpo::sys
