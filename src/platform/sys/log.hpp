#pragma once

// The process log on standard error. The writing of standard output, whole writes and the
// end of the process have headers of their own, included here for their many users.

#include <string_view>

#include "platform/sys/ending.hpp"
#include "platform/sys/io.hpp"
#include "platform/sys/out.hpp"

namespace kelpo::sys {

// The process log on standard error. Every line starts with the local time as
// "YYYY/MM/DD HH:MM:SS " and ends with exactly one added line end when the message
// has none. A line is written with a single write(2) so concurrent lines never mix.
void log(std::string_view message);

// printf-style variant of log().
void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Local date and time as "YYYY/MM/DD HH:MM:SS" (no trailing blank).
std::string_view localTimeText(char (&buffer)[32]) noexcept;

}  // namespace kelpo::sys
