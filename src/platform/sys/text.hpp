#pragma once

// Small text helpers over ASCII bytes, the one home for what the protocol code needs:
// header names, media types and codings compare without regard to ASCII case, and no
// locale may change how a byte reads.

#include <string>
#include <string_view>

namespace kelpo::sys {

constexpr char lowerAscii(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string lowerAscii(std::string s) {
    for (char& c : s) {
        c = lowerAscii(c);
    }
    return s;
}

inline std::string lowerAscii(std::string_view s) { return lowerAscii(std::string(s)); }
inline std::string lowerAscii(const char* s) { return lowerAscii(std::string(s)); }

}  // namespace kelpo::sys
