/*
 * Holds the three steps that begin every handler chain and the helpers behind them. logger times
 * the rest of the chain around ctx.next(), then fills a LogLineView that appendLogLine turns into
 * one line: a fixed-size LogHead whose fields are padded by displayColumns, followed by the path,
 * query and error lines. recovery catches what later steps throw, writes a stack report to
 * standard error and answers 500, except for a broken connection, which it records and aborts.
 * cors answers from header values built once by corsHeaders. The log time and the log line buffer
 * are cached per thread, so the request path needs no locking.
 */
#include "platform/web/steps.hpp"

#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <string_view>
#include <vector>

#include "platform/sys/log.hpp"
#include "platform/sys/text.hpp"
#include "platform/web/mode.hpp"

namespace kelpo::web {
namespace {

// Ends any colour sequence; it is also the sequence for an unknown method, and appendLogLine uses
// an empty string in its place when colour is off.
constexpr std::string_view kReset = "\033[0m";
// The log line's leading part up to the path was always formatted into 256 bytes.
constexpr std::size_t kLogHeadLimit = 255;

// Picks by status class: 2xx, 3xx and 4xx each have their own sequence, and everything else (1xx,
// 5xx, any out-of-range code) gets the last one.
std::string_view statusColour(int code) {
    if (code >= 200 && code < 300) return "\033[97;42m";
    if (code >= 300 && code < 400) return "\033[90;47m";
    if (code >= 400 && code < 500) return "\033[90;43m";
    return "\033[97;41m";
}

// Exact, case-sensitive match, so "get" or any other method gets kReset and no colour.
std::string_view methodColour(std::string_view method) {
    if (method == "GET") return "\033[97;44m";
    if (method == "POST") return "\033[97;46m";
    if (method == "PUT") return "\033[90;43m";
    if (method == "DELETE") return "\033[97;41m";
    if (method == "PATCH") return "\033[97;42m";
    if (method == "HEAD") return "\033[97;45m";
    if (method == "OPTIONS") return "\033[90;47m";
    return kReset;
}

// 24 bytes hold the 20 digits of the largest 64-bit value, so to_chars cannot run out of room.
void appendDecimal(std::string& out, std::uint64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Decimal text of v / 10^digits with trailing zeros of the fraction dropped.
void appendFixedPoint(std::string& out, std::uint64_t v, int digits) {
    // scale is 10^digits; callers pass at most 9, so it cannot overflow.
    std::uint64_t scale = 1;
    for (int i = 0; i < digits; ++i) scale *= 10;
    appendDecimal(out, v / scale);
    std::uint64_t frac = v % scale;
    if (frac == 0) {
        return;
    }
    // Example: v=1500, digits=3 gives integer 1 and frac 500, reduced to 5 with width 1, so "1.5";
    // v=1005 keeps frac 5 at width 3, so "1.005".
    int width = digits;
    while (frac % 10 == 0) {
        frac /= 10;
        --width;
    }
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, frac);
    out.push_back('.');
    // Restores the leading zeros lost by printing the fraction as an integer: width 3 and "5" add
    // two zeros.
    out.append(static_cast<std::size_t>(width) - static_cast<std::size_t>(r.ptr - buf), '0');
    out.append(buf, r.ptr);
}

void appendLatency(std::string& out, std::chrono::nanoseconds d) {
    const std::int64_t ns = d.count();
    if (ns == 0) {
        out += "0s";
        return;
    }
    const bool negative = ns < 0;
    // Negating ns+1 and adding 1 back keeps the most negative int64, whose magnitude does not fit
    // in int64, from overflowing.
    const std::uint64_t u = negative ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
    if (negative) {
        out.push_back('-');
    }
    // Below 1000 ns the count is printed as is; microseconds and milliseconds carry 3 and 6
    // fractional digits, trailing zeros dropped.
    if (u < 1000) {
        appendDecimal(out, u);
        out += "ns";
    } else if (u < 1000000) {
        appendFixedPoint(out, u, 3);
        out += "µs";
    } else if (u < 1000000000) {
        appendFixedPoint(out, u, 6);
        out += "ms";
    } else {
        // Example: 90.5 s is 90,500,000,000 ns: minutes is 1, so "1m", and the 30,500,000,000 ns
        // left print as "30.5s", giving "1m30.5s"; exactly two hours prints "2h0m0s".
        const std::uint64_t minutes = u / 60000000000ULL;
        if (minutes >= 60) {
            appendDecimal(out, minutes / 60);
            out.push_back('h');
        }
        if (minutes > 0) {
            appendDecimal(out, minutes % 60);
            out.push_back('m');
        }
        appendFixedPoint(out, u % 60000000000ULL, 9);
        out.push_back('s');
    }
}

// Code points that a terminal shows in two columns: the wide and full-width blocks.
bool isWide(char32_t c) {
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) || (c >= 0x3041 && c <= 0x33FF) ||
           (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
           (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
           (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
           (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x20000 && c <= 0x3FFFD);
}

// Code points that take no column of their own: combining marks and zero-width characters.
bool isZeroWidth(char32_t c) {
    return (c >= 0x0300 && c <= 0x036F) || (c >= 0x200B && c <= 0x200F) || (c >= 0x20D0 && c <= 0x20FF) ||
           (c >= 0xFE20 && c <= 0xFE2F) || c == 0xFEFF;
}

}  // namespace

std::size_t displayColumns(std::string_view text) {
    // Every request pads four short ASCII fields: one column per byte, found without
    // decoding (decoding them was a fifth of the work of answering a ping).
    std::size_t i = 0;
    // Tests eight bytes at a time; the first word holding a byte with its high bit set stops the
    // loop at that word's start, where the byte loop picks up, and memcpy reads the word without
    // any alignment requirement.
    for (std::uint64_t word = 0; i + sizeof word <= text.size(); i += sizeof word) {
        std::memcpy(&word, text.data() + i, sizeof word);
        if ((word & 0x8080808080808080ULL) != 0) {
            break;
        }
    }
    // Every byte before i is ASCII, so the count so far equals the byte count.
    std::size_t columns = i;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80U) {
            ++columns;
            ++i;
            continue;
        }
        // Lead bytes 0x80–0xC1 and 0xF5–0xFF keep length 1 and the byte itself as c, which lies in
        // no wide or zero-width range, so they count one column like invalid bytes.
        std::size_t len = 1;
        char32_t c = b;
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
            c = b & 0x1Fu;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            c = b & 0x0Fu;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            c = b & 0x07u;
        }
        // A sequence cut short by the end of the text is invalid; the loop stops at the first byte
        // that is not a continuation byte, adding six bits per byte.
        bool valid = len == 1 || i + len <= text.size();
        for (std::size_t k = 1; valid && k < len; ++k) {
            const auto cont = static_cast<unsigned char>(text[i + k]);
            valid = (cont & 0xC0u) == 0x80u;
            c = (c << 6) | (cont & 0x3Fu);
        }
        // Overlong, surrogate and out-of-range forms are invalid too.
        if (valid && len == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) valid = false;
        if (valid && len == 4 && (c < 0x10000 || c > 0x10FFFF)) valid = false;
        // Only the lead byte is consumed, so the following byte is examined again as a start of
        // its own.
        if (!valid) {
            // A terminal shows a byte that begins no valid sequence as one replacement mark.
            ++columns;
            ++i;
            continue;
        }
        // Example: "中" (three bytes) counts 2 columns, and "e" followed by a combining acute
        // accent counts 1.
        columns += isZeroWidth(c) ? 0U : isWide(c) ? 2U : 1U;
        i += len;
    }
    return columns;
}

