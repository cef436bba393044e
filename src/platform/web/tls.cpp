// HTTPS: each connection's TLS through Beast's SSL stream over OpenSSL, its records carried
// by the connection's own socket I/O (with its deadline) instead of an asynchronous socket.

#include "platform/web/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

#include "platform/web/context.hpp"

namespace kelpo::web {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

namespace {

// The first byte of every TLS handshake record.
constexpr unsigned char kHandshakeRecord = 0x16;

// The answer to plain HTTP on the HTTPS port: the browser or tool shows why it got nothing.
constexpr std::string_view kPlainHttpBody = "This port serves HTTPS only: use an https:// address.\n";

// The connection's socket as the next layer of the SSL stream. It holds the byte read to
// tell a TLS client from a plain HTTP one until the stream asks for it.
class RawLayer {
public:
    // NOLINTNEXTLINE(readability-identifier-naming): the name the SSL stream asks for
    using executor_type = asio::io_context::executor_type;
    // NOLINTNEXTLINE(readability-identifier-naming): the name the SSL stream asks for
    using lowest_layer_type = RawLayer;

    RawLayer(RawIo& raw, executor_type executor) noexcept : raw_(&raw), executor_(std::move(executor)) {}

    // NOLINTNEXTLINE(readability-identifier-naming): the name the SSL stream calls
    lowest_layer_type& lowest_layer() noexcept { return *this; }
    // NOLINTNEXTLINE(readability-identifier-naming): the name the SSL stream calls
    [[nodiscard]] const lowest_layer_type& lowest_layer() const noexcept { return *this; }
    // NOLINTNEXTLINE(readability-identifier-naming): the name the SSL stream calls
    [[nodiscard]] executor_type get_executor() const noexcept { return executor_; }

    void unread(unsigned char byte) noexcept {
        held_ = byte;
        holding_ = true;
    }

    template <class Buffers>
    // NOLINTNEXTLINE(readability-identifier-naming): the name Beast's stream concept calls
    std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
        ec = {};
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            const asio::mutable_buffer b(*it);
            if (b.size() == 0) {
                continue;
            }
            if (holding_) {
                holding_ = false;
                *static_cast<unsigned char*>(b.data()) = held_;
                return 1;
            }
            return raw_->readRaw(b.data(), b.size(), ec);
        }
        return 0;
    }
    template <class Buffers>
    // NOLINTNEXTLINE(readability-identifier-naming): the name Beast's stream concept calls
    std::size_t read_some(const Buffers& buffers) {
        boost::system::error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) {
            throw boost::system::system_error(ec);
        }
        return n;
    }

    template <class Buffers>
    // NOLINTNEXTLINE(readability-identifier-naming): the name Beast's stream concept calls
    std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
        ec = {};
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            const asio::const_buffer b(*it);
            if (b.size() != 0) {
                return raw_->writeRaw(b.data(), b.size(), ec);
            }
        }
        return 0;
    }
    template <class Buffers>
    // NOLINTNEXTLINE(readability-identifier-naming): the name Beast's stream concept calls
    std::size_t write_some(const Buffers& buffers) {
        boost::system::error_code ec;
        const std::size_t n = write_some(buffers, ec);
        if (ec) {
            throw boost::system::system_error(ec);
        }
        return n;
    }

private:
    RawIo* raw_;
    executor_type executor_;
    unsigned char held_ = 0;
    bool holding_ = false;
};

void writeAll(RawIo& raw, std::string_view bytes) {
    while (!bytes.empty()) {
        boost::system::error_code ec;
        const std::size_t n = raw.writeRaw(bytes.data(), bytes.size(), ec);
        if (ec || n == 0) {
            return;
        }
        bytes.remove_prefix(n);
    }
}

std::string plainHttpAnswer() {
    return "HTTP/1.1 400 Bad Request\r\nDate: " + httpDate() +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(kPlainHttpBody.size()) +
           "\r\nConnection: close\r\n\r\n" + std::string(kPlainHttpBody);
}

// OpenSSL's reason for a failure: the error code's, else the last one queued.
std::string reason(const boost::system::error_code& ec) {
    const unsigned long err = ec && ec.category() == asio::error::get_ssl_category()
                                  ? static_cast<unsigned long>(ec.value())
                                  : ERR_peek_last_error();
    const char* text = err != 0 ? ERR_reason_error_string(err) : nullptr;
    ERR_clear_error();
    return text != nullptr ? text : ec ? ec.message() : "unknown error";
}

}  // namespace

