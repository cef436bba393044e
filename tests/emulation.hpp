#pragma once

#include <cstdlib>

namespace kelpo::test {

// True when the test executable itself runs under a user-mode emulator (the board build's
// unit tests under qemu-user; the stage sets KELPO_EMULATOR). Some kernel interfaces are not
// carried through such an emulator; the tests that need them skip there, saying why.
inline bool underEmulation() {
    const char* v = std::getenv("KELPO_EMULATOR");
    return v != nullptr && v[0] != '\0';
}

}  // namespace kelpo::test
