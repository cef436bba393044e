/*
 * Parses URL-encoded form data and header media types, and reads request bodies within a size
 * limit and a memory budget. walkQuery splits query pairs, checks each escape before unescapeInto
 * decodes it, and hands each pair to a callback; parseQuery keeps every pair and firstQueryValue
 * keeps one. Media types are read left to right by consume helpers that return the parsed piece
 * with the unread rest. RFC 2231 pieces are gathered by base name and joined only after all
 * parameters are read. readBodyLimited grows its buffer in doubling chunks and holds budget from
 * the BodySource before each growth.
 */
#include "platform/web/binding/form.hpp"
#include "platform/sys/text.hpp"

#include <algorithm>
#include <iterator>

namespace kelpo::web {
namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Wraps s in double quotes and puts a backslash before each quote and backslash, so error messages
// show the text unambiguously; a"b becomes "a\"b".
std::string quoted(std::string_view s) {
    std::string q;
    q.reserve(s.size() + 2);
    q.push_back('"');
    for (char c : s) {
        if (c == '"' || c == '\\') q.push_back('\\');
        q.push_back(c);
    }
    q.push_back('"');
    return q;
}

// Checks every escape of s; on a bad one gives false and up to three bytes from it.
bool checkEscapes(std::string_view s, std::string_view& bad) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') continue;
        // An escape needs two bytes after the %: for "a%4" (size 3, i 1), i + 2 equals the size,
        // so it fails and bad is "%4".
        if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
            bad = s.substr(i, 3);
            return false;
        }
        // Skips the two hex digits so they are not scanned again as the start of another escape.
        i += 2;
    }
    return true;
}

// Decodes %XY escapes (already checked) and, when plusIsSpace, "+".
void unescapeInto(std::string_view s, bool plusIsSpace, std::string& out) {
    // Clearing first lets callers reuse one buffer, even one whose content a callback has moved
    // away.
    out.clear();
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            // Reads s[i + 1] and s[i + 2] without bounds checks, so s must have passed
            // checkEscapes; "%41" gives 4 * 16 + 1 = 65.
            out.push_back(static_cast<char>(sys::hexValue(s[i + 1]) * 16 + sys::hexValue(s[i + 2])));
            i += 2;
        } else if (plusIsSpace && s[i] == '+') {
            out.push_back(' ');
        } else {
            out.push_back(s[i]);
        }
    }
}

// Calls fn(key, value) for each pair of query, stopping at the first fault.
template <class Fn>
sys::Status walkQuery(std::string_view query, Fn&& fn) {
    // Reused for every pair; fn gets them by reference and may move from them, because
    // unescapeInto clears them before each refill.
    std::string key;
    std::string value;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        // Without a later "&" the rest is the last pair and the loop ends after it; "a=1&&b"
        // yields "a=1", "" and "b".
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.find(';') != std::string_view::npos) {
            return sys::Error{"parse query: invalid semicolon separator in " + quoted(pair), 0};
        }
        if (pair.empty()) continue;
        const std::size_t eq = pair.find('=');
        const std::string_view k = pair.substr(0, eq);
        // Only the first "=" splits, so "a=b=c" gives key "a" and value "b=c"; a pair without "="
        // gets an empty value.
        const std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        std::string_view bad;
        // Both halves are checked before either is decoded, so fn never sees a pair with a
        // malformed escape.
        if (!checkEscapes(k, bad) || !checkEscapes(v, bad)) {
            return sys::Error{"parse query: invalid URL escape " + quoted(bad), 0};
        }
        unescapeInto(k, true, key);
        unescapeInto(v, true, value);
        // A false return from fn ends the walk early and still reports success.
        if (!fn(key, value)) break;
    }
    return {};
}

// ---- media types ----

bool isTSpecial(char c) { return std::string_view(R"(()<>@,;:\"/[]?=)").find(c) != std::string_view::npos; }

// Only printable ASCII outside the tspecials counts; space, control bytes, bytes from 0x7f up and
// every tspecial end a token.
bool isTokenChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && !isTSpecial(c);
}

// Bytes of the white-space character at the start of s (Unicode white space, as the
// header parsers of the platform trim it), or 0.
std::size_t leadingSpace(std::string_view s) {
    if (s.empty()) return 0;
    const auto b = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(s[i])); };
    switch (b(0)) {
        case ' ':
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
            return 1;
        default:
            break;
    }
    if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (s.size() >= 3) {
        // Packs the first three bytes into one value so each three-byte sequence is compared as a
        // single number; a range covers sequences that share their first two bytes.
        const unsigned cp = (b(0) << 16) | (b(1) << 8) | b(2);
        if (cp == 0xE19A80 || (cp >= 0xE28080 && cp <= 0xE2808A) || cp == 0xE280A8 || cp == 0xE280A9 ||
            cp == 0xE280AF || cp == 0xE2819F || cp == 0xE38080) {
            return 3;
        }
    }
    return 0;
}

