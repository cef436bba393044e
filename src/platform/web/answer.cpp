#include "platform/web/answer.hpp"

#include <array>

namespace kelpo::web {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not valid
// (overlong forms, surrogates and code points above U+10FFFF are invalid).
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    // A continuation byte must lie inside the text and have the form 10xxxxxx, so a sequence cut
    // short at the end of the text yields 0.
    auto cont = [&](std::size_t k) {
        return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0U) == 0x80U;
    };
    if (b0 < 0x80U) {
        return 1;
    }
    // Lead bytes C0 and C1 could only give overlong two-byte forms, so the range starts at C2.
    if (b0 >= 0xC2U && b0 <= 0xDFU) {
        return cont(1) ? 2 : 0;
    }
    if (b0 >= 0xE0U && b0 <= 0xEFU) {
        if (!cont(1) || !cont(2)) {
            return 0;
        }
        const auto b1 = static_cast<unsigned char>(s[i + 1]);
        // E0 followed by a byte below A0 is an overlong form; ED followed by A0 or higher encodes
        // a surrogate, U+D800 to U+DFFF.
        if ((b0 == 0xE0U && b1 < 0xA0U) || (b0 == 0xEDU && b1 >= 0xA0U)) {
            return 0;
        }
        return 3;
    }
    if (b0 >= 0xF0U && b0 <= 0xF4U) {
        if (!cont(1) || !cont(2) || !cont(3)) {
            return 0;
        }
        const auto b1 = static_cast<unsigned char>(s[i + 1]);
        // F0 followed by a byte below 90 is overlong; F4 followed by 90 or higher goes past
        // U+10FFFF. Lead bytes F5 to FF and lone continuation bytes reach the final return 0.
        if ((b0 == 0xF0U && b1 < 0x90U) || (b0 == 0xF4U && b1 >= 0x90U)) {
            return 0;
        }
        return 4;
    }
    return 0;
}

// The ASCII bytes written as they are, as a table: every answer's keys and values pass
// through this test byte by byte.
constexpr auto kPlainJsonBytes = [] {
    std::array<bool, 256> plain{};
    for (unsigned c = 0x20U; c < 0x80U; ++c) {
        // Bytes below 0x20 and from 0x80 up stay false, so they take the slower path below.
        plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    }
    return plain;
}();

constexpr bool plainJsonByte(unsigned char c) noexcept { return kPlainJsonBytes[c]; }

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (plainJsonByte(c)) {
            // Runs of bytes that need no escape are copied at once.
            std::size_t end = i + 1;
            while (end < text.size() && plainJsonByte(static_cast<unsigned char>(text[end]))) ++end;
            out.append(text.substr(i, end - i));
            i = end;
            continue;
        }
        if (c < 0x80U) {
            switch (c) {
                case '"':
                    out.append("\\\"");
                    break;
                case '\\':
                    out.append("\\\\");
                    break;
                case '\n':
                    out.append("\\n");
                    break;
                case '\r':
                    out.append("\\r");
                    break;
                case '\t':
                    out.append("\\t");
                    break;
                default:
                    if (c < 0x20U || c == '<' || c == '>' || c == '&') {
                        out.append("\\u00");
                        out.push_back(kHex[c >> 4U]);
                        out.push_back(kHex[c & 0xFU]);
                    } else {
                        out.push_back(static_cast<char>(c));
                    }
            }
            ++i;
            continue;
        }
        const std::size_t n = utf8SequenceLength(text, i);
        if (n == 0) {
            out.append("\\ufffd");
            ++i;
            continue;
        }
        // U+2028 and U+2029 are E2 80 A8 / E2 80 A9.
        if (n == 3 && c == 0xE2U && static_cast<unsigned char>(text[i + 1]) == 0x80U &&
            (static_cast<unsigned char>(text[i + 2]) & 0xFEU) == 0xA8U) {
            // Masking the third byte with 0xFE matches only A8 and A9. These two line separators
            // are escaped even though they are valid UTF-8.
            out.append(static_cast<unsigned char>(text[i + 2]) == 0xA8U ? "\\u2028" : "\\u2029");
        } else {
            out.append(text.substr(i, n));
        }
        i += n;
    }
    out.push_back('"');
}

std::string encodeAnswer(const Answer& answer) {
    std::string out;
    out.reserve(64);
    appendAnswer(out, answer);
    return out;
}

void appendAnswer(std::string& out, const Answer& answer) {
    out.push_back('{');
    bool first = true;
    // An empty map writes "{}".
    for (const auto& [key, value] : answer) {
        if (!first) {
            out.push_back(',');
        }
        first = false;
        appendJsonString(out, key);
        out.push_back(':');
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::string>) {
                    appendJsonString(out, v);
                } else if constexpr (std::is_same_v<T, std::int64_t>) {
                    out.append(std::to_string(v));
                } else {
                    // RawJson text goes in exactly as MarshalJSON returned it, with no check or
                    // escaping.
                    out.append(v.text);
                }
            },
            value.get());
    }
    out.push_back('}');
}

}  // namespace kelpo::web