namespace {

// The leading part of a log line, written into a fixed buffer that keeps its first
// kLogHeadLimit bytes: every request writes one, and growing a string piece by piece
// showed in the profile.
class LogHead {
public:
    // Copies only what still fits and drops the rest silently, so size_ never exceeds the buffer.
    void put(std::string_view text) noexcept {
        const std::size_t n = std::min(text.size(), sizeof buf_ - size_);
        std::memcpy(buf_ + size_, text.data(), n);
        size_ += n;
    }
    void put(char c) noexcept {
        if (size_ < sizeof buf_) buf_[size_++] = c;
    }
    void blanks(std::size_t n) noexcept {
        n = std::min(n, sizeof buf_ - size_);
        std::memset(buf_ + size_, ' ', n);
        size_ += n;
    }
    // Text right-aligned (or left-aligned) in a field of at least width terminal columns.
    void padded(std::string_view text, std::size_t width, bool leftAligned) noexcept {
        // Counting columns rather than bytes keeps multibyte text aligned; text wider than the
        // field is not cut, it just gets no padding.
        const std::size_t columns = displayColumns(text);
        const std::size_t pad = columns < width ? width - columns : 0;
        if (!leftAligned) blanks(pad);
        put(text);
        if (leftAligned) blanks(pad);
    }
    [[nodiscard]] std::string_view text() const noexcept { return {buf_, size_}; }

private:
    // Not NUL-terminated: text() returns exactly size_ bytes.
    char buf_[kLogHeadLimit];
    std::size_t size_ = 0;
};

// Formatted once per second and thread: the local-time conversion takes a process-wide lock
// and strftime is slow, and every request writes this. The zone can only change its offset
// on a whole second, so the text stays exact.
const std::string& localLogTime(std::time_t now) {
    // Thread-local, so no locking; the returned reference stays valid until the same thread asks
    // for another second.
    thread_local std::time_t cachedSecond = -1;
    thread_local std::string cached;
    if (now != cachedSecond) {
        std::tm tm{};
        ::localtime_r(&now, &tm);
        char buf[32];
        // strftime returns 0 when the text does not fit, which leaves the cached time empty.
        const std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d - %H:%M:%S", &tm);
        cached.assign(buf, n);
        cachedSecond = now;
    }
    return cached;
}

// Colour only when standard output is a terminal and TERM is not "dumb"; an unset TERM still
// allows colour.
bool colourOutput() {
    const char* term = std::getenv("TERM");
    return ::isatty(STDOUT_FILENO) == 1 && !(term != nullptr && std::string_view(term) == "dumb");
}

std::string stackText() {
    void* frames[64];
    // At most 64 frames; when backtrace_symbols returns null, each frame prints as "?", and the
    // single block it returns is freed in one call.
    const int n = ::backtrace(frames, 64);
    std::string out;
    char** symbols = ::backtrace_symbols(frames, n);
    for (int i = 0; i < n; ++i) {
        out += symbols != nullptr ? symbols[i] : "?";
        out += '\n';
    }
    std::free(symbols);  // NOLINT(cppcoreguidelines-no-malloc)
    return out;
}

void writeReport(std::string_view body) {
    char when[32];
    // The report starts with two blank lines and a colour sequence, ends with kReset, and goes to
    // standard error in one writeAll call.
    std::string report = "\n\n\033[31m";
    report += sys::localTimeText(when);
    report += ' ';
    report += body;
    report += kReset;
    report += '\n';
    sys::writeAll(STDERR_FILENO, report);
}

void reportPanic(Context& ctx, std::string_view what) {
    char buf[256];
    // snprintf cuts the heading at 256 bytes; the request head is added only when isDebugging() is
    // true.
    std::snprintf(buf, sizeof buf, "[Recovery] %s panic recovered:\n", localLogTime(ctx.clock().now()).c_str());
    std::string body = buf;
    if (isDebugging()) {
        body += ctx.request().head();
        body += '\n';
    }
    body += what;
    body += '\n';
    body += stackText();
    writeReport(body);
}

// Capitalises the first letter and each letter after a '-', lowering the rest: "x-requested-with"
// becomes "X-Requested-With".
std::string canonicalHeaderName(std::string_view name) {
    std::string out;
    bool upper = true;
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        out.push_back(static_cast<char>(upper ? std::toupper(c) : std::tolower(c)));
        upper = ch == '-';
    }
    return out;
}