// Tries the last one, two and three bytes and takes the first suffix that leadingSpace consumes
// whole; for text ending 0xC2 0xA0 the one-byte suffix fails and the two-byte suffix gives 2.
std::size_t trailingSpace(std::string_view s) {
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
        if (leadingSpace(s.substr(s.size() - n)) == n) return n;
    }
    return 0;
}

std::string_view trimLeft(std::string_view s) {
    while (std::size_t n = leadingSpace(s)) s.remove_prefix(n);
    return s;
}

std::string_view trim(std::string_view s) {
    s = trimLeft(s);
    while (std::size_t n = trailingSpace(s)) s.remove_suffix(n);
    return s;
}

// Splits off the leading token of v.
std::pair<std::string_view, std::string_view> consumeToken(std::string_view v) {
    // Stops at the first non-token byte; when v starts with one, the token is empty and rest is v
    // itself.
    const auto it = std::find_if(v.begin(), v.end(), [](char c) { return !isTokenChar(c); });
    const auto n = static_cast<std::size_t>(it - v.begin());
    return {v.substr(0, n), v.substr(n)};
}

// A token or a quoted string at the start of v; on failure the value is empty and rest is v.
std::pair<std::string, std::string_view> consumeValue(std::string_view v) {
    // On failure rest points at the same data as v, which is how consumeMediaParam tells failure
    // from an empty quoted string, whose rest starts past the closing quote.
    if (v.empty()) return {{}, v};
    if (v[0] != '"') {
        auto [token, rest] = consumeToken(v);
        return {std::string(token), rest};
    }
    std::string value;
    for (std::size_t i = 1; i < v.size(); ++i) {
        const char c = v[i];
        if (c == '"') return {value, v.substr(i + 1)};
        // A backslash escapes only a special character; before anything else it is a
        // literal backslash, as in unescaped Windows paths.
        if (c == '\\' && i + 1 < v.size() && isTSpecial(v[i + 1])) {
            value.push_back(v[i + 1]);
            ++i;
            continue;
        }
        if (c == '\r' || c == '\n') return {{}, v};
        value.push_back(c);
    }
    return {{}, v};  // no closing quote
}

struct Param {
    std::string name;  // empty when v holds no parameter
    std::string value;
    std::string_view rest;
};

// Reads one "; name=value" parameter and skips white space around each part; on failure the name
// is empty and rest is the untouched v. For "; Charset=utf-8 x" it gives "charset", "utf-8" and
// rest " x".
Param consumeMediaParam(std::string_view v) {
    std::string_view rest = trimLeft(v);
    if (rest.empty() || rest[0] != ';') return {{}, {}, v};
    rest = trimLeft(rest.substr(1));
    auto [name, afterName] = consumeToken(rest);
    if (name.empty()) return {{}, {}, v};
    rest = trimLeft(afterName);
    if (rest.empty() || rest[0] != '=') return {{}, {}, v};
    rest = trimLeft(rest.substr(1));
    auto [value, afterValue] = consumeValue(rest);
    // An empty value fails only when consumeValue left rest where it started, so name="" is
    // accepted.
    if (value.empty() && afterValue.data() == rest.data()) return {{}, {}, v};
    // Only the name is lower-cased; the value keeps its case.
    return {sys::lowerAscii(name), std::move(value), afterValue};
}

// token or token "/" token.
bool checkTypeTokens(std::string_view s, std::string& why) {
    // A single token such as "form-data" passes, as does "text/html"; "text/" fails after the
    // slash.
    auto [type, rest] = consumeToken(s);
    if (type.empty()) {
        why = "no media type";
        return false;
    }
    if (rest.empty()) return true;
    if (rest[0] != '/') {
        why = "expected slash after first token";
        return false;
    }
    auto [subtype, tail] = consumeToken(rest.substr(1));
    if (subtype.empty()) {
        why = "expected token after slash";
        return false;
    }
    if (!tail.empty()) {
        why = "unexpected content after media subtype";
        return false;
    }
    return true;
}

// Unlike query decoding, "+" stays a plus; on a bad escape out is left empty.
bool percentHexUnescape(std::string_view s, std::string& out) {
    std::string_view bad;
    if (!checkEscapes(s, bad)) {
        out.clear();
        return false;
    }
    unescapeInto(s, false, out);
    return true;
}