struct TlsServer::State {
    // Only lends its executor to the streams' timers, which synchronous use never starts:
    // it is never run.
    asio::io_context io;
    ssl::context context{ssl::context::tls_server};
};

namespace {

class Channel final : public SecureChannel {
public:
    Channel(RawIo& raw, TlsServer::State& state)
        : raw_(raw), stream_(RawLayer(raw, state.io.get_executor()), state.context) {}

    SecureStart handshake() override {
        unsigned char first = 0;
        boost::system::error_code ec;
        if (raw_.readRaw(&first, 1, ec) != 1 || ec) {
            return SecureStart::failed;
        }
        if (first != kHandshakeRecord) {
            // A request line starts with a method's capital letters.
            if (first < 'A' || first > 'Z') {
                return SecureStart::failed;
            }
            writeAll(raw_, plainHttpAnswer());
            return SecureStart::refused;
        }
        stream_.next_layer().unread(first);
        stream_.handshake(ssl::stream_base::server, ec);
        // What failed is the client's business (an old version, a certificate it rejects),
        // and OpenSSL keeps it in this thread's queue: drop it.
        ERR_clear_error();
        return ec ? SecureStart::failed : SecureStart::secured;
    }

    std::size_t read(void* data, std::size_t n, boost::system::error_code& ec) override {
        const std::size_t got = stream_.read_some(asio::mutable_buffer(data, n), ec);
        // A client that closes without close_notify ends its stream as well: the HTTP framing
        // tells whether anything it sent was cut short.
        if (ec == ssl::error::stream_truncated) {
            ec = asio::error::eof;
        }
        if (ec) {
            ERR_clear_error();
        }
        return got;
    }

    std::size_t write(const void* data, std::size_t n, boost::system::error_code& ec) override {
        const std::size_t put = stream_.write_some(asio::const_buffer(data, n), ec);
        if (ec) {
            ERR_clear_error();
        }
        return put;
    }

    void close() override {
        boost::system::error_code ec;
        stream_.shutdown(ec);
        ERR_clear_error();
    }

private:
    RawIo& raw_;
    boost::beast::ssl_stream<RawLayer> stream_;
};

}  // namespace

TlsServer::TlsServer(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
TlsServer::~TlsServer() = default;

sys::Result<std::unique_ptr<TlsServer>> TlsServer::fromPem(std::string_view certificateChain,
                                                           std::string_view privateKey) {
    auto state = std::make_unique<State>();
    ssl::context& ctx = state->context;
    SSL_CTX* native = ctx.native_handle();
    ERR_clear_error();
    // Whatever fails below leaves this thread's error queue empty.
    struct Clear {
        ~Clear() { ERR_clear_error(); }
    } clear;
    // TLS 1.2 and 1.3 only; TLS 1.2 with forward-secret AEAD suites only. No compression
    // (CRIME), no renegotiation.
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
        return sys::Error{"TLS: cannot set the lowest protocol version", 0};
    }
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                    ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::no_compression |
                    ssl::context::single_dh_use);
    SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    if (SSL_CTX_set_cipher_list(native,
                                "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305") != 1) {
        return sys::Error{"TLS: cannot set the TLS 1.2 cipher suites: " + reason({}), 0};
    }
    // A key with a passphrase would make OpenSSL ask for it on the terminal: it fails instead.
    ctx.set_password_callback([](std::size_t, ssl::context::password_purpose) { return std::string(); });

    boost::system::error_code ec;
    ctx.use_certificate_chain(asio::buffer(certificateChain.data(), certificateChain.size()), ec);
    if (ec) {
        return sys::Error{"the certificate is not a PEM certificate chain: " + reason(ec), 0};
    }
    ctx.use_private_key(asio::buffer(privateKey.data(), privateKey.size()), ssl::context::pem, ec);
    if (ec) {
        // OpenSSL compares the key with the certificate as it takes it.
        const bool mismatch = ec.category() == asio::error::get_ssl_category() &&
                              ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == X509_R_KEY_VALUES_MISMATCH;
        return sys::Error{(mismatch ? "the key does not belong to the certificate: "
                                    : "the key is not an unencrypted PEM private key: ") +
                              reason(ec),
                          0};
    }
    if (SSL_CTX_check_private_key(native) != 1) {
        return sys::Error{"the key does not belong to the certificate: " + reason({}), 0};
    }
    return std::unique_ptr<TlsServer>(new TlsServer(std::move(state)));
}

std::unique_ptr<SecureChannel> TlsServer::open(RawIo& raw) const { return std::make_unique<Channel>(raw, *state_); }

}  // namespace kelpo::web
