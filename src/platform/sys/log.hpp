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

// Writes bytes to standard output, whole and in call order. The request log and the
// handlers' prints go through here: the bytes are handed to a writer thread that writes all
// it holds in one write(2), so they reach the descriptor shortly after the call returns
// (flushOut() waits for them). When the writer falls behind by 1 MiB, callers wait rather
// than queue more; when no writer thread can be started, each call writes its own bytes.
void writeOut(std::string_view bytes);

// Waits until everything handed to writeOut() has been written.
void flushOut() noexcept;

// Local date and time as "YYYY/MM/DD HH:MM:SS" (no trailing blank).
std::string_view localTimeText(char (&buffer)[32]) noexcept;

// An answer is about to be sent: once the process has begun to end (exitNow), no answer goes
// out any more, and the caller waits here for the end. Each call is matched by answerLogged()
// once the request's log line was handed to writeOut(): the end waits (briefly) for the
// answers in between, so every answer that went out has its log line written.
void answerStarts() noexcept;
void answerLogged() noexcept;

// Ends the process at once with the given status, without running static destructors under
// live threads. What writeOut() holds is written first as far as standard output takes it
// within a short bound (0.1 s for the answers in flight, 0.1 s for the writing): an ending
// process never waits for a reader of standard output that does not read.
[[noreturn]] void exitNow(int status) noexcept;

}  // namespace kelpo::sys
