#pragma once

#include <string_view>

namespace kelpo::sys {

// The process log on standard error. Every line starts with the local time as
// "YYYY/MM/DD HH:MM:SS " and ends with exactly one added line end when the message
// has none. A line is written with a single write(2) so concurrent lines never mix.
void log(std::string_view message);

// printf-style variant of log().
void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes bytes to a descriptor whole, retrying short writes and EINTR.
// Returns false when the descriptor refuses (the bytes are then dropped).
bool writeAll(int fd, std::string_view bytes) noexcept;

// Local date and time as "YYYY/MM/DD HH:MM:SS" (no trailing blank).
std::string_view localTimeText(char (&buffer)[32]) noexcept;

// Flushes standard output and error and ends the process at once with the given status,
// without running static destructors under live threads.
[[noreturn]] void exitNow(int status) noexcept;

}  // namespace kelpo::sys
