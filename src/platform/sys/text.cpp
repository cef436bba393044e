/*
 * Byte-wise ASCII helpers that no locale can affect: case folding and case-blind comparison,
 * trimming of spaces and tabs, printf-style formatting into a string, and percent-decoding and
 * encoding of URL paths. escapePath keeps only the bytes keepInPath accepts and writes every other
 * byte as an upper-case %XX escape; unescapePath turns each %XX back into one byte, using
 * hexValue.
 */
#include "platform/sys/text.hpp"

#include <cstdio>

namespace kelpo::sys {
namespace {

// Letters, digits, unreserved marks and path delimiters stay as written; every other byte,
// including each byte from 0x80 up, is escaped.
bool keepInPath(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    switch (c) {
        case '-':
        case '_':
        case '.':
        case '~':
        case '$':
        case '&':
        case '+':
        case ',':
        case '/':
        case ':':
        case ';':
        case '=':
        case '@':
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        c = lowerAscii(c);
    }
    return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Names usually match as written; only bytes that differ are folded.
        if (a[i] != b[i] && lowerAscii(a[i]) != lowerAscii(b[i])) {
            return false;
        }
    }
    return true;
}

std::string_view trimBlanks(std::string_view s) noexcept {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string formatText(const char* format, std::va_list args) {
    std::va_list copy;
    va_copy(copy, args);
    // A null buffer only measures the output, and the copy is used because vsnprintf consumes the
    // va_list it is given. A negative result (a format error) or zero leaves the text empty.
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    if (needed > 0) {
        // The extra byte holds the NUL terminator that vsnprintf writes; it is popped after.
        text.resize(static_cast<std::size_t>(needed) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        text.pop_back();
    }
    return text;
}

bool unescapePath(std::string_view raw, std::string& out) {
    out.clear();
    out.reserve(raw.size());
    std::size_t i = 0;
    for (;;) {
        // Runs without escapes are copied at once.
        const std::size_t pct = raw.find('%', i);
        if (pct == std::string_view::npos) {
            out.append(raw.substr(i));
            return true;
        }
        out.append(raw.substr(i, pct - i));
        // An escape needs two digits after the '%': for "a%4", pct is 1 and the size is 3, so 1 +
        // 2 >= 3 rejects it.
        if (pct + 2 >= raw.size()) {
            return false;
        }
        const int hi = hexValue(raw[pct + 1]);
        const int lo = hexValue(raw[pct + 2]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        // For "%2F", 2 * 16 + 15 = 47 gives '/'. Decoded bytes are never decoded again, because i
        // moves past all three characters.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i = pct + 3;
    }
}

std::string escapePath(std::string_view path) {
    static constexpr char kHexUpper[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if (keepInPath(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            // High nibble, then low nibble: a space (0x20) becomes "%20".
            out.push_back(kHexUpper[c >> 4U]);
            out.push_back(kHexUpper[c & 0xFU]);
        }
    }
    return out;
}

}  // namespace kelpo::sys