// Joins canonicalised entries with "," after trimming and removing case-insensitive
// duplicates.
std::string joinUnique(std::initializer_list<std::string_view> items, bool headerNames) {
    std::vector<std::string> seen;
    std::string out;
    for (std::string_view item : items) {
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        // Method names are lowered and then raised, so they come out in capitals; only spaces are
        // trimmed.
        std::string value = headerNames ? canonicalHeaderName(item) : sys::lowerAscii(item);
        if (!headerNames) {
            for (char& c : value) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        bool dup = false;
        // Duplicates are compared in lower case, so {"get", " GET "} yields "GET".
        for (const auto& s : seen) dup = dup || sys::lowerAscii(s) == sys::lowerAscii(value);
        if (dup) continue;
        seen.push_back(value);
        if (!out.empty()) out += ',';
        out += value;
    }
    return out;
}

}  // namespace

std::string formatLatency(std::chrono::nanoseconds d) {
    std::string out;
    appendLatency(out, d);
    return out;
}

void appendLogLine(std::string& line, const LogLineView& p, bool colour) {
    // Appends to line rather than replacing it; only the head is capped, while the path, query and
    // errors follow without a limit.
    const std::string_view reset = colour ? kReset : "";
    // The leading part has always been cut at 255 bytes; kept so the log reads the same.
    LogHead head;
    head.put("[KELPO] ");
    head.put(p.time);
    head.put(" |");
    if (colour) head.put(statusColour(p.status));
    char num[16];
    const auto r = std::to_chars(num, num + sizeof num, p.status);
    head.put(' ');
    // Fields: status right-aligned in 3 columns, latency in 13, client address in 15, and method
    // left-aligned in 7.
    head.padded(std::string_view(num, static_cast<std::size_t>(r.ptr - num)), 3, false);
    head.put(' ');
    head.put(reset);
    head.put("| ");
    std::string latency;  // fits the short-string buffer unless a minute or more
    appendLatency(latency, p.latency);
    head.padded(latency, 13, false);
    head.put(" | ");
    head.padded(p.clientIP, 15, false);
    head.put(" |");
    if (colour) head.put(methodColour(p.method));
    head.put(' ');
    head.padded(p.method, 7, true);
    head.put(' ');
    head.put(reset);
    head.put(' ');
    const std::string_view text = head.text();
    // The extra 2 bytes are for the '?' and the newline.
    line.reserve(line.size() + text.size() + p.path.size() + p.rawQuery.size() + p.errors.size() + 2);
    line += text;
    line += p.path;
    if (p.hasQuery) {
        line += '?';
        line += p.rawQuery;
    }
    line += '\n';
    // The errors come after the newline; each one already ends with its own newline.
    line += p.errors;
}

