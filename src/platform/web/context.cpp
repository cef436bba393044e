/*
 * Builds and sends the answer to one HTTP request. A Context walks its handler chain through
 * next(), while handlers set the status, header fields and body in AnswerBuffers that the
 * connection keeps between requests. writeHeaderNow fixes the status that goes out. If header
 * fields change after that, setHeader first copies them as they stood, so the wire keeps the
 * committed set. flush or stream then settles the unread request body through the sink, serializes
 * the head (and body) into the wire buffer and sends it. Any failed send marks the connection to
 * close and throws WriteError. The Date cache, refusals, the sniffed content type and clientIP are
 * helpers around this path.
 */
#include "platform/web/context.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>

#include "platform/sys/text.hpp"
#include "platform/web/mode.hpp"
#include "platform/web/status_text.hpp"

namespace kelpo::web {
namespace {

// The host part of "host:port" or "[v6]:port".
std::string hostOf(std::string_view addr) {
    // A bracketed host loses its brackets, so "[::1]:8080" gives "::1". Without a closing bracket,
    // everything after '[' is kept.
    if (!addr.empty() && addr.front() == '[') {
        const auto close = addr.find(']');
        return std::string(addr.substr(1, close == std::string_view::npos ? addr.size() - 1 : close - 1));
    }
    const auto colon = addr.rfind(':');
    return std::string(colon == std::string_view::npos ? addr : addr.substr(0, colon));
}

// 1xx, 204 and 304 answers never carry a body, so serialize writes neither a length nor body bytes
// for them.
bool bodyAllowed(int status) { return !((status >= 100 && status < 200) || status == 204 || status == 304); }

}  // namespace

const Clock& systemClock() noexcept {
    // This is a function-local static, so it is built once, on the first call from any thread, and
    // every caller shares it.
    static const class SystemClock final : public Clock {
    public:
        [[nodiscard]] std::time_t now() const noexcept override { return std::time(nullptr); }
        [[nodiscard]] std::int64_t nowMicros() const noexcept override {
            timespec ts{};
            ::clock_gettime(CLOCK_REALTIME, &ts);
            // For example, 5 s and 2500000 ns give 5002500 microseconds.
            return std::int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
        }
    } clock;
    return clock;
}

// Always in GMT. Formatted once per second and thread: every answer carries it.
const std::string& httpDate(std::time_t at) {
    // The cache is per thread, so no lock is needed. The -1 makes the first call format. The
    // returned reference stays valid only until this thread asks for a different second.
    thread_local std::time_t cachedSecond = -1;
    thread_local std::string cached;
    if (at != cachedSecond) {
        std::tm tm{};
        ::gmtime_r(&at, &tm);
        char buf[64];
        const std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        cached.assign(buf, n);
        cachedSecond = at;
    }
    return cached;
}

const std::string& httpDate() { return httpDate(systemClock().now()); }

std::string refusal(int code, const Clock& clock, bool head) {
    // The body of a refusal repeats this text, e.g. "400 " followed by statusText(400).
    const std::string status = std::to_string(code) + " " + std::string(statusText(code));
    return "HTTP/1.1 " + status + "\r\nDate: " + httpDate(clock.now()) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + (head ? "" : status);
}

std::string refusal(int code) { return refusal(code, systemClock()); }

namespace {

// The content type a server derives from a body that was sent without one.
std::string_view sniffContentType(std::string_view body) {
    // Only the first 512 bytes are checked. Tab, LF, FF, CR, ESC and every byte from 0x20 up,
    // including non-ASCII bytes, count as text.
    for (const char ch : body.substr(0, 512)) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x08U || c == 0x0BU || (c >= 0x0EU && c <= 0x1AU) || (c >= 0x1CU && c <= 0x1FU)) {
            return "application/octet-stream";
        }
    }
    return "text/plain; charset=utf-8";
}

}  // namespace

bool headerNameEquals(std::string_view a, std::string_view b) noexcept { return sys::equalsIgnoringCase(a, b); }

// The first match wins. An absent header and an empty value both give an empty view.
std::string_view Request::header(std::string_view name) const noexcept {
    for (const auto& h : headers) {
        if (headerNameEquals(h.name, name)) {
            return h.value;
        }
    }
    return {};
}

