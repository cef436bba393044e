#pragma once

#include <cstddef>
#include <string_view>

#include "platform/sys/error.hpp"

namespace kelpo::web {

class ConnectionSlot;
class Engine;

// Stack of each connection thread. A 32-bit process holds about 500 threads with the
// default 8 MiB stacks and many thousands with this.
inline constexpr std::size_t kConnectionStackSize = 256 * 1024;

// Serves HTTP/1.1 on the address (":PORT" for every interface), one thread per
// connection, until accepting fails for good. Returns the failure.
sys::Error serve(const Engine& engine, std::string_view address);

// Serves one accepted connection on the calling thread until it closes; takes ownership
// of the descriptor and of its entry in the server's connection table, if any.
void serveConnection(const Engine& engine, int fd, ConnectionSlot* slot = nullptr);

}  // namespace kelpo::web