// charset'language'percent-encoded text, for the charsets us-ascii and utf-8.
bool decodeExtendedValue(std::string_view v, std::string& out) {
    // The language part between the quotes is skipped; "UTF-8''a%20b" decodes to "a b", and a
    // missing quote or another charset gives false.
    const std::size_t q1 = v.find('\'');
    if (q1 == std::string_view::npos) return false;
    const std::size_t q2 = v.find('\'', q1 + 1);
    if (q2 == std::string_view::npos) return false;
    const std::string charset = sys::lowerAscii(v.substr(0, q1));
    if (charset != "us-ascii" && charset != "utf-8") return false;
    return percentHexUnescape(v.substr(q2 + 1), out);
}

using Params = std::vector<std::pair<std::string, std::string>>;

std::string* findParam(Params& params, std::string_view name) {
    for (auto& [k, v] : params) {
        if (k == name) return &v;
    }
    return nullptr;
}

// Replaces an existing name's value instead of adding an entry, so a joined RFC 2231 value
// overrides a plain parameter of the same base name.
void setParam(Params& params, std::string name, std::string value) {
    if (std::string* old = findParam(params, name)) {
        *old = std::move(value);
    } else {
        params.emplace_back(std::move(name), std::move(value));
    }
}

// Joins the RFC 2231 pieces of one parameter: name* alone, or name*0, name*1*, ...
void joinContinuation(Params& params, const std::string& base, Params& pieces) {
    std::string joined;
    // A lone name* takes precedence and numbered pieces are then ignored; if it fails to decode,
    // params stay as they were.
    if (std::string* single = findParam(pieces, base + "*")) {
        if (decodeExtendedValue(*single, joined)) setParam(params, base, std::move(joined));
        return;
    }
    bool valid = false;
    // Numbers run from 0 and the first missing one ends the join, so pieces after a gap are
    // dropped; for each n a plain name*n is preferred to name*n*.
    for (std::size_t n = 0;; ++n) {
        const std::string simple = base + "*" + std::to_string(n);
        if (std::string* v = findParam(pieces, simple)) {
            valid = true;
            joined += *v;
            continue;
        }
        std::string* encoded = findParam(pieces, simple + "*");
        if (encoded == nullptr) break;
        valid = true;
        std::string decoded;
        // Only piece 0 carries the charset'language' prefix; later encoded pieces are just
        // percent-decoded, and one that fails adds nothing. title*0*=utf-8''a with title*1*=%20b
        // gives "a b".
        if (n == 0) {
            if (decodeExtendedValue(*encoded, decoded)) joined += decoded;
        } else {
            percentHexUnescape(*encoded, decoded);
            joined += decoded;
        }
    }
    // Without a piece 0 nothing is set, leaving any plain parameter of that base name alone.
    if (valid) setParam(params, base, std::move(joined));
}

}  // namespace

void FormValues::add(std::string key, std::string value) { entries_.emplace_back(std::move(key), std::move(value)); }

// A linear scan in insertion order, so the earliest pair for key wins.
const std::string* FormValues::first(std::string_view key) const {
    for (const auto& [k, v] : entries_) {
        if (k == key) return &v;
    }
    return nullptr;
}

sys::Result<FormValues> parseQuery(std::string_view query) {
    FormValues values;
    // Moves walkQuery's buffers into values; they are cleared before the next pair is decoded into
    // them.
    sys::Status st = walkQuery(query, [&](std::string& k, std::string& v) {
        values.add(std::move(k), std::move(v));
        return true;
    });
    if (!st) return st.error();
    return values;
}

sys::Result<std::optional<std::string>> firstQueryValue(std::string_view query, std::string_view key) {
    std::optional<std::string> found;
    sys::Status st = walkQuery(query, [&](std::string& k, std::string& v) {
        // v is copied, not moved, because later pairs reuse the buffer.
        if (!found && k == key) found = v;
        return true;  // the rest must still be well-formed
    });
    if (!st) return st.error();
    return found;
}

// Names are stored lower-cased, so callers must pass a lower-case name for the exact comparison.
const std::string* MediaType::param(std::string_view name) const {
    for (const auto& [k, v] : params) {
        if (k == name) return &v;
    }
    return nullptr;
}

