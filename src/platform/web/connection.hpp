#pragma once

// What the accept loop shares with the connections (serveConnection itself is declared in
// server.hpp).

#include <shared_mutex>

namespace kelpo::web {

// Held (shared) by connection threads while they open their descriptors, and alone by the
// accept loop while it gives its spare descriptor up for a moment: a connection thread could
// otherwise take the freed slot and keep it for as long as its connection lasts, leaving the
// queued clients waiting until some connection ends.
std::shared_mutex& descriptorGate();

}  // namespace kelpo::web
