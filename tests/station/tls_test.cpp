// The station server over HTTPS: the real kelpo-station with a certificate from a CA that
// each test makes for itself (the openssl command), checked with curl and openssl s_client.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "station/settings.hpp"
#include "station/station_harness.hpp"

namespace kelpo::station::test {
namespace {

using namespace std::chrono_literals;

// The result of one shell command line, as the tests below read it.
struct ShellRun {
    // The shell's exit code; stays -1 when popen fails or when the shell did not exit normally,
    // for instance when a signal ended it.
    int status = -1;
    // Both streams arrive here in the order the command wrote them, so failures from openssl or
    // s_client can be shown in assertion messages.
    std::string output;  // standard output and error
};

// Runs a shell command line (the tests' own, with their own temporary paths).
ShellRun shell(const std::string& command) {
    ShellRun r;
    // "exec 2>&1" sends the shell's standard error into its standard output for the rest of the
    // line, so the one pipe that popen reads carries both streams.
    FILE* p = ::popen(("exec 2>&1; " + command).c_str(), "r");
    // popen failure: the caller gets status -1 and empty output, which every caller treats as a
    // failed command.
    if (p == nullptr) return r;
    char buf[4096];
    // Reads until fread returns 0, at end of file or on error, appending exactly n bytes each time
    // so a short final block is kept whole.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
    // pclose waits for the shell and returns a wait status, not an exit code, hence the W macros
    // on the next line.
    const int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// A test CA and the station's certificate from it (for 127.0.0.1 and localhost), and a
// second CA that has nothing to do with the station.
class Pki {
public:
    Pki() {
        const ShellRun r = shell("cd " + dir_.path() + R"( && set -e
            gen() { openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "$@"; }
            gen -x509 -keyout ca.key -out ca.pem -days 2 -subj "/CN=Station test CA"
            gen -x509 -keyout other-ca.key -out other-ca.pem -days 2 -subj "/CN=Another CA"
            gen -keyout server.key -out server.csr -subj "/CN=127.0.0.1"
            printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n' > ext.cnf
            openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
                -extfile ext.cnf -out server.pem
            chmod 600 server.key other-ca.key)");
        // A nonzero status means some file is missing, so no test runs on a half-made PKI.
        if (r.status != 0) throw std::runtime_error("openssl: " + r.output);
    }
    // Absolute path of a file the PKI made, such as ca.pem or server.key.
    [[nodiscard]] std::string file(const std::string& name) const { return dir_.file(name); }

private:
    // Owns the directory with all keys and certificates. Each test declares its Pki before its
    // station, so the files outlive the station that reads them.
    e2e::TempDir dir_;
};

std::string health(int port) { return "https://127.0.0.1:" + std::to_string(port) + "/api/health"; }

// The station serving HTTPS with the PKI's certificate: started, then ready when curl,
// trusting the test CA, gets its health answer.
std::unique_ptr<Station> httpsStation(const Pki& pki, std::map<std::string, std::string> env = {}) {
    Station::Options o;
    // The caller's variables come first; the certificate and key set next overwrite any the caller
    // passed under those names.
    o.env = std::move(env);
    o.env["KELPO_STATION_TLS_CERT"] = pki.file("server.pem");
    o.env["KELPO_STATION_TLS_KEY"] = pki.file("server.key");
    // Readiness is checked here, over HTTPS with the test CA, in place of the harness's own wait.
    o.waitReady = false;
    auto s = std::make_unique<Station>(o);
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    // The loop also ends when the process exits, so a station that refuses to start fails at once,
    // with its standard error in the exception, not after 15 s.
    while (std::chrono::steady_clock::now() < deadline && s->process().running()) {
        // curl exits 0 only after a verified handshake and a completed request, so success means
        // TLS is being served. Polling repeats every 50 ms until the deadline.
        if (e2e::curl({"--cacert", pki.file("ca.pem"), health(s->port())}).status == 0) return s;
        std::this_thread::sleep_for(50ms);
    }
    throw std::runtime_error("kelpo-station did not serve HTTPS: " + s->process().err());
}

TEST(StationTls, ServesTls12And13AndRefusesTls10And11) {
    Pki pki;
    const auto s = httpsStation(pki);
    // A null protocol marks a version the server must refuse.
    const struct {
        const char* flag;
        const char* protocol;  // as s_client names it, when served
    } cases[] = {
        {"-tls1", nullptr},
        {"-tls1_1", nullptr},
        {"-tls1_2", "TLSv1.2"},
        {"-tls1_3", "TLSv1.3"},
    };
    for (const auto& c : cases) {
        // Tags every failure inside this iteration with the flag being tried.
        SCOPED_TRACE(c.flag);
        // The client is let down to the lowest security level, so that it offers TLS 1.0 and
        // 1.1 at all: the refusal is the server's.
        const ShellRun r = shell(
            "printf 'GET /api/health HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nConnection: close\\r\\n\\r\\n' | "
            "timeout 10 openssl s_client -ign_eof -connect 127.0.0.1:" +
            std::to_string(s->port()) + " " + c.flag + " -cipher 'DEFAULT@SECLEVEL=0' -CAfile " + pki.file("ca.pem"));
        // The shell line pipes one HTTP request into s_client. With -ign_eof, s_client keeps the
        // connection open after that input ends, so it prints the whole reply until the server
        // closes it, as Connection: close asks. timeout 10 keeps a stuck handshake from hanging
        // the test.
        if (c.protocol != nullptr) {
            EXPECT_EQ(r.status, 0) << r.output;
            EXPECT_NE(r.output.find(std::string("Protocol  : ") + c.protocol), std::string::npos) << r.output;
            // Code 0 means the chain verified against ca.pem alone.
            EXPECT_NE(r.output.find("Verify return code: 0 (ok)"), std::string::npos) << r.output;
            // The request reached the server and was answered, so the protocol was usable end to
            // end, not only negotiated.
            EXPECT_NE(r.output.find("HTTP/1.1 200 OK"), std::string::npos) << r.output;
            EXPECT_NE(r.output.find("\"status\":\"OK\""), std::string::npos) << r.output;
        } else {
            EXPECT_NE(r.status, 0) << r.output;
            // The handshake must end with the server's protocol_version alert, not with a failure
            // of some other kind.
            EXPECT_NE(r.output.find("alert protocol version"), std::string::npos) << r.output;
            // No HTTP reply of any kind may appear, since no request crossed the refused
            // connection.
            EXPECT_EQ(r.output.find("HTTP/1.1"), std::string::npos) << r.output;
        }
    }
}

TEST(StationTls, OnlyClientsTrustingItsCaGetAnAnswerAndPlainHttpIsToldSo) {
    Pki pki;
    const auto s = httpsStation(pki);
    // -w appends a space and the status code after the body, so the output ends in "} 200".
    const auto trusted = e2e::curl({"--cacert", pki.file("ca.pem"), "-w", " %{http_code}", health(s->port())});
    EXPECT_EQ(trusted.status, 0) << trusted.err;
    EXPECT_TRUE(trusted.out.starts_with("{\"status\":\"OK\"") && trusted.out.ends_with("} 200")) << trusted.out;
    // Verification fails: curl's "peer certificate cannot be authenticated".
    const auto stranger = e2e::curl({"--cacert", pki.file("other-ca.pem"), health(s->port())});
    // Exit code 60 is curl's certificate verification failure; the chain to other-ca.pem cannot be
    // built.
    EXPECT_EQ(stranger.status, 60) << stranger.err;
    // Verification fails before any request is sent, so no body arrives.
    EXPECT_EQ(stranger.out, "");
    const auto plain =
        e2e::curl({"-w", "\n%{http_code}", "http://127.0.0.1:" + std::to_string(s->port()) + "/api/health"});
    EXPECT_EQ(plain.status, 0) << plain.err;
    // The body is the server's notice, ending in its own newline; then -w adds "\n400". A plain
    // request on the TLS port therefore gets a readable 400, not a dropped connection.
    EXPECT_EQ(plain.out, "This port serves HTTPS only: use an https:// address.\n\n400");
    // And the server goes on serving.
    EXPECT_EQ(e2e::curl({"--cacert", pki.file("ca.pem"), health(s->port())}).status, 0);
}

// Over HTTPS the session cookie is Secure: a browser never sends it over plain HTTP.
TEST(StationTls, TheSessionCookieIsSecureOverHttps) {
    Pki pki;
    const auto s = httpsStation(pki);
    // A user the test owns, so the login below has known credentials.
    s->addUser("anna", "operator", "4711");
    const std::string base = "https://127.0.0.1:" + std::to_string(s->port());
    // -i puts the response headers in the output, where the Set-Cookie line is searched for.
    const auto in = e2e::curl({"--cacert", pki.file("ca.pem"), "-i", "-H", "Content-Type: application/json", "--data",
                               R"({"name":"anna","pin":"4711"})", base + "/api/login"});
    ASSERT_EQ(in.status, 0) << in.err;
    const auto at = in.out.find("Set-Cookie: kelpo_session=");
    ASSERT_NE(at, std::string::npos) << in.out;
    // Cuts the header at its CRLF. If no CRLF followed, npos minus at would be huge and substr
    // would keep the rest of the output.
    const std::string line = in.out.substr(at, in.out.find("\r\n", at) - at);
    EXPECT_TRUE(line.ends_with("; Path=/; HttpOnly; SameSite=Strict; Secure")) << line;
    const auto out = e2e::curl({"--cacert", pki.file("ca.pem"), "-i", "-X", "POST", base + "/api/logout"});
    // Logout sets the same cookie with an empty value and Max-Age=0, and keeps the same
    // attributes.
    EXPECT_NE(out.out.find("Set-Cookie: kelpo_session=; Path=/; HttpOnly; SameSite=Strict; Secure; Max-Age=0"),
              std::string::npos)
        << out.out;
}

TEST(StationTls, ServesBeyondLoopbackOnlyWithTlsOrWhenToldPlainHttpIsMeant) {
    Pki pki;
    // Binding to every IPv4 interface is accepted when a certificate and key are given.
    const auto wide = httpsStation(pki, {{"KELPO_STATION_BIND", "0.0.0.0"}});
    EXPECT_EQ(e2e::curl({"--cacert", pki.file("ca.pem"), health(wide->port())}).status, 0);
    // The startup message on standard error names the https scheme and the wide address.
    EXPECT_NE(wide->process().err().find("on https://0.0.0.0:"), std::string::npos) << wide->process().err();

    // The IPv4 and IPv6 any-addresses are refused alike when neither TLS nor the plain HTTP flag
    // is set.
    for (const char* bind : {"0.0.0.0", "::"}) {
        SCOPED_TRACE(bind);
        Station::Options o;
        o.env["KELPO_STATION_BIND"] = bind;
        o.waitReady = false;
        Station s(o);
        // st must hold an exit status within 10 s; the ASSERT fails if it is empty or the process
        // ended by a signal.
        const auto st = s.process().waitExit(10s);
        ASSERT_TRUE(st && WIFEXITED(*st)) << s.process().err();
        EXPECT_EQ(WEXITSTATUS(*st), 1);
        const std::string err = s.process().err();
        // The message names the refused bind value and both ways out: a certificate, or
        // KELPO_STATION_INSECURE_HTTP=1.
        EXPECT_NE(err.find("refusing to start: KELPO_STATION_BIND " + std::string(bind)), std::string::npos) << err;
        EXPECT_NE(err.find("KELPO_STATION_TLS_CERT"), std::string::npos) << err;
        EXPECT_NE(err.find("KELPO_STATION_INSECURE_HTTP=1"), std::string::npos) << err;
    }
}

TEST(StationTls, RefusesToStartWithAKeyOthersCanReadOrAHalfOrBrokenPair) {
    Pki pki;
    e2e::TempDir dir;
    // The key's PEM text, copied into files given looser modes below.
    const std::string key = shell("cat " + pki.file("server.key")).output;
    const std::string cert = pki.file("server.pem");
    const struct {
        const char* name;
        std::map<std::string, std::string> env;
        std::string says;
    } cases[] = {
        {"a key others can read",
         {{"KELPO_STATION_TLS_CERT", cert}, {"KELPO_STATION_TLS_KEY", dir.write("readable.key", key, 0644)}},
         "KELPO_STATION_TLS_KEY " + dir.file("readable.key") + " can be read by group or others (mode 0644)"},
        {"a key its group can read",
         {{"KELPO_STATION_TLS_CERT", cert}, {"KELPO_STATION_TLS_KEY", dir.write("group.key", key, 0640)}},
         "can be read by group or others (mode 0640)"},
        {"a certificate without its key",
         {{"KELPO_STATION_TLS_CERT", cert}},
         "KELPO_STATION_TLS_CERT is given, KELPO_STATION_TLS_KEY (or the credential \"tls-key\") is not"},
        {"a key without its certificate",
         {{"KELPO_STATION_TLS_KEY", pki.file("server.key")}},
         "KELPO_STATION_TLS_KEY is given, KELPO_STATION_TLS_CERT (or the credential \"tls-cert\") is not"},
        {"another certificate's key",
         {{"KELPO_STATION_TLS_CERT", cert}, {"KELPO_STATION_TLS_KEY", pki.file("other-ca.key")}},
         "the key does not belong to the certificate"},
        {"a key file in place of the certificate",
         {{"KELPO_STATION_TLS_CERT", pki.file("server.key")}, {"KELPO_STATION_TLS_KEY", pki.file("server.key")}},
         "the certificate is not a PEM certificate chain"},
        {"a missing certificate",
         {{"KELPO_STATION_TLS_CERT", dir.file("nowhere.pem")}, {"KELPO_STATION_TLS_KEY", pki.file("server.key")}},
         dir.file("nowhere.pem")},
        {"a word for the plain HTTP flag", {{"KELPO_STATION_INSECURE_HTTP", "yes"}}, "KELPO_STATION_INSECURE_HTTP"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Station::Options o;
        o.env = c.env;
        o.waitReady = false;
        Station s(o);
        const auto st = s.process().waitExit(10s);
        // Each case must end on its own, within 10 s, with an exit code rather than a signal.
        ASSERT_TRUE(st && WIFEXITED(*st)) << s.process().err();
        EXPECT_EQ(WEXITSTATUS(*st), 1);
        const std::string err = s.process().err();
        // Every case fails before serving, through the same refusal prefix, with exit code 1.
        EXPECT_NE(err.find("refusing to start: "), std::string::npos) << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        // The key itself never reaches the log.
        EXPECT_EQ(err.find("PRIVATE KEY"), std::string::npos) << err;
    }
}

TEST(StationSettings, LoopbackAddressesAreThisMachinesOwn) {
    const struct {
        const char* address;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", true},         {"127.255.0.9", true},  {"::1", true},
        {"::ffff:127.0.0.1", true},  {"0.0.0.0", false},     {"::", false},
        {"192.0.2.10", false},       {"128.0.0.1", false},   {"1.0.0.127", false},
        {"::ffff:192.0.2.1", false}, {"fe80::1", false},     {"::2", false},
        {"localhost", false},        {"127.0.0.1.5", false},
    };
    for (const auto& c : cases) {
        // The address is printed on failure, since this loop has no SCOPED_TRACE.
        EXPECT_EQ(loopbackAddress(c.address), c.loopback) << c.address;
    }
}

}  // namespace
}  // namespace kelpo::station::test
