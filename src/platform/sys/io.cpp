/*
 * Wraps write(2) and read(2) so callers get whole transfers: writeAll resumes after short writes
 * and signal interruptions, writeOnce retries only interruptions, readAll appends until end of
 * file. On failure errno is left from the failing call.
 */
#include "platform/sys/io.hpp"

#include <unistd.h>

#include <cerrno>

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
        // A short write resumes where it stopped: writing 10000 bytes, a return of 4096 leaves
        // 5904 for the next call.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

ssize_t writeOnce(int fd, std::string_view bytes) noexcept {
    ssize_t written;
    do {
        written = ::write(fd, bytes.data(), bytes.size());
    } while (written < 0 && errno == EINTR);
    return written;
}

bool readAll(int fd, std::string& out) {
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read of 0 is end of file; everything read before it, or before a failure, stays
        // appended to out.
        if (n == 0) {
            return true;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace kelpo::sys
