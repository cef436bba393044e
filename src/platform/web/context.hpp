#pragma once

#include <cstddef>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sys/error.hpp"
#include "platform/web/answer.hpp"
#include "platform/web/binding/source.hpp"
#include "platform/web/clock.hpp"

namespace kelpo::web {

class Context;
using HandlerFunc = std::function<void(Context&)>;

struct Handler {
    HandlerFunc fn;
    std::string name;  // shown in the debug route lines
};
using HandlersChain = std::vector<Handler>;

struct HeaderField {
    std::string name;
    std::string value;
};

// ASCII case-insensitive comparison of header names.
bool headerNameEquals(std::string_view a, std::string_view b) noexcept;

struct Request {
    std::string method;
    std::string target;    // the request target as received
    std::string path;      // percent-decoded path
    std::string rawQuery;  // query without the "?"
    bool hasQuery = false;
    unsigned version = 11;  // 10 or 11
    std::vector<HeaderField> headers;
    std::string remoteAddr;  // "host:port" of the peer
    std::string localAddr;   // "host:port" of our end
    bool secure = false;     // it came over TLS (HTTPS)

    // First value of a header, or empty.
    [[nodiscard]] std::string_view header(std::string_view name) const noexcept;
    // Request line and headers as received, each ending in CRLF, then an empty line.
    [[nodiscard]] std::string head() const;
};

// What became of the request body when its answer is about to go out.
enum class BodyEnd {
    complete,   // read to its end: the connection may serve its next request
    unread,     // left unread (too long to skip, or the client waits to be told to send it):
                // the connection closes after the answer
    malformed,  // its rest is not valid HTTP: the answer becomes 400 and the connection closes
};

// Where a context sends its answer. The connection owns the socket; the context only
// hands over finished bytes.
class ResponseSink {
public:
    virtual ~ResponseSink() = default;
    virtual sys::Status send(std::string_view bytes) = 0;
    // Called once before the answer is sent, when the connection is to stay open: skips what
    // the handler left of a short body, so the answer can say whether the connection lives on.
    virtual BodyEnd finishBody() { return BodyEnd::complete; }
};

// The Date header's value for a time, e.g. "Wed, 16 Dec 2026 23:40:01 GMT"; without one,
// for now on the system clock.
const std::string& httpDate(std::time_t at);
const std::string& httpDate();

// The whole answer refusing a request that is not valid HTTP (400, 431, 505): plain text,
// no length, the connection closes after it. Dated by the clock given, else the system's.
// The answer to a HEAD request has no body.
std::string refusal(int code, const Clock& clock, bool head = false);
std::string refusal(int code);

// A network write failed while the answer was sent. Raised into the handler chain so the
// recovery step can report it.
struct WriteError {
    sys::Error error;
};

enum class ErrorType {
    bind,
    network,
    other
};
struct RecordedError {
    std::string message;
    ErrorType type;
};

// Takes the pieces of a streamed answer's body, in order.
class BodyWriter {
public:
    virtual ~BodyWriter() = default;
    // Throws WriteError when the network refuses the bytes.
    virtual void write(std::string_view bytes) = 0;
};

// Writes a streamed answer's body. An error it gives back (or throws) after the head went out
// ends the connection without the body's end, so the client sees the answer cut short.
using BodyProducer = std::function<sys::Status(BodyWriter&)>;

// Storage of answers, kept by a connection between its requests so that their header
// fields, body and wire bytes reuse what earlier answers allocated.
class AnswerBuffers {
public:
    // Drops storage that a large answer left behind.
    void trim();

private:
    friend class Context;
    std::vector<HeaderField> headers_;  // the first `used_` are the answer's; the rest are spare
    std::size_t used_ = 0;
    std::string body_;
    std::string wire_;
};

// What a handler works with: the request, the answer under construction, the position in
// the chain and the errors recorded for the request.
class Context {
public:
    // The clock dates the answer and the request's log line. Without buffers of its
    // caller, the context keeps its own.
    Context(Request& request, BodySource& body, ResponseSink& sink, const Clock& clock = systemClock());
    Context(Request& request, BodySource& body, ResponseSink& sink, const Clock& clock, AnswerBuffers& buffers);
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // --- chain ---
    void setChain(const HandlersChain* chain) noexcept {
        chain_ = chain;
        index_ = -1;
    }
    // Runs the rest of the chain.
    void next();
    // Stops the chain: no later handler runs. The calling handler runs to its end.
    void abort() noexcept { aborted_ = true; }
    [[nodiscard]] bool isAborted() const noexcept { return aborted_; }
    void abortWithStatus(int code);

