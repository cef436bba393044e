#pragma once

// The seam between a connection and the TLS that a server may put on it. The connection
// (connection.cpp) knows only these interfaces; the implementation over OpenSSL lives in its
// own library (tls.hpp), which only a program that serves HTTPS links.

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>

namespace kelpo::web {

// The connection's socket as it is, under the connection's deadline: what TLS reads its
// records from and writes them to. A failed or timed-out transfer marks the connection
// broken, as for a plain one.
class RawIo {
public:
    virtual std::size_t readRaw(void* data, std::size_t n, boost::system::error_code& ec) = 0;
    virtual std::size_t writeRaw(const void* data, std::size_t n, boost::system::error_code& ec) = 0;

protected:
    ~RawIo() = default;
};

// How a connection's TLS handshake ended.
enum class SecureStart {
    secured,  // the connection speaks TLS from here on
    refused,  // the client spoke plain HTTP: it was answered in plain text, to be closed
    failed,   // no handshake (a broken one, an old protocol version, the client gone)
};

// TLS on one connection.
class SecureChannel {
public:
    virtual ~SecureChannel() = default;
    virtual SecureStart handshake() = 0;
    // Read and write application bytes. The end of the client's stream, with or without its
    // close_notify, is asio::error::eof.
    virtual std::size_t read(void* data, std::size_t n, boost::system::error_code& ec) = 0;
    virtual std::size_t write(const void* data, std::size_t n, boost::system::error_code& ec) = 0;
    // Sends close_notify and waits (under the connection's deadline) for the client's.
    virtual void close() = 0;
};

// Makes the channels of a server's connections; shared by all of them, so open is const and
// safe to call from every connection thread at once.
class SecureChannels {
public:
    virtual ~SecureChannels() = default;
    // The channel keeps a reference to raw, which outlives it.
    [[nodiscard]] virtual std::unique_ptr<SecureChannel> open(RawIo& raw) const = 0;
};

}  // namespace kelpo::web
