// The engine in process: dispatch, chains, recovery and broken connections, without sockets.
#include "platform/web/engine.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <thread>

#include "fakes/stderr_capture.hpp"
#include "platform/web/steps.hpp"

namespace kelpo::web {
namespace {

template <class Fn>
std::string capture(int target, Fn fn) {
    return fakes::captureOutput(target, fn);
}

class NoBody : public BodySource {
public:
    sys::Result<std::size_t> read(char*, std::size_t) override { return std::size_t{0}; }
};

class Sink : public ResponseSink {
public:
    explicit Sink(std::string failure = "") : failure_(std::move(failure)) {}
    sys::Status send(std::string_view bytes) override {
        if (!failure_.empty()) return sys::Error{failure_, 32};
        sent += bytes;
        return {};
    }
    std::string sent;

private:
    std::string failure_;
};

// Answers are dated by a clock held still, so they compare whole.
const FixedClock kClock(1700000000);
const std::string kDate = "Date: Tue, 14 Nov 2023 22:13:20 GMT\r\n";

struct Outcome {
    std::string wire, out, err;
};

Outcome dispatch(const Engine& e, const std::string& method, const std::string& path, Sink& sink) {
    Request req;
    req.method = method;
    req.target = path;
    req.path = path;
    req.remoteAddr = "127.0.0.1:5000";
    req.headers = {{"Host", "t"}, {"Authorization", "Bearer secret"}};
    NoBody body;
    Outcome r;
    r.err = capture(2, [&] {
        r.out = capture(1, [&] {
            Context ctx(req, body, sink, kClock);
            e.dispatch(ctx);
            try {
                ctx.flush();
            } catch (const WriteError&) {}
        });
    });
    r.wire = sink.sent;
    return r;
}

std::unique_ptr<Engine> engineWith(const std::string& path, HandlerFunc fn) {
    auto e = std::make_unique<Engine>();
    e->use(logger());
    e->use(recovery());
    e->use(cors());
    e->GET(path, {std::move(fn), "test"});
    return e;
}

TEST(Recovery, ThrowingHandlerGives500AndAReport) {
    auto e = engineWith("/boom", [](Context&) { throw std::runtime_error("handler exploded"); });
    Sink sink;
    const Outcome r = dispatch(*e, "GET", "/boom", sink);
    EXPECT_EQ(r.wire, "HTTP/1.1 500 Internal Server Error\r\n" + kDate + "Content-Length: 0\r\n\r\n");
    EXPECT_TRUE(r.err.starts_with("\n\n\033[31m")) << r.err;
    EXPECT_NE(r.err.find("[Recovery] "), std::string::npos);
    EXPECT_NE(r.err.find(" panic recovered:\n"), std::string::npos);
    EXPECT_NE(r.err.find("handler exploded\n"), std::string::npos);
    EXPECT_EQ(r.err.find("secret"), std::string::npos) << "credentials must not be logged";
    EXPECT_TRUE(r.err.ends_with("\033[0m\n"));
    EXPECT_NE(r.out.find("| 500 |"), std::string::npos) << r.out;
}

TEST(Recovery, BrokenConnectionIsReportedShortAndLogged) {
    auto e = engineWith("/ok", [](Context& c) { c.json(200, {{"status", "OK"}}); });
    Sink sink("write tcp 127.0.0.1:3000->127.0.0.1:5000: write: broken pipe");
    const Outcome r = dispatch(*e, "GET", "/ok", sink);
    EXPECT_NE(r.err.find("write: broken pipe\nGET /ok HTTP/1.1\r\nHost: t\r\nAuthorization: *\r\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("panic recovered"), std::string::npos);
    EXPECT_NE(r.out.find(" /ok\nError #01: write tcp 127.0.0.1:3000->127.0.0.1:5000: write: broken pipe\n"),
              std::string::npos)
        << r.out;
}

TEST(Dispatch, HandlerThatWritesNothingGivesEmptyAnswer) {
    auto e = engineWith("/quiet", [](Context&) {});
    Sink sink;
    EXPECT_EQ(dispatch(*e, "GET", "/quiet", sink).wire, "HTTP/1.1 200 OK\r\n" + kDate + "Content-Length: 0\r\n\r\n");
}

TEST(Dispatch, AbortStopsLaterHandlersButNotTheCaller) {
    auto e = std::make_unique<Engine>();
    std::string trace;
    e->use({[&](Context& c) {
                trace += "a";
                c.abort();
                trace += "b";
            },
            "stop"});
    e->GET("/x", {[&](Context&) { trace += "never"; }, "route"});
    Sink sink;
    dispatch(*e, "GET", "/x", sink);
    EXPECT_EQ(trace, "ab");
}

TEST(Dispatch, CommittedStatusStaysAndLaterContentTypeIsDropped) {
    auto e = engineWith("/bind", [](Context& c) {
        c.abortWithStatus(400);
        c.json(400, {{"data", "bad input"}});
    });
    Sink sink;
    EXPECT_EQ(dispatch(*e, "GET", "/bind", sink).wire,
              "HTTP/1.1 400 Bad Request\r\n" + kDate +
                  "Content-Length: 20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
                  "{\"data\":\"bad input\"}");
}

// What was committed is what is sent, whatever the handler changes afterwards; the handler
// still reads its own latest values. Many headers go out in name order.
TEST(Dispatch, HeadersAsCommittedInNameOrder) {
    std::string seenAfter;
    auto e = engineWith("/h", [&](Context& c) {
        c.setHeader("X-B", "2");
        c.setHeader("X-A", "1");
        c.setHeader("X-Gone", "soon");
        c.setHeader("X-Gone", "");
        c.writeHeaderNow();
        c.setHeader("X-A", "changed");
        c.setHeader("X-B", "");
        c.setHeader("X-C", "3");
        seenAfter = std::string(c.responseHeader("X-A")) + "," + std::string(c.responseHeader("X-B"));
    });
    Sink sink;
    EXPECT_EQ(dispatch(*e, "GET", "/h", sink).wire,
              "HTTP/1.1 200 OK\r\nX-A: 1\r\nX-B: 2\r\n" + kDate + "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(seenAfter, "changed,");

    for (const int count : {3, 16, 17, 40}) {
        auto many = engineWith("/many", [count](Context& c) {
            for (int i = count - 1; i >= 0; --i) {
                char name[16];
                std::snprintf(name, sizeof name, "X-%02d", i);
                c.setHeader(name, std::to_string(i));
            }
        });
        std::string want = "HTTP/1.1 200 OK\r\n";
        for (int i = 0; i < count; ++i) {
            char line[32];
            std::snprintf(line, sizeof line, "X-%02d: %d\r\n", i, i);
            want += line;
        }
        want += kDate + "Content-Length: 0\r\n\r\n";
        Sink manySink;
        EXPECT_EQ(dispatch(*many, "GET", "/many", manySink).wire, want) << count;
    }
}

// A connection's answers share storage: nothing of one answer (fields, removed or not,
// body, wire bytes) reaches the next.
TEST(Dispatch, AnswersOnSharedBuffersCarryNothingOver) {
    AnswerBuffers buffers;
    auto answer = [&](const HandlerFunc& fn) {
        Request req;
        req.method = "GET";
        req.target = req.path = "/";
        NoBody body;
        Sink sink;
        Context ctx(req, body, sink, kClock, buffers);
        fn(ctx);
        ctx.flush();
        return sink.sent;
    };
    EXPECT_EQ(answer([](Context& c) {
                  c.setHeader("X-A", "first, and longer than a short string");
                  c.setHeader("X-B", "2");
                  c.setHeader("X-C", "3");
                  c.setHeader("X-A", "");
                  c.write(std::string(100, 'x'));
                  c.setHeader("X-C", "");  // after the commit: still sent
              }),
              "HTTP/1.1 200 OK\r\nX-B: 2\r\nX-C: 3\r\n" + kDate +
                  "Content-Length: 100\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + std::string(100, 'x'));
    EXPECT_EQ(answer([](Context& c) {
                  c.setHeader("X-D", "4");
                  c.write("y");
              }),
              "HTTP/1.1 200 OK\r\nX-D: 4\r\n" + kDate +
                  "Content-Length: 1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\ny");
    EXPECT_EQ(answer([](Context& c) { EXPECT_EQ(c.responseHeader("X-D"), ""); }),
              "HTTP/1.1 200 OK\r\n" + kDate + "Content-Length: 0\r\n\r\n");
    buffers.trim();
    EXPECT_EQ(answer([](Context& c) {
                  c.json(200, {{"a", "b"}});
              }),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n" + kDate +
                  "Content-Length: 9\r\n\r\n{\"a\":\"b\"}");
}

// The status line carries the reason phrase of each code the layer or its programs answer;
// an unlisted code would go out as "Unknown".
TEST(Dispatch, StatusLinesCarryTheirReasonPhrase) {
    const std::pair<int, const char*> codes[] = {
        {201, "Created"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {405, "Method Not Allowed"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {413, "Request Entity Too Large"},
        {415, "Unsupported Media Type"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {500, "Internal Server Error"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
    };
    for (const auto& [code, reason] : codes) {
        SCOPED_TRACE(code);
        auto e = engineWith("/x", [code = code](Context& c) { c.json(code, {{"error", "x"}}); });
        Sink sink;
        const Outcome r = dispatch(*e, "GET", "/x", sink);
        EXPECT_TRUE(r.wire.starts_with("HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n")) << r.wire;
    }
}

TEST(Paths, UnescapeAndEscape) {
    struct Case {
        const char* raw;
        bool ok;
        const char* decoded;
    } cases[] = {
        {"/a%20b", true, "/a b"}, {"/%2F", true, "//"},       {"/%zz", false, ""},    {"/%4", false, ""},
        {"/%", false, ""},        {"/plain", true, "/plain"}, {"%41%42", true, "AB"}, {"/a%20b%21/c", true, "/a b!/c"},
        {"/ok/%2", false, ""},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(unescapePath(c.raw, out), c.ok) << c.raw;
        if (c.ok) {
            EXPECT_EQ(out, c.decoded) << c.raw;
        }
    }
    EXPECT_EQ(escapePath("/a b/\xc3\xa9?#"), "/a%20b/%C3%A9%3F%23");
    EXPECT_EQ(escapePath("/reboot/"), "/reboot/");
    EXPECT_EQ(htmlEscape("/x?a=1&b=\"<'>"), "/x?a=1&amp;b=&#34;&lt;&#39;&gt;");
}

// A streamed answer: the head at once, then the body in chunks of at least a piece each, then
// the last chunk; the pieces are joined to the body that was written.
struct Streamed {
    std::string wire;
    bool closeAfter = false;
    bool ran = false;
};

Streamed streamed(const std::string& method, unsigned version, const std::vector<std::string>& pieces,
                  sys::Status end = {}) {
    Request req;
    req.method = method;
    req.target = req.path = "/export";
    req.version = version;
    NoBody body;
    Sink sink;
    Streamed s;
    Context ctx(req, body, sink, kClock);
    ctx.setHeader("Content-Type", "text/csv; charset=utf-8");
    ctx.stream([&](BodyWriter& out) {
        s.ran = true;
        for (const auto& p : pieces) out.write(p);
        return end;
    });
    ctx.flush();  // the answer is out: nothing more is sent
    s.wire = sink.sent;
    s.closeAfter = ctx.closeAfter();
    return s;
}

const std::string kStreamHead = "HTTP/1.1 200 OK\r\nContent-Type: text/csv; charset=utf-8\r\n" + kDate;

TEST(Stream, SmallBodyIsOneChunkAndTheLastChunk) {
    const Streamed s = streamed("GET", 11, {"a,b\r\n", "1,2\r\n"});
    EXPECT_EQ(s.wire, kStreamHead + "Transfer-Encoding: chunked\r\n\r\na\r\na,b\r\n1,2\r\n\r\n0\r\n\r\n");
    EXPECT_FALSE(s.closeAfter);
    EXPECT_EQ(streamed("GET", 11, {}).wire, kStreamHead + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
}

TEST(Stream, LargeBodyGoesOutInPieces) {
    std::vector<std::string> pieces;
    std::string whole;
    for (int i = 0; i < 3000; ++i) {
        pieces.push_back(std::string(100, static_cast<char>('a' + i % 26)) + "\n");
        whole += pieces.back();
    }
    const Streamed s = streamed("GET", 11, pieces);
    const std::string head = kStreamHead + "Transfer-Encoding: chunked\r\n\r\n";
    ASSERT_EQ(s.wire.substr(0, head.size()), head);
    std::string joined;
    std::size_t at = head.size();
    int chunks = 0;
    for (;;) {
        const std::size_t eol = s.wire.find("\r\n", at);
        ASSERT_NE(eol, std::string::npos);
        const std::size_t n = std::stoul(s.wire.substr(at, eol - at), nullptr, 16);
        if (n == 0) {
            EXPECT_EQ(s.wire.substr(eol), "\r\n\r\n");
            break;
        }
        joined += s.wire.substr(eol + 2, n);
        EXPECT_EQ(s.wire.substr(eol + 2 + n, 2), "\r\n");
        at = eol + 4 + n;
        ++chunks;
        // Every chunk but the last holds at least a piece.
        if (at < s.wire.size() - 5) {
            EXPECT_GE(n, Context::kStreamPiece);
        }
    }
    EXPECT_EQ(joined, whole);
    EXPECT_GE(chunks, 4);
}

TEST(Stream, Http10BodyEndsWithTheConnectionAndHeadGetsTheHeadAlone) {
    const Streamed old = streamed("GET", 10, {"a,b\r\n"});
    EXPECT_EQ(old.wire, "HTTP/1.0 200 OK\r\nContent-Type: text/csv; charset=utf-8\r\n" + kDate + "\r\na,b\r\n");
    EXPECT_TRUE(old.closeAfter);
    const Streamed head = streamed("HEAD", 11, {"a,b\r\n"});
    EXPECT_EQ(head.wire, kStreamHead + "Transfer-Encoding: chunked\r\n\r\n");
    EXPECT_FALSE(head.ran);
}

// A producer that fails after the head went out leaves the body without its end, and the
// connection closes: the client sees the answer cut short, never a short file taken as whole.
TEST(Stream, FailedProducerCutsTheAnswerShort) {
    const Streamed s =
        streamed("GET", 11, {std::string(Context::kStreamPiece, 'x'), "tail"}, sys::Error{"storage: step failed", 0});
    EXPECT_TRUE(s.closeAfter);
    EXPECT_NE(s.wire.find("\r\n\r\n10000\r\n"), std::string::npos);
    EXPECT_EQ(s.wire.find("\r\n0\r\n\r\n"), std::string::npos);
    EXPECT_EQ(s.wire.find("tail"), std::string::npos);
}

TEST(Stream, BrokenConnectionWhileStreamingIsReportedLikeAnyOther) {
    auto e = engineWith("/export", [](Context& c) {
        c.stream([](BodyWriter& out) {
            out.write(std::string(Context::kStreamPiece, 'x'));
            ADD_FAILURE() << "the producer goes on after the network refused a piece";
            return sys::Status{};
        });
    });
    Sink sink("write tcp 127.0.0.1:3000->127.0.0.1:5000: write: broken pipe");
    const Outcome r = dispatch(*e, "GET", "/export", sink);
    EXPECT_NE(r.out.find("broken pipe"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace kelpo::web

namespace kelpo::web {
namespace {

TEST(NoRoute, FallbackAnswersWhatNoRouteTakesAfterTheSteps) {
    auto e = std::make_unique<Engine>();
    e->noRoute({[](Context& c) {
                    if (c.request().path == "/page.html") {
                        c.status(200);
                        c.write("page");
                    }
                },
                "fallback"});
    // A step added after the fallback still runs before it.
    e->use({[](Context& c) { c.setHeader("X-Step", "1"); }, "step"});
    e->GET("/route", {[](Context& c) { c.write("route"); }, "route"});
    Sink a, b, c, d;
    EXPECT_EQ(dispatch(*e, "GET", "/page.html", a).wire,
              "HTTP/1.1 200 OK\r\nX-Step: 1\r\n" + kDate +
                  "Content-Length: 4\r\nContent-Type: text/plain; charset=utf-8\r\n\r\npage");
    EXPECT_EQ(dispatch(*e, "GET", "/route", b).wire,
              "HTTP/1.1 200 OK\r\nX-Step: 1\r\n" + kDate +
                  "Content-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nroute");
    // What the fallback leaves alone is the usual 404.
    EXPECT_EQ(dispatch(*e, "GET", "/other", c).wire,
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nX-Step: 1\r\n" + kDate +
                  "Content-Length: 18\r\n\r\n404 page not found");
    // The trailing-slash redirect of a route comes first.
    EXPECT_NE(dispatch(*e, "GET", "/route/", d).wire.find("301 Moved Permanently"), std::string::npos);
}

TEST(Listen, TheHostMustBeAnAddressAndThePortANumber) {
    const Engine e;
    const struct {
        const char* address;
        const char* says;
    } cases[] = {
        {"localhost:8080", "the host must be an IP address"},
        {"127.0.0.1:", "invalid port"},
        {"127.0.0.1:65536", "invalid port"},
        {"[::1:8080", "the host must be an IP address"},
        {"::1:8080", "the host must be an IP address"},
        {"192.0.2.300:8080", "the host must be an IP address"},
    };
    for (const auto& c : cases) {
        sys::Error err;
        capture(2, [&] { err = e.run(c.address); });
        EXPECT_NE(err.message.find(c.says), std::string::npos) << c.address << ": " << err.message;
        EXPECT_EQ(err.code, EINVAL) << c.address;
    }
}

}  // namespace
}  // namespace kelpo::web
