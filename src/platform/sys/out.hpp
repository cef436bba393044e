#pragma once

// Standard output of the whole process: the request log and the handlers' prints.

#include <string_view>

namespace kelpo::sys {

// Writes bytes to standard output, whole and in call order. The request log and the
// handlers' prints go through here: the bytes are handed to a writer thread that writes all
// it holds in one write(2), so they reach the descriptor shortly after the call returns
// (flushOut() waits for them). When the writer falls behind by 1 MiB, callers wait rather
// than queue more; when no writer thread can be started, each call writes its own bytes.
void writeOut(std::string_view bytes);

// Waits until everything handed to writeOut() has been written.
void flushOut() noexcept;

}  // namespace kelpo::sys
