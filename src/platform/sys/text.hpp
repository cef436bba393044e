#pragma once

// Small text helpers over ASCII bytes, the one home for what the protocol code needs:
// header names, media types and codings compare without regard to ASCII case, and no
// locale may change how a byte reads.

#include <cstdarg>
#include <string>
#include <string_view>

namespace kelpo::sys {

constexpr char lowerAscii(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A copy with A-Z lowered; other bytes (UTF-8 included) as they are.
std::string lowerAscii(std::string_view s);

// Equal but for the case of A-Z.
bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept;

// Without leading and trailing blanks (space and horizontal tab, as in HTTP fields).
std::string_view trimBlanks(std::string_view s) noexcept;

// The value of a hexadecimal digit (either case), or -1.
constexpr int hexValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// printf-style formatting into a string; empty when the format cannot be applied.
std::string formatText(const char* format, std::va_list args) __attribute__((format(printf, 1, 0)));

// Percent-decodes a URL path; false when an escape is malformed.
bool unescapePath(std::string_view raw, std::string& out);
// Escapes a path for a Location header (unreserved characters and the path's own
// delimiters stay as they are).
std::string escapePath(std::string_view path);

}  // namespace kelpo::sys