    // --- request ---
    [[nodiscard]] const Request& request() const noexcept { return request_; }
    [[nodiscard]] const Clock& clock() const noexcept { return clock_; }
    [[nodiscard]] std::string_view header(std::string_view name) const noexcept { return request_.header(name); }
    [[nodiscard]] BodySource& body() noexcept { return body_; }
    // First forwarded address, else X-Real-Ip, else the peer's host.
    [[nodiscard]] std::string clientIP() const;

    // --- answer ---
    // Sets the status; once the status line is committed a different code only warns.
    void status(int code);
    [[nodiscard]] int responseStatus() const noexcept { return status_; }
    // Sets (replaces) a header; an empty value removes it. After the status line is
    // committed changes no longer reach the client.
    void setHeader(std::string_view name, std::string_view value);
    [[nodiscard]] std::string_view responseHeader(std::string_view name) const noexcept;
    // Whether the status line has been committed.
    [[nodiscard]] bool written() const noexcept { return committed_; }
    void writeHeaderNow();
    void write(std::string_view bytes);
    // Answers with a status and an answer object.
    void json(int code, const Answer& answer);
    [[nodiscard]] const std::string& responseBody() const noexcept { return buffers_.body_; }

    // Sends the answer once; later calls do nothing. Throws WriteError when the network
    // refuses it.
    void flush();
    // Sends the answer now, with the status and headers set so far, and a body the producer
    // writes piece by piece without its length known: chunked on HTTP/1.1, up to the close on
    // HTTP/1.0. HEAD gets the head alone (the producer does not run). Pieces go out in
    // chunks of kStreamPiece bytes or more, so memory holds one chunk, not the body. Throws
    // WriteError when the network refuses it.
    void stream(const BodyProducer& producer);
    static constexpr std::size_t kStreamPiece = 64 * 1024;
    [[nodiscard]] bool sent() const noexcept { return sent_; }
    // Whether the connection must close after this answer.
    void setCloseAfter(bool close) noexcept { closeAfter_ = close; }
    [[nodiscard]] bool closeAfter() const noexcept { return closeAfter_; }

    // --- errors ---
    void recordError(std::string message, ErrorType type) { errors_.push_back({std::move(message), type}); }
    [[nodiscard]] const std::vector<RecordedError>& errors() const noexcept { return errors_; }

    // --- binding ---
    // Fills one text field from the request. On failure commits 400, records the error,
    // stops the chain and returns false.
    bool bindField(const FieldSpec& fieldSpec, std::string& field);
    template <class Record>
    bool bind(Record& record) {
        return bindField(Record::kField, record.field());
    }

private:
    // The answer's bytes, in the buffers' wire storage; of a streamed answer, the head.
    std::string_view serialize();
    // Before the answer goes out on a connection that stays open: what the handler left of
    // the request body is skipped. False when the request turned out not to be valid HTTP and
    // was refused instead.
    bool settleBody();
    // Sends a streamed answer's buffered piece as one chunk.
    void sendPiece();
    // Index of the answer's field of that name, or the count of fields when there is none.
    [[nodiscard]] std::size_t findHeader(std::string_view name) const noexcept;

    Request& request_;
    BodySource& body_;
    ResponseSink& sink_;
    const Clock& clock_;
    const HandlersChain* chain_ = nullptr;
    long index_ = -1;
    bool aborted_ = false;

    AnswerBuffers ownBuffers_;
    AnswerBuffers& buffers_;
    int status_ = 200;
    int committedStatus_ = 200;
    // The headers as committed, copied only when a handler changes the headers after the
    // commit; until then the buffers' headers are what was committed.
    std::vector<HeaderField> committedHeaders_;
    bool committedCopy_ = false;
    bool committed_ = false;
    bool sent_ = false;
    bool streamed_ = false;
    bool closeAfter_ = false;
    std::vector<RecordedError> errors_;
};

}  // namespace kelpo::web