std::string Request::head() const {
    // Any version other than 10 is printed as HTTP/1.1.
    std::string out = method + " " + target + (version == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
    for (const auto& h : headers) {
        out += h.name;
        out += ": ";
        // Credentials never reach a log.
        if (headerNameEquals(h.name, "Authorization") || headerNameEquals(h.name, "Proxy-Authorization")) {
            out += "*";
        } else {
            out += h.value;
        }
        out += "\r\n";
    }
    out += "\r\n";
    return out;
}

// Swapping with an empty object frees the capacity, which clear() would keep. Answers up to 64 KiB
// keep their storage for the next request.
void AnswerBuffers::trim() {
    constexpr std::size_t kKept = 64 * 1024;
    if (body_.capacity() > kKept) {
        std::string().swap(body_);
    }
    if (wire_.capacity() > kKept) {
        std::string().swap(wire_);
    }
    std::size_t held = 0;
    for (const auto& h : headers_) {
        held += h.name.capacity() + h.value.capacity();
    }
    // Header storage goes when more than 32 slots exist, spare ones included, or when their
    // strings hold more than 64 KiB.
    if (headers_.size() > 32 || held > kKept) {
        std::vector<HeaderField>().swap(headers_);
    }
    used_ = 0;
}

// ownBuffers_ is declared before buffers_, so it is already constructed when the reference binds
// to it.
Context::Context(Request& request, BodySource& body, ResponseSink& sink, const Clock& clock)
    : Context(request, body, sink, clock, ownBuffers_) {}

Context::Context(Request& request, BodySource& body, ResponseSink& sink, const Clock& clock, AnswerBuffers& buffers)
    : request_(request), body_(body), sink_(sink), clock_(clock), buffers_(buffers) {
    // Only the count is reset: the field slots and string capacities stay for reuse.
    buffers_.used_ = 0;
    buffers_.body_.clear();
    buffers_.wire_.clear();
}

// setChain sets index_ to -1, so the first call runs handler 0. A handler that calls next() itself
// advances the same index_, so each handler runs once. With three handlers where handler 0 calls
// next(), handlers 1 and 2 run inside it, index_ ends at 3, and the outer loop stops.
void Context::next() {
    ++index_;
    while (chain_ != nullptr && !aborted_ && index_ < static_cast<long>(chain_->size())) {
        (*chain_)[static_cast<std::size_t>(index_)].fn(*this);
        ++index_;
    }
}

void Context::abortWithStatus(int code) {
    // The status is set before the commit so that this code is the one committed.
    status(code);
    writeHeaderNow();
    abort();
}

std::string Context::clientIP() const {
    const std::string_view forwarded = request_.header("X-Forwarded-For");
    if (!forwarded.empty()) {
        const std::string_view first = sys::trimBlanks(forwarded.substr(0, forwarded.find(',')));
        if (!first.empty()) {
            return std::string(first);
        }
    }
    const std::string_view real = sys::trimBlanks(request_.header("X-Real-Ip"));
    if (!real.empty()) {
        return std::string(real);
    }
    return hostOf(request_.remoteAddr);
}

void Context::status(int code) {
    // Codes of zero or below are ignored. Repeating the current code is silent even after the
    // commit.
    if (code <= 0 || code == status_) {
        return;
    }
    if (committed_) {
        debugPrint("[WARNING] Headers were already written. Wanted to override status code %d with %d", status_, code);
        return;
    }
    status_ = code;
}

std::size_t Context::findHeader(std::string_view name) const noexcept {
    for (std::size_t i = 0; i < buffers_.used_; ++i) {
        if (headerNameEquals(buffers_.headers_[i].name, name)) {
            return i;
        }
    }
    return buffers_.used_;
}

void Context::setHeader(std::string_view name, std::string_view value) {
    auto& fields = buffers_.headers_;
    // The copy is taken on the first change after the commit. Later changes still show in
    // responseHeader but not on the wire.
    if (committed_ && !committedCopy_) {
        committedHeaders_.assign(fields.begin(), fields.begin() + static_cast<std::ptrdiff_t>(buffers_.used_));
        committedCopy_ = true;
    }
    if (const std::size_t at = findHeader(name); at < buffers_.used_) {
        HeaderField* h = &fields[at];
        if (value.empty()) {
            // The answer lists its fields in name order, so the last one may take this place.
            std::swap(*h, fields[buffers_.used_ - 1]);
            --buffers_.used_;
        } else {
            h->value.assign(value);
        }
        return;
    }
    if (value.empty()) {
        return;
    }
    // A new slot is added only when every slot is in use. Otherwise a spare slot's strings are
    // reused.
    if (buffers_.used_ == fields.size()) {
        fields.emplace_back();
    }
    HeaderField& h = fields[buffers_.used_];
    h.name.assign(name);
    h.value.assign(value);
    ++buffers_.used_;
}

std::string_view Context::responseHeader(std::string_view name) const noexcept {
    const std::size_t at = findHeader(name);
    return at < buffers_.used_ ? std::string_view(buffers_.headers_[at].value) : std::string_view();
}

void Context::writeHeaderNow() {
    if (committed_) {
        return;
    }
    committed_ = true;
    // serialize and settleBody read committedStatus_, so later status() calls change only status_.
    committedStatus_ = status_;
}

void Context::write(std::string_view bytes) {
    writeHeaderNow();
    buffers_.body_.append(bytes);
}

void Context::json(int code, const Answer& answer) {
    status(code);
    // A Content-Type set by the handler is kept. This must happen before the commit for it to
    // reach the wire.
    if (responseHeader("Content-Type").empty()) {
        setHeader("Content-Type", "application/json; charset=utf-8");
    }
    if (!bodyAllowed(code)) {
        writeHeaderNow();
        return;
    }
    writeHeaderNow();
    appendAnswer(buffers_.body_, answer);
}

namespace {

// Writes into storage sized beforehand: the answer's head is a dozen short pieces, and
// appending them one by one to a string (a capacity check and a length update each)
// showed in the profile of every request.
class HeadWriter {
public:
    // The writer has no bounds checks: the caller must size the storage beforehand, as serialize
    // does with its bound.
    explicit HeadWriter(char* at) noexcept : at_(at) {}
    void put(std::string_view text) noexcept {
        std::memcpy(at_, text.data(), text.size());
        at_ += text.size();
    }
    void put(char c) noexcept { *at_++ = c; }
    // Twenty characters hold any 64-bit std::size_t in decimal.
    void number(std::size_t n) noexcept { at_ = std::to_chars(at_, at_ + 20, n).ptr; }
    [[nodiscard]] char* end() const noexcept { return at_; }

private:
    char* at_;
};

}  // namespace

std::string_view Context::serialize() {
    // Literals as string views: their lengths are known here, not measured on every answer.
    using namespace std::string_view_literals;
    const int code = committedStatus_;
    const std::string& bodyBytes = buffers_.body_;
    const std::string_view reason = statusText(code);
    const std::string& date = httpDate(clock_.now());

    // Handler headers in name order, then the server's own. The order is kept on the stack
    // for the usual few headers.
    const HeaderField* const first = committedCopy_ ? committedHeaders_.data() : buffers_.headers_.data();
    const std::size_t count = committedCopy_ ? committedHeaders_.size() : buffers_.used_;
    constexpr std::size_t kFewHeaders = 16;
    const HeaderField* few[kFewHeaders];
    std::vector<const HeaderField*> many;
    const HeaderField** sorted = few;
    if (count > kFewHeaders) {
        many.resize(count);
        sorted = many.data();
    }
    const HeaderField** sortedEnd = sorted;
    bool haveType = false;
    // Status line, Date, Content-Length, a sniffed Content-Type, Connection and the empty
    // line take at most this much beside the reason, the date and the handler's fields.
    std::size_t bound = 160 + reason.size() + date.size();
    for (std::size_t i = 0; i < count; ++i) {
        *sortedEnd++ = first + i;
        haveType = haveType || headerNameEquals(first[i].name, "Content-Type");
        // The 4 covers ": " and CRLF.
        bound += first[i].name.size() + first[i].value.size() + 4;
    }
    // setHeader keeps names unique ignoring case, so no two compare equal and the order is fixed.
    // The comparison is by byte, so uppercase sorts before lowercase.
    std::sort(sorted, sortedEnd, [](const HeaderField* a, const HeaderField* b) { return a->name < b->name; });

    std::string& out = buffers_.wire_;
    out.clear();
    // Reserving room for the body too means appending it below does not reallocate.
    out.reserve(bound + bodyBytes.size());
    out.resize(bound);
    HeadWriter w(out.data());
    w.put(request_.version == 10 ? "HTTP/1.0 "sv : "HTTP/1.1 "sv);
    w.number(static_cast<std::size_t>(code));
    w.put(' ');
    w.put(reason);
    w.put("\r\n"sv);
    for (const HeaderField* const* it = sorted; it != sortedEnd; ++it) {
        const HeaderField* h = *it;
        w.put(h->name);
        w.put(": "sv);
        w.put(h->value);
        w.put("\r\n"sv);
    }
    w.put("Date: "sv);
    w.put(date);
    w.put("\r\n"sv);
    const bool allowed = bodyAllowed(code);
    // A streamed HTTP/1.0 answer gets neither a chunked encoding nor a length: stream has set the
    // connection to close, and the close ends the body.
    if (allowed && streamed_) {
        if (request_.version == 11) w.put("Transfer-Encoding: chunked\r\n"sv);
    } else if (allowed) {
        w.put("Content-Length: "sv);
        w.number(bodyBytes.size());
        w.put("\r\n"sv);
        if (!haveType && !bodyBytes.empty()) {
            w.put("Content-Type: "sv);
            w.put(sniffContentType(bodyBytes));
            w.put("\r\n"sv);
        }
    }
    // The header appears only where it differs from the version's default: keep-alive for 1.1,
    // close for 1.0.
    if (closeAfter_ && request_.version == 11) {
        w.put("Connection: close\r\n"sv);
    } else if (!closeAfter_ && request_.version == 10) {
        w.put("Connection: keep-alive\r\n"sv);
    }
    w.put("\r\n"sv);
    out.resize(static_cast<std::size_t>(w.end() - out.data()));
    // A HEAD answer keeps the Content-Length of the body it would have had, but not the body.
    if (allowed && !streamed_ && request_.method != "HEAD") {
        out += bodyBytes;
    }
    return out;
}

bool Context::settleBody() {
    // When the connection closes anyway, the rest of the request body is not skipped.
    if (closeAfter_) {
        return true;
    }
    switch (sink_.finishBody()) {
        case BodyEnd::complete:
            break;
        case BodyEnd::unread:
            closeAfter_ = true;
            break;
        case BodyEnd::malformed:
            closeAfter_ = true;
            if (committedStatus_ < 400) {
                // The handler's answer was about a request that turned out not to be
                // valid HTTP: the client is refused instead, as before routing.
                status_ = 400;
                committedStatus_ = 400;
                if (auto st = sink_.send(refusal(400, clock_, request_.method == "HEAD")); !st) {
                    throw WriteError{st.error()};
                }
                // sent_ is already set, so the handler's answer is never sent and later flush
                // calls do nothing.
                return false;
            }
            break;  // already an error: it stands
    }
    return true;
}

void Context::flush() {
    if (sent_) {
        return;
    }
    writeHeaderNow();
    sent_ = true;
    if (!settleBody()) {
        return;
    }
    if (auto st = sink_.send(serialize()); !st) {
        closeAfter_ = true;
        throw WriteError{st.error()};
    }
}

void Context::sendPiece() {
    std::string& piece = buffers_.body_;
    // An empty piece is skipped, since a zero-size chunk would end the chunked body.
    if (piece.empty()) {
        return;
    }
    std::string_view bytes = piece;
    if (request_.version == 11) {
        char size[20];
        // The size is in hex: 65536 bytes give "10000", and 70000 give "11170".
        const auto end = std::to_chars(size, size + sizeof size, piece.size(), 16).ptr;
        std::string& wire = buffers_.wire_;
        wire.assign(size, end);
        wire += "\r\n";
        wire += piece;
        wire += "\r\n";
        bytes = wire;
    }
    if (auto st = sink_.send(bytes); !st) {
        closeAfter_ = true;
        throw WriteError{st.error()};
    }
    // The piece is cleared only after a successful send.
    piece.clear();
}

void Context::stream(const BodyProducer& producer) {
    if (sent_) {
        return;
    }
    writeHeaderNow();
    sent_ = true;
    streamed_ = true;
    // Whatever the handler wrote before is dropped, so the head carries no body bytes.
    buffers_.body_.clear();
    if (!settleBody()) {
        return;
    }
    // HTTP/1.0 has no chunks: the body ends with the connection.
    if (request_.version == 10) {
        closeAfter_ = true;
    }
    if (auto st = sink_.send(serialize()); !st) {
        closeAfter_ = true;
        throw WriteError{st.error()};
    }
    // For HEAD or a bodiless status, the head is the whole answer and the producer never runs.
    if (request_.method == "HEAD" || !bodyAllowed(committedStatus_)) {
        return;
    }
    class Pieces final : public BodyWriter {
    public:
        explicit Pieces(Context& ctx) : ctx_(ctx) {}
        void write(std::string_view bytes) override {
            ctx_.buffers_.body_.append(bytes);
            // Bytes collect until they reach kStreamPiece, so every chunk but the last holds at
            // least 64 KiB.
            if (ctx_.buffers_.body_.size() >= kStreamPiece) {
                ctx_.sendPiece();
            }
        }

    private:
        Context& ctx_;
    } pieces(*this);
    sys::Status produced;
    try {
        produced = producer(pieces);
    } catch (...) {
        closeAfter_ = true;  // the body is cut short: the connection cannot carry another answer
        throw;
    }
    // Without the terminating chunk, the client sees the body cut short. The error is recorded for
    // the request.
    if (!produced) {
        closeAfter_ = true;
        recordError(produced.error().message, ErrorType::other);
        return;
    }
    // The remainder goes out first. On 1.1 the zero chunk then ends the body; on 1.0 the close
    // does.
    sendPiece();
    if (request_.version == 11) {
        if (auto st = sink_.send("0\r\n\r\n"); !st) {
            closeAfter_ = true;
            throw WriteError{st.error()};
        }
    }
}

}  // namespace kelpo::web
