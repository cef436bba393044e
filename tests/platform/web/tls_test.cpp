// HTTPS connections over a socket pair, the client speaking TLS through OpenSSL: requests
// served and told they came over TLS, a clean close_notify after the last answer, plain HTTP
// answered in plain text, connections that never finish a handshake ended, and bad
// certificate and key pairs refused.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/web/engine.hpp"
#include "platform/web/server.hpp"
#include "platform/web/tls.hpp"

namespace kelpo::web {
namespace {

using namespace std::chrono_literals;

template <class T, void (*Free)(T*)>
struct Freer {
    void operator()(T* p) const noexcept { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Freer<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using Ctx = std::unique_ptr<SSL_CTX, Freer<SSL_CTX, SSL_CTX_free>>;
using Ssl = std::unique_ptr<SSL, Freer<SSL, SSL_free>>;

std::string drain(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(n));
}

// A self-signed certificate and its key, made for the test.
struct Pem {
    std::string certificate;
    std::string key;
    std::string encryptedKey;  // the same key under a passphrase
};

Pem makePem() {
    Key key(EVP_EC_gen("P-256"));
    Cert cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    X509_set_issuer_name(cert.get(), name);
    X509_sign(cert.get(), key.get(), EVP_sha256());
    Pem pem;
    Bio c(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(c.get(), cert.get());
    pem.certificate = drain(c.get());
    Bio k(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(k.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    pem.key = drain(k.get());
    Bio e(BIO_new(BIO_s_mem()));
    unsigned char passphrase[] = "secret phrase";
    PEM_write_bio_PrivateKey(e.get(), key.get(), EVP_aes_128_cbc(), passphrase, sizeof passphrase - 1, nullptr,
                             nullptr);
    pem.encryptedKey = drain(e.get());
    return pem;
}

const Pem& testPem() {
    static const Pem pem = makePem();
    return pem;
}

// An engine that answers whether the request came over TLS, and the size of a body it reads.
class Served {
public:
    Served() {
        engine_.GET("/who", {[this](Context& c) {
                                 ++served_;
                                 c.status(200);
                                 c.setHeader("Content-Type", "text/plain");
                                 c.write(c.request().secure ? "secure" : "plain");
                             },
                             "who"});
        engine_.POST("/count", {[this](Context& c) {
                                    ++served_;
                                    std::size_t total = 0;
                                    char buf[4096];
                                    for (;;) {
                                        auto r = c.body().read(buf, sizeof buf);
                                        if (!r || *r == 0) break;
                                        total += *r;
                                    }
                                    c.status(200);
                                    c.setHeader("Content-Type", "text/plain");
                                    c.write(std::to_string(total));
                                },
                                "count"});
        ServerLimits limits;
        limits.head = 500ms;
        limits.linger = 2s;
        engine_.setLimits(limits);
        auto tls = TlsServer::fromPem(testPem().certificate, testPem().key);
        if (!tls) throw std::runtime_error(tls.error().message);
        tls_ = std::move(tls.value());
    }

    // Serves one connection on a thread; the client's end is returned.
    int start(bool secure) {
        if (secure) engine_.setSecureChannels(tls_.get());
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
        server_ = std::thread([this, fd = sv[1]] {
            serveConnection(engine_, fd);
            ended_ = true;
        });
        client_ = sv[0];
        return client_;
    }

    // Whether the server ended the connection by itself within the time.
    bool endedWithin(std::chrono::milliseconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!ended_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        return ended_;
    }

    Served(const Served&) = delete;
    Served& operator=(const Served&) = delete;
    ~Served() {
        if (client_ >= 0) {
            ::shutdown(client_, SHUT_RDWR);
        }
        if (server_.joinable()) server_.join();
        if (client_ >= 0) ::close(client_);
    }

    Engine engine_;
    std::unique_ptr<TlsServer> tls_;
    std::atomic<int> served_{0};
    std::atomic<bool> ended_{false};
    std::thread server_;
    int client_ = -1;
};

// A TLS client of the given protocol version over the descriptor; nothing when the
// handshake fails (OpenSSL's reason in `why`).
Ssl connectTls(SSL_CTX* ctx, int fd, std::string& why) {
    Ssl ssl(SSL_new(ctx));
    SSL_set_fd(ssl.get(), fd);
    if (SSL_connect(ssl.get()) != 1) {
        const unsigned long err = ERR_peek_last_error();
        why = err != 0 && ERR_reason_error_string(err) != nullptr ? ERR_reason_error_string(err) : "no reason";
        ERR_clear_error();
        return nullptr;
    }
    return ssl;
}

Ctx clientContext(int version) {
    Ctx ctx(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_min_proto_version(ctx.get(), version);
    SSL_CTX_set_max_proto_version(ctx.get(), version);
    // This client would try TLS 1.0 and 1.1 at all: a refusal is then the server's.
    SSL_CTX_set_cipher_list(ctx.get(), "DEFAULT@SECLEVEL=0");
    return ctx;
}

// Reads until the server's close_notify; false when the stream ends any other way.
bool readToCloseNotify(SSL* ssl, std::string& got) {
    char buf[4096];
    for (;;) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0) {
            got.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        const bool clean = SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN;
        ERR_clear_error();
        return clean;
    }
}

// Reads one answer with a Content-Length body off a kept-alive TLS connection.
std::string readAnswer(SSL* ssl) {
    std::string got;
    char buf[4096];
    for (;;) {
        const auto end = got.find("\r\n\r\n");
        if (end != std::string::npos) {
            const auto at = got.find("Content-Length: ");
            if (at != std::string::npos) {
                const std::size_t length = std::stoul(got.substr(at + 16));
                if (got.size() >= end + 4 + length) return got;
            }
        }
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) return got;
        got.append(buf, static_cast<std::size_t>(n));
    }
}

bool writeAll(SSL* ssl, const std::string& bytes) {
    return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
}

TEST(TlsConnection, ServesTls12And13KeptAliveAndClosesWithCloseNotify) {
    for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SCOPED_TRACE(version);
        Served t;
        const Ctx ctx = clientContext(version);
        std::string why;
        const Ssl ssl = connectTls(ctx.get(), t.start(true), why);
        ASSERT_TRUE(ssl) << why;
        EXPECT_EQ(SSL_version(ssl.get()), version);
        ASSERT_TRUE(writeAll(ssl.get(), "GET /who HTTP/1.1\r\nHost: t\r\n\r\n"));
        const std::string first = readAnswer(ssl.get());
        EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
        EXPECT_TRUE(first.ends_with("\r\n\r\nsecure")) << first;
        // A body larger than a TLS record, read by the handler as a stream.
        const std::string body(100'000, 'b');
        ASSERT_TRUE(writeAll(ssl.get(), "POST /count HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n" + body));
        EXPECT_TRUE(readAnswer(ssl.get()).ends_with("\r\n\r\n100000"));
        // The last request: the answer, then the server's close_notify.
        ASSERT_TRUE(writeAll(ssl.get(), "GET /who HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
        std::string last;
        EXPECT_TRUE(readToCloseNotify(ssl.get(), last)) << last;
        EXPECT_TRUE(last.ends_with("\r\n\r\nsecure")) << last;
        SSL_shutdown(ssl.get());
        ::shutdown(t.client_, SHUT_WR);
        EXPECT_TRUE(t.endedWithin(3s));
        EXPECT_EQ(t.served_, 3);
    }
}

TEST(TlsConnection, PlainConnectionsAreNotSecure) {
    Served t;
    const int fd = t.start(false);
    const std::string request = "GET /who HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    EXPECT_TRUE(got.ends_with("\r\n\r\nplain")) << got;
}

TEST(TlsConnection, PlainHttpOnTheTlsPortIsAnsweredInPlainTextAndClosed) {
    Served t;
    const int fd = t.start(true);
    const std::string request = "GET /who HTTP/1.1\r\nHost: t\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request\r\n")) << got;
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
    EXPECT_NE(got.find("https://"), std::string::npos) << got;
    ::shutdown(fd, SHUT_WR);
    EXPECT_TRUE(t.endedWithin(3s));
    EXPECT_EQ(t.served_, 0);
}

// Each ends without a request served, by the server's own doing, within the head limit.
TEST(TlsConnection, ConnectionsThatNeverFinishAHandshakeEnd) {
    const struct {
        const char* name;
        std::function<void(int fd)> act;
    } cases[] = {
        {"a client that sends nothing", [](int) {}},
        {"bytes that are neither TLS nor HTTP", [](int fd) { ::send(fd, "\x01\x02\x03garbage", 10, MSG_NOSIGNAL); }},
        {"a TLS record header and then silence", [](int fd) { ::send(fd, "\x16\x03\x01\x00\x40", 5, MSG_NOSIGNAL); }},
        {"a client that closes at once", [](int fd) { ::shutdown(fd, SHUT_WR); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Served t;
        c.act(t.start(true));
        EXPECT_TRUE(t.endedWithin(3s));
        EXPECT_EQ(t.served_, 0);
    }
}

TEST(TlsConnection, Tls10And11AreRefusedByTheServer) {
    for (const int version : {TLS1_VERSION, TLS1_1_VERSION}) {
        SCOPED_TRACE(version);
        Served t;
        const Ctx ctx = clientContext(version);
        std::string why;
        const Ssl ssl = connectTls(ctx.get(), t.start(true), why);
        EXPECT_FALSE(ssl);
        // The server's alert, not a client that would not try.
        EXPECT_EQ(why, "tlsv1 alert protocol version");
        EXPECT_TRUE(t.endedWithin(3s));
        EXPECT_EQ(t.served_, 0);
    }
}

TEST(TlsServerTest, RefusesCertificatesAndKeysThatDoNotMakeAPair) {
    const Pem& mine = testPem();
    const Pem other = makePem();
    const struct {
        const char* name;
        std::string certificate;
        std::string key;
        std::string error;
    } cases[] = {
        {"no PEM certificate", "not a certificate\n", mine.key, "the certificate is not a PEM certificate chain"},
        {"a key for the certificate given as it", mine.key, mine.key, "the certificate is not a PEM certificate chain"},
        {"no PEM key", mine.certificate, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
         "the key is not an unencrypted PEM private key"},
        {"a key under a passphrase", mine.certificate, mine.encryptedKey,
         "the key is not an unencrypted PEM private key"},
        {"another certificate's key", mine.certificate, other.key, "the key does not belong to the certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto tls = TlsServer::fromPem(c.certificate, c.key);
        ASSERT_FALSE(tls);
        EXPECT_TRUE(tls.error().message.starts_with(c.error)) << tls.error().message;
    }
    EXPECT_TRUE(TlsServer::fromPem(mine.certificate, mine.key));
}

}  // namespace
}  // namespace kelpo::web