sys::Result<MediaType> parseMediaType(std::string_view value) {
    const auto fail = [&](std::string_view why) {
        return sys::Error{"parse media type " + quoted(value) + ": " + std::string(why), 0};
    };
    // The type ends at the first ";"; without one, base is all of value and the parameter loop
    // never runs.
    const std::string_view base = value.substr(0, value.find(';'));
    MediaType mt;
    mt.type = sys::lowerAscii(trim(base));
    std::string why;
    if (!checkTypeTokens(mt.type, why)) return fail(why);

    // Pieces of RFC 2231 parameters ("name*", "name*0", ...), by base name.
    std::vector<std::pair<std::string, Params>> continuation;
    // v starts at the ";" itself, as consumeMediaParam expects.
    std::string_view v = value.substr(base.size());
    while (!v.empty()) {
        v = trimLeft(v);
        if (v.empty()) break;
        Param p = consumeMediaParam(v);
        if (p.name.empty()) {
            // Any other unparsable remainder, such as "; =x" or a stray token, fails.
            if (trim(v) == ";") break;  // a trailing semicolon is no error
            return fail("invalid media parameter");
        }
        Params* target = &mt.params;
        // Starred names are grouped by the part before the first "*", so "title*0" and "title*1*"
        // share the bucket "title".
        if (const std::size_t star = p.name.find('*'); star != std::string::npos) {
            const std::string baseName = p.name.substr(0, star);
            auto it = std::find_if(continuation.begin(), continuation.end(),
                                   [&](const auto& e) { return e.first == baseName; });
            if (it == continuation.end()) {
                continuation.emplace_back(baseName, Params{});
                it = std::prev(continuation.end());
            }
            target = &it->second;
        }
        // The same name twice with the same value is tolerated; a plain name and its starred forms
        // sit in different lists and never clash here.
        if (std::string* old = findParam(*target, p.name)) {
            if (*old != p.value) return fail("duplicate parameter name");
        } else {
            target->emplace_back(std::move(p.name), std::move(p.value));
        }
        v = p.rest;
    }
    // Joined after the loop, so pieces may arrive in any order.
    for (auto& [baseName, pieces] : continuation) {
        joinContinuation(mt.params, baseName, pieces);
    }
    return mt;
}

// Parses and discards the result, keeping only whether the value is well-formed.
sys::Status checkMediaType(std::string_view contentType) {
    auto mt = parseMediaType(contentType);
    if (!mt) return mt.error();
    return {};
}

sys::Result<std::string> readBodyLimited(BodySource& body, std::size_t limit, std::size_t perByte) {
    const auto tooLarge = [limit] {
        return sys::Error{"read request body: larger than " + std::to_string(limit) + " bytes (too large)", 0};
    };
    const auto noRoom = [] {
        return sys::Error{"read request body: the bodies held in memory leave no room for it", kBodyMemoryFull};
    };
    std::string data;
    std::size_t held = 0;             // capacity counted against the budget
    std::size_t ceiling = limit + 1;  // never more is asked for: one byte past what may come
    // With a stated length the limit is checked before any read, and room for every stated byte
    // plus one is held up front.
    if (const auto stated = body.length()) {
        if (*stated > limit) return tooLarge();
        // Its room is known: held at once, before anything is read.
        ceiling = static_cast<std::size_t>(*stated) + 1;
        if (!body.hold(perByte * ceiling)) return noRoom();
        held = ceiling;
        data.reserve(ceiling);
    }
    // Reads start small and double: most bodies are a few dozen bytes, and each read first
    // zero-fills the room it asks for.
    constexpr std::size_t kMaxChunk = 64 * 1024;
    std::size_t chunk = 512;
    for (;;) {
        // want never takes data past ceiling; with limit 1000 and no stated length, reads ask for
        // 512, then 489, and reaching 1001 bytes fails the check below.
        const std::size_t want = std::min(chunk, ceiling - data.size());
        chunk = std::min(chunk * 2, kMaxChunk);
        const std::size_t old = data.size();
        // Budget is held only for room not held yet, times perByte, before the string may
        // reallocate.
        if (old + want > held) {
            // The string at least doubles when it grows: that much room is held first.
            const std::size_t room = std::max(old + want, 2 * data.capacity());
            if (!body.hold(perByte * (room - held))) return noRoom();
            held = room;
            data.reserve(room);
        }
        data.resize(old + want);
        auto n = body.read(data.data() + old, want);
        if (!n) return n.error();
        // Drops the zero-filled tail that the read did not fill.
        data.resize(old + *n);
        // A zero-byte read ends the body, and what was read so far is returned.
        if (*n == 0) return data;
        if (data.size() > limit) {
            return tooLarge();
        }
    }
}

}  // namespace kelpo::web
