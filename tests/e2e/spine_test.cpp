// The HTTP surface of the real binary: routes, redirects, 404, binding, CORS, the request
// log and start-up, spoken to over raw sockets and with curl.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <regex>
#include <thread>

#include "e2e/harness.hpp"

namespace kelpo::e2e {
namespace {
using namespace std::chrono_literals;

// Matches one whole Date header line including its trailing CRLF (three-letter weekday and month,
// two-digit day, four-digit year, hh:mm:ss, GMT), so removing it leaves the remaining header lines
// correctly joined and the answer can be compared byte for byte.
const std::regex kDate(R"(Date: [A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT\r\n)");

// The answer with its Date header taken out, for exact comparisons.
std::string withoutDate(const std::string& raw) { return std::regex_replace(raw, kDate, ""); }

// Each test gets a fresh server through SetUp and TearDown; tests reach it only through the static
// pointer, and req sends raw bytes to that server's port.
class Spine : public ::testing::Test {
protected:
    // Started per test (CTest runs each test in a process of its own anyway): a service that
    // cannot start then fails the test, where a failed suite set-up would only skip it.
    void SetUp() override { server_ = new ServerProcess(); }
    // Nulling the pointer after the delete means a req made outside SetUp/TearDown would hit a
    // null server rather than a dead one.
    void TearDown() override {
        delete server_;
        server_ = nullptr;
    }
    static std::optional<Response> req(const std::string& bytes) { return request(server_->port(), bytes); }
    static ServerProcess* server_;
};
// Out-of-class definition of the static member that SetUp and TearDown replace on every test.
ServerProcess* Spine::server_ = nullptr;

// Content-Length 15 is the byte count of {"status":"OK"}: braces 2, "status" 8, colon 1, "OK" 4.
// The Date header is checked for presence first, then stripped for the exact comparison.
TEST_F(Spine, PingAnswersExactBytes) {
    auto r = req("GET /_ping HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_TRUE(std::regex_search(r->raw, kDate));
    EXPECT_EQ(withoutDate(r->raw),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 15\r\n\r\n"
              "{\"status\":\"OK\"}");
}

// Unknown paths, other methods on a known path, an uppercased path and an unknown method all get
// the same plain 404. A method mismatch gives no 405 and no redirect. Length 18 is "404 page not
// found".
TEST_F(Spine, UnroutedRequestsGet404NeverRedirectOr405) {
    const char* cases[] = {
        "GET /nowhere HTTP/1.1\r\nHost: t\r\n\r\n",
        "PUT /_ping HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n",
        "DELETE /_ping HTTP/1.1\r\nHost: t\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: t\r\n\r\n",
        "GET /_PING HTTP/1.1\r\nHost: t\r\n\r\n",
        "BREW /_ping HTTP/1.1\r\nHost: t\r\n\r\n",
        "POST /_ping HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n",
    };
    for (const char* c : cases) {
        auto r = req(c);
        ASSERT_TRUE(r) << c;
        EXPECT_EQ(withoutDate(r->raw),
                  "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 18\r\n\r\n404 page not found")
            << c;
    }
    // HEAD is checked only by status and an empty body, because a HEAD answer carries no body to
    // compare.
    auto head = req("HEAD /_ping HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 404);
    EXPECT_EQ(head->body, "");
}

// GET gets a 301 with an HTML link body, POST gets a 307 with none. The query survives into
// Location. In the link, & becomes &amp;, which is why the second length is 55: the first is 41,
// and the href grows from "/_ping" (6 bytes) to "/_ping?a=1&amp;b=%20" (20 bytes).
TEST_F(Spine, TrailingSlashRedirects) {
    struct Case {
        std::string request;
        std::string expected;
    } cases[] = {
        {"GET /_ping/ HTTP/1.1\r\nHost: t\r\n\r\n",
         "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /_ping\r\n"
         "Content-Length: 41\r\n\r\n<a href=\"/_ping\">Moved Permanently</a>.\n\n"},
        {"GET /_ping/?a=1&b=%20 HTTP/1.1\r\nHost: t\r\n\r\n",
         "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /_ping?a=1&b=%20\r\n"
         "Content-Length: 55\r\n\r\n<a href=\"/_ping?a=1&amp;b=%20\">Moved Permanently</a>.\n\n"},
        {"POST /configurations/bleset/ HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 307 Temporary Redirect\r\nLocation: /configurations/bleset\r\nContent-Length: 0\r\n\r\n"},
        {"POST /configurations/bleset/?ID=1 HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 307 Temporary Redirect\r\nLocation: /configurations/bleset?ID=1\r\nContent-Length: 0\r\n\r\n"},
    };
    // Only output written after this offset is inspected, so log lines from server start-up cannot
    // match.
    const std::size_t logBefore = server_->out().size();
    for (const auto& c : cases) {
        auto r = req(c.request);
        ASSERT_TRUE(r) << c.request;
        EXPECT_EQ(withoutDate(r->raw), c.expected) << c.request;
    }
    // Redirects run no chain: no request log line.
    req("GET /nowhere-marker HTTP/1.1\r\nHost: t\r\n\r\n");
    // The marker request gets a 404, which is logged. Once its line appears, any line the earlier
    // redirects would have written should already be there; this relies on log lines appearing in
    // request order.
    ASSERT_TRUE(server_->waitForOut("/nowhere-marker"));
    const std::string log = server_->out().substr(logBefore);
    // Neither redirected path shows up in the log written since logBefore.
    EXPECT_EQ(log.find("/_ping/"), std::string::npos) << log;
    EXPECT_EQ(log.find("bleset"), std::string::npos) << log;
}

// One POST and its expected outcome. In the failure cases answer is left empty and the exact 400
// bytes are compared instead.
struct BindCase {
    std::string contentType;  // empty: no header
    std::string target;
    std::string body;
    int status;
    std::string answer;
};

// Content-Length is the body's byte count, so body "ID=5" gives "Content-Length: 4". An empty body
// still sends "Content-Length: 0", which keeps the request complete.
std::string post(const BindCase& c) {
    std::string r = "POST " + c.target + " HTTP/1.1\r\nHost: t\r\n";
    if (!c.contentType.empty()) r += "Content-Type: " + c.contentType + "\r\n";
    r += "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body;
    return r;
}

TEST_F(Spine, BindsJsonQueryAndFormBodies) {
    const std::string bad = "{\"data\":\"bad input\"}";
    const std::string json = "application/json";
    const std::string form = "application/x-www-form-urlencoded";
    const BindCase cases[] = {
        {json, "/configurations/bleset", R"({"ID":"77"})", 200, R"({"newID":"77","status":"OK"})"},
        {json, "/configurations/bleset", R"({"id":"77"})", 200, R"({"newID":"77","status":"OK"})"},
        {json, "/configurations/bleset", R"({"Id":"77"} trailing)", 200, R"({"newID":"77","status":"OK"})"},
        {"application/json; charset=utf-8", "/configurations/bleset", R"({"ID":"5"})", 200,
         R"({"newID":"5","status":"OK"})"},
        {"Application/JSON", "/configurations/bleset", R"({"ID":"77"})", 200, R"({"newID":"","status":"OK"})"},
        {json, "/configurations/bleset", R"({"ID":null})", 200, R"({"newID":"","status":"OK"})"},
        {json, "/configurations/bleset", "null", 200, R"({"newID":"","status":"OK"})"},
        {json, "/configurations/bleset", R"({"ID":"a<b>&c"})", 200,
         R"({"newID":"a\u003cb\u003e\u0026c","status":"OK"})"},
        {form, "/configurations/bleset", "ID=5", 200, R"({"newID":"5","status":"OK"})"},
        {form, "/configurations/bleset", "id=5", 200, R"({"newID":"","status":"OK"})"},
        {"", "/configurations/bleset?ID=7", "", 200, R"({"newID":"7","status":"OK"})"},
        {form, "/configurations/bleset?ID=7", "ID=5", 200, R"({"newID":"5","status":"OK"})"},
        {form, "/configurations/bleset", "ID=a+b%21", 200, R"({"newID":"a b!","status":"OK"})"},
        {"Application/X-WWW-Form-Urlencoded; charset=UTF-8", "/configurations/bleset", "ID=6", 200,
         R"({"newID":"6","status":"OK"})"},
    };
    for (const auto& c : cases) {
        auto r = req(post(c));
        ASSERT_TRUE(r) << c.body;
        EXPECT_EQ(r->status, c.status) << c.contentType << " " << c.body;
        EXPECT_EQ(r->body, c.answer) << c.contentType << " " << c.body;
        // Every binding outcome here, including an empty newID, is answered with the JSON content
        // type.
        EXPECT_EQ(r->header("Content-Type"), "application/json; charset=utf-8");
    }
}

// A non-string ID, an empty or truncated JSON body, a JSON array, a bad percent escape in the body
// or the query, and the malformed type "text/" all give identical bytes. The body looks like JSON
// but is labelled text/plain, and Content-Length (20, the size of {"data":"bad input"}) comes
// before Content-Type.
TEST_F(Spine, BindFailureAnswers400AsPlainText) {
    const BindCase cases[] = {
        {"application/json", "/configurations/bleset", R"({"ID":5})", 400, ""},
        {"application/json", "/configurations/bleset", "", 400, ""},
        {"application/json", "/configurations/bleset", R"({"ID":"x)", 400, ""},
        {"application/json", "/configurations/bleset", "[1]", 400, ""},
        {"application/x-www-form-urlencoded", "/configurations/bleset", "ID=%zz", 400, ""},
        {"", "/configurations/bleset?ID=%zz", "", 400, ""},
        {"text/", "/configurations/bleset", "ID=1", 400, ""},
    };
    for (const auto& c : cases) {
        auto r = req(post(c));
        ASSERT_TRUE(r) << c.body;
        EXPECT_EQ(withoutDate(r->raw),
                  "HTTP/1.1 400 Bad Request\r\nContent-Length: 20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
                  "{\"data\":\"bad input\"}")
            << c.contentType << " " << c.target << " " << c.body;
    }
}

// A protobuf body makes the handler fail in a way the recovery layer catches: the client gets a
// bare 500, standard error gets the recovery message, and the request log still records the 500.
// The status 0 in the BindCase is not used.
TEST_F(Spine, ProtobufBodyIsAnswered500ByRecovery) {
    const std::size_t errBefore = server_->err().size();
    auto r = req(post({"application/x-protobuf", "/configurations/bleset", "\x0a\x01x", 0, ""}));
    ASSERT_TRUE(r);
    EXPECT_EQ(withoutDate(r->raw), "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(server_->waitForErr("panic recovered"));
    // Searching from errBefore keeps earlier standard-error output from satisfying the check.
    EXPECT_NE(server_->err().find("[Recovery]", errBefore), std::string::npos);
    EXPECT_TRUE(server_->waitForOut(" 500 "));
}

// CORS headers appear only when the request carries an Origin header. Preflights are answered
// before routing.
TEST_F(Spine, CrossOriginHeadersAndPreflight) {
    auto plain = req("GET /_ping HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->has("Access-Control-Allow-Origin"));

    auto simple = req("GET /_ping HTTP/1.1\r\nHost: t\r\nOrigin: http://station.local\r\n\r\n");
    ASSERT_TRUE(simple);
    EXPECT_EQ(withoutDate(simple->raw),
              "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Credentials: true\r\nAccess-Control-Allow-Origin: *\r\n"
              "Access-Control-Expose-Headers: Content-Length\r\nContent-Type: application/json; charset=utf-8\r\n"
              "Content-Length: 15\r\n\r\n{\"status\":\"OK\"}");

    // Max-Age 43200 seconds is 12 hours. The 204 preflight carries no Content-Length or body.
    const std::string preflight =
        "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Credentials: true\r\n"
        "Access-Control-Allow-Headers: Origin,Content-Type,X-Requested-With\r\n"
        "Access-Control-Allow-Methods: GET,POST,OPTIONS\r\nAccess-Control-Allow-Origin: *\r\n"
        "Access-Control-Max-Age: 43200\r\n\r\n";
    // A routed and an unrouted path get the same preflight answer, so the preflight does not
    // depend on routing.
    for (const char* path : {"/configurations/bleset", "/nowhere"}) {
        auto r = req(std::string("OPTIONS ") + path +
                     " HTTP/1.1\r\nHost: t\r\nOrigin: http://s\r\nAccess-Control-Request-Method: POST\r\n\r\n");
        ASSERT_TRUE(r);
        EXPECT_EQ(withoutDate(r->raw), preflight) << path;
    }
    // Without Origin, an OPTIONS request is not a preflight and falls through to routing, which
    // has no OPTIONS route, so it gets a 404.
    auto noOrigin = req("OPTIONS /configurations/bleset HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(noOrigin);
    EXPECT_EQ(noOrigin->status, 404);
    EXPECT_EQ(noOrigin->body, "404 page not found");
}

TEST_F(Spine, RequestLogLines) {
    req("GET /log-probe%25x?q=%41 HTTP/1.1\r\nHost: t\r\nX-Forwarded-For:  10.1.2.3 , 10.0.0.1\r\n\r\n");
    req("OPTIONS /log-preflight HTTP/1.1\r\nHost: t\r\nOrigin: o\r\nX-Real-Ip: 10.9.9.9\r\n\r\n");
    ASSERT_TRUE(server_->waitForOut("/log-preflight"));
    const std::string out = server_->out();
    const std::regex line404(
        R"(\[KELPO\] \d{4}/\d{2}/\d{2} - \d{2}:\d{2}:\d{2} \| 404 \| {0,12}[0-9.]+(ns|µs|ms|s) \|        10\.1\.2\.3 \| GET      /log-probe%x\?q=%41\n)");
    EXPECT_TRUE(std::regex_search(out, line404)) << out;
    const std::regex line204(R"(\| 204 \|.*\|        10\.9\.9\.9 \| OPTIONS  /log-preflight\n)");
    EXPECT_TRUE(std::regex_search(out, line204)) << out;
    // Not a terminal: no colour sequences.
    EXPECT_EQ(out.find('\033'), std::string::npos);
}

TEST_F(Spine, KeepAlivePipeliningAndHttp10) {
    Client c(server_->port());
    c.send(
        "GET /_ping HTTP/1.1\r\nHost: t\r\n\r\nGET /nowhere HTTP/1.1\r\nHost: t\r\n\r\nPOST "
        "/configurations/bleset?ID=p HTTP/1.1\r\nHost: t\r\n"
        "Content-Length: 0\r\n\r\n");
    auto a = c.read();
    auto b = c.read();
    auto d = c.read();
    ASSERT_TRUE(a && b && d);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(b->status, 404);
    EXPECT_EQ(d->body, R"({"newID":"p","status":"OK"})");

    Client old(server_->port());
    old.send("GET /_ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto first = old.read();
    ASSERT_TRUE(first);
    // 15 is exactly the length of "HTTP/1.0 200 OK".
    EXPECT_EQ(first->raw.substr(0, 15), "HTTP/1.0 200 OK");
    EXPECT_EQ(first->header("Connection"), "keep-alive");
    // This second HTTP/1.0 request has no keep-alive header, so the server must close the
    // connection after answering it.
    old.send("GET /_ping HTTP/1.0\r\n\r\n");
    auto second = old.read();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 200);
    EXPECT_TRUE(old.closedByPeer());

    Client closing(server_->port());
    closing.send("GET /_ping HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    auto last = closing.read();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->header("Connection"), "close");
    EXPECT_TRUE(closing.closedByPeer());
}

// One connection serves many requests: nothing of one (query, headers, client address)
// reaches the answer or log line of the next.
TEST_F(Spine, NothingCarriesOverToTheNextRequestOnAConnection) {
    // The first request carries Origin, a query and X-Forwarded-For. The second carries none of
    // them, so it must come back as the bare 404 and be logged under the socket's own address,
    // 127.0.0.1.
    Client c(server_->port());
    c.send("GET /carry-over-1?q=1 HTTP/1.1\r\nHost: t\r\nOrigin: o\r\nX-Forwarded-For: 10.7.7.7\r\n\r\n");
    auto first = c.read();
    c.send("GET /carry-over-2 HTTP/1.1\r\nHost: t\r\n\r\n");
    auto second = c.read();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(withoutDate(second->raw),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 18\r\n\r\n404 page not found");
    // The trailing newline makes sure the whole second log line has been written before the output
    // is read.
    ASSERT_TRUE(server_->waitForOut("/carry-over-2\n"));
    const std::string out = server_->out();
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(\|        10\.7\.7\.7 \| GET      /carry-over-1\?q=1\n)"))) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(\|       127\.0\.0\.1 \| GET      /carry-over-2\n)"))) << out;
}

// The malformed requests are a start line with no method or path, Content-Length together with
// chunked encoding, a bad percent escape in the path, and an invalid chunk size. The server may
// close without answering, so a status is checked only when an answer arrives.
TEST_F(Spine, MalformedRequestsAreRefusedAndServingGoesOn) {
    const char* cases[] = {
        "GARBAGE\r\n\r\n",
        "GET /_ping HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
        "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n",
        "POST /configurations/bleset HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
    };
    for (const char* c : cases) {
        auto r = req(c);
        if (r) {
            EXPECT_GE(r->status, 400) << c;
        }
    }
    // 2 << 20 is 2097152 bytes of header value, which must be refused with 431. The ping that
    // follows proves the server is still serving.
    auto big = req("GET /_ping HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 431);
    auto ok = req("GET /_ping HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
}

// curl covers two client behaviours that raw sockets do not: waiting for 100 Continue before
// sending a body of over 3000 bytes, and sending the body chunked. The -w format appends a newline
// and the status code, so the first output ends in "\n200".
TEST_F(Spine, RealClientsWithExpectContinueAndChunkedBodies) {
    const std::string url = "http://127.0.0.1:" + std::to_string(server_->port()) + "/configurations/bleset";
    const std::string body = R"({"ID":")" + std::string(3000, 'z') + R"("})";
    auto expect = curl({"-H", "Content-Type: application/json", "-H", "Expect: 100-continue", "--data-binary", body,
                        "-w", "\n%{http_code}", url});
    ASSERT_EQ(expect.status, 0) << expect.err;
    EXPECT_EQ(expect.out, R"({"newID":")" + std::string(3000, 'z') + R"(","status":"OK"})" + "\n200");

    auto chunked = curl({"-H", "Content-Type: application/x-www-form-urlencoded", "-H", "Transfer-Encoding: chunked",
                         "--data-binary", "ID=chunky", url});
    ASSERT_EQ(chunked.status, 0) << chunked.err;
    EXPECT_EQ(chunked.out, R"({"newID":"chunky","status":"OK"})");

    // Two requests over one connection: curl reports reuse in its verbose output.
    auto reuse = curl({"-v", "http://127.0.0.1:" + std::to_string(server_->port()) + "/_ping",
                       "http://127.0.0.1:" + std::to_string(server_->port()) + "/_ping"});
    // Both URLs are given to one curl run, so curl can reuse its connection for the second request
    // and say so on standard error.
    ASSERT_EQ(reuse.status, 0);
    EXPECT_NE(reuse.err.find("Re-using existing connection"), std::string::npos) << reuse.err;
}

// --- start-up ---

TEST(Startup, TakesAdaptersDownWithHciconfig) {
    // The fake tool records its arguments and exits 0 only for hci0. hci1 therefore fails with
    // exit status 1, which produces the third log message.
    FakeTools tools;
    tools.add("hciconfig", "echo \"$@\" >> \"$KELPO_TOOL_LOG\"; [ \"$1\" = hci0 ]");
    TempDir logDir;
    ServerOptions o;
    o.fakeBin = tools.dir();
    o.env["KELPO_TOOL_LOG"] = logDir.path() + "/calls";
    ServerProcess s(o);
    // Adapters are taken down in order, hci0 first and then hci1, each with "down".
    EXPECT_EQ(readFile(logDir.path() + "/calls"), "hci0 down\nhci1 down\n");
    const auto msgs = logMessages(s.err());
    ASSERT_GE(msgs.size(), 3u) << s.err();
    EXPECT_EQ(msgs[0], "Closing Hci");
    EXPECT_EQ(msgs[1], "Closing Hci");
    EXPECT_EQ(msgs[2], "failed closing hci due to exit status 1");
}

// With PATH holding only an empty directory, hciconfig cannot be found. Messages 1 and 3 must be
// the failures that follow each "Closing Hci", and the error text must name the tool.
TEST(Startup, MissingHciconfigIsLoggedAndServingGoesOn) {
    TempDir empty;
    ServerOptions o;
    o.env["PATH"] = empty.path();
    ServerProcess s(o);
    const auto msgs = logMessages(s.err());
    ASSERT_GE(msgs.size(), 4u) << s.err();
    // rfind with position 0 works as a starts-with test.
    EXPECT_EQ(msgs[1].rfind("failed closing hci due to ", 0), 0u) << msgs[1];
    EXPECT_EQ(msgs[3].rfind("failed closing hci due to ", 0), 0u) << msgs[3];
    EXPECT_NE(msgs[1].find("hciconfig"), std::string::npos);
}

// The hciconfig failure precedes the engine warning, the warning precedes the route listing, GET
// /_ping is listed before POST /configurations/bleset, and the listening line, which names the
// actual port, comes last.
TEST(Startup, DebugModeWritesDiagnosticLinesInOrder) {
    FakeTools tools;
    tools.add("hciconfig", "[ \"$1\" = hci0 ]");
    ServerOptions o;
    o.fakeBin = tools.dir();
    o.mode = "<unset>";
    ServerProcess s(o);
    const std::string err = s.err();
    const auto warning = err.find("[kelpo-debug] [WARNING] Creating an Engine instance");
    const auto route =
        err.find("[kelpo-debug] GET    /_ping                    --> kelpo::handlers::pingHandler (4 handlers)\n");
    const auto bleset =
        err.find("[kelpo-debug] POST   /configurations/bleset    --> kelpo::handler::BleSetDummyEp (4 handlers)\n");
    const auto listening = err.find("[kelpo-debug] Listening and serving HTTP on :" + std::to_string(s.port()) + "\n");
    ASSERT_NE(warning, std::string::npos) << err;
    ASSERT_NE(route, std::string::npos) << err;
    ASSERT_NE(bleset, std::string::npos) << err;
    ASSERT_NE(listening, std::string::npos) << err;
    EXPECT_LT(err.find("failed closing hci"), warning);
    EXPECT_LT(warning, route);
    EXPECT_LT(route, bleset);
    EXPECT_LT(bleset, listening);

    // In debug mode a trailing-slash redirect also writes a diagnostic line to standard error.
    request(s.port(), "GET /_ping/ HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_TRUE(s.waitForErr("[kelpo-debug] redirecting request 301: /_ping/ --> /_ping\n"));
}

// Default options print nothing debug-tagged. The unknown mode "loud" ends the process before it
// listens or touches any adapter, so the test does not wait for it to become ready.
TEST(Startup, ReleaseModeIsQuietAndUnknownModeEndsAtLoad) {
    ServerOptions quiet;
    ServerProcess s(quiet);
    EXPECT_EQ(s.err().find("kelpo-debug"), std::string::npos);

    ServerOptions bad;
    bad.mode = "loud";
    bad.waitReady = false;
    ServerProcess b(bad);
    const auto st = b.waitExit();
    ASSERT_TRUE(st);
    EXPECT_TRUE(WIFEXITED(*st));
    EXPECT_EQ(WEXITSTATUS(*st), 2);  // as the manual page says
    EXPECT_NE(b.err().find("KELPO_MODE unknown: loud"), std::string::npos) << b.err();
    EXPECT_EQ(b.err().find("Closing Hci"), std::string::npos);
}

// `first` holds its port for the whole loop, so the first value is always taken. "notaport" is not
// a number, and 70000 exceeds the largest TCP port, 65535. Each case must exit with status 1 and
// quote the port value it was given.
TEST(Startup, PortTakenOrInvalidEndsWithStatus1) {
    ServerProcess first;
    for (const std::string& port : std::vector<std::string>{std::to_string(first.port()), "notaport", "70000"}) {
        ServerOptions o;
        o.waitReady = false;
        o.env["PORT"] = port;
        ServerProcess second(o);
        const auto st = second.waitExit();
        ASSERT_TRUE(st) << port;
        EXPECT_TRUE(WIFEXITED(*st));
        EXPECT_EQ(WEXITSTATUS(*st), 1) << port;
        EXPECT_NE(second.err().find("Cannot run files due to error listen tcp :" + port), std::string::npos)
            << second.err();
    }
}

TEST(Startup, EmptyPortMeans3000) {
    // Only meaningful when nothing else holds 3000 on this machine.
    Client probe(3000);
    // A successful connect means something already listens on 3000, so the test cannot tell whose
    // answer it would get and is skipped.
    if (probe.fd() >= 0) {
        GTEST_SKIP() << "port 3000 is in use here";
    }
    ServerOptions o;
    // The empty PORT must make the server fall back to 3000, the same port that the request below
    // is sent to.
    o.port = 3000;
    o.env["PORT"] = "";
    ServerProcess s(o);
    auto r = request(3000, "GET /_ping HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

}  // namespace
}  // namespace kelpo::e2e