const CorsHeaders& corsHeaders() {
    // Built on first use, once for the process; the max age is 43200 seconds.
    static const CorsHeaders headers{
        joinUnique({"GET", "POST", "OPTIONS"}, false),
        joinUnique({"Origin", "Content-Type", "X-Requested-With"}, true),
        joinUnique({"Content-Length"}, true),
        std::to_string(12 * 60 * 60),
    };
    return headers;
}

Handler logger() {
    // Decided once, when the handler is built, not per request.
    const bool colour = colourOutput();
    return {[colour](Context& ctx) {
                const auto start = std::chrono::steady_clock::now();
                // Copied before ctx.next(), so the log shows the path and query as they were when
                // the step began, whatever later steps do to the request.
                const std::string path = ctx.request().path;
                const std::string rawQuery = ctx.request().rawQuery;
                ctx.next();
                const auto latency = std::chrono::steady_clock::now() - start;
                std::string errors;
                int n = 0;
                // Only network errors are printed, numbered from 01 in the order recorded.
                for (const auto& e : ctx.errors()) {
                    if (e.type != ErrorType::network) continue;
                    char num[32];
                    std::snprintf(num, sizeof num, "Error #%02d: ", ++n);
                    errors += num + e.message + "\n";
                }
                const std::string clientIP = ctx.clientIP();
                // One buffer per connection thread, kept between its requests.
                thread_local std::string line;
                line.clear();
                appendLogLine(line,
                              LogLineView{localLogTime(ctx.clock().now()), ctx.responseStatus(), latency, clientIP,
                                          ctx.request().method, path, ctx.request().hasQuery, rawQuery, errors},
                              colour);
                sys::writeOut(line);
                // A buffer grown past 16 KiB is released instead of kept.
                if (line.capacity() > 16384) {
                    std::string().swap(line);  // a rare long line does not stay with the connection
                }
            },
            "kelpo::web::logger"};
}

Handler recovery() {
    return {[](Context& ctx) {
                try {
                    ctx.next();
                    // Small answers are complete here: sending now lets a broken connection
                    // be reported for this request.
                    if (ctx.written()) {
                        ctx.flush();
                    }
                    return;
                } catch (const WriteError& e) {
                    // Matched in lower case: only a broken pipe or a reset peer counts as a lost
                    // connection; any other write failure is reported as a panic.
                    const std::string cause = sys::lowerAscii(e.error.message);
                    if (cause.find("broken pipe") != std::string::npos ||
                        cause.find("connection reset by peer") != std::string::npos) {
                        writeReport(e.error.message + "\n" + ctx.request().head());
                        // Recorded as a network error so a logger earlier in the chain prints it;
                        // abort ends the chain without a 500.
                        ctx.recordError(e.error.message, ErrorType::network);
                        ctx.abort();
                        return;
                    }
                    reportPanic(ctx, e.error.message);
                } catch (const std::exception& e) {
                    reportPanic(ctx, e.what());
                } catch (...) {
                    reportPanic(ctx, "unknown failure");
                }
                // Reached only after a caught failure that was reported as a panic.
                ctx.abortWithStatus(500);
            },
            "kelpo::web::recovery"};
}

Handler cors() {
    return {[](Context& ctx) {
                // Without an Origin header the request gets no cross-origin headers at all.
                if (ctx.header("Origin").empty()) {
                    return;
                }
                const CorsHeaders& h = corsHeaders();
                ctx.setHeader("Access-Control-Allow-Origin", "*");
                ctx.setHeader("Access-Control-Allow-Credentials", "true");
                // A preflight gets the allow headers and a 204, and abortWithStatus stops the
                // chain there; other cross-origin requests continue with the expose header.
                if (ctx.request().method == "OPTIONS") {
                    ctx.setHeader("Access-Control-Allow-Methods", h.allowMethods);
                    ctx.setHeader("Access-Control-Allow-Headers", h.allowHeaders);
                    ctx.setHeader("Access-Control-Max-Age", h.maxAge);
                    ctx.abortWithStatus(204);
                    return;
                }
                ctx.setHeader("Access-Control-Expose-Headers", h.exposeHeaders);
            },
            "kelpo::web::cors"};
}

}  // namespace kelpo::web
