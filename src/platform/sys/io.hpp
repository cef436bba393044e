#pragma once

// Whole reads and writes on a descriptor, retrying what the kernel cuts short.

#include <sys/types.h>

#include <string>
#include <string_view>

namespace kelpo::sys {

// Writes bytes to a descriptor whole, retrying short writes and EINTR.
// Returns false when the descriptor refuses (the bytes are then dropped; errno says why).
bool writeAll(int fd, std::string_view bytes) noexcept;

// One write(2) of the bytes, retried only when a signal interrupted it: for an append
// descriptor whose blocks must stay whole. Returns what write(2) returned.
ssize_t writeOnce(int fd, std::string_view bytes) noexcept;

// Reads the descriptor to its end into `out` (appended), retrying EINTR. False when a read
// fails (errno says why).
bool readAll(int fd, std::string& out);

}  // namespace kelpo::sys
