#pragma once

// A command prefix given in an environment variable (words split at blanks, e.g.
// "qemu-arm -L /usr/arm-linux-gnueabihf"), used to run a program under test through an
// emulator.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace kelpo::test {

// The words of the variable; the first one, when it names no directory, is looked up on
// this process's PATH, since the program under test may be given a PATH of its own.
inline std::vector<std::string> commandWords(const char* variable) {
    std::vector<std::string> words;
    const char* value = std::getenv(variable);
    std::istringstream in(value != nullptr ? value : "");
    for (std::string w; in >> w;) words.push_back(w);
    if (!words.empty() && words[0].find('/') == std::string::npos) {
        const char* pathValue = std::getenv("PATH");
        std::istringstream path(pathValue != nullptr && pathValue[0] != '\0' ? pathValue : "/usr/bin:/bin");
        for (std::string dir; std::getline(path, dir, ':');) {
            const std::filesystem::path candidate = std::filesystem::path(dir) / words[0];
            if (::access(candidate.c_str(), X_OK) == 0) {
                words[0] = candidate.string();
                break;
            }
        }
    }
    return words;
}

}  // namespace kelpo::test
