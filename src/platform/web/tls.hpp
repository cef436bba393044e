#pragma once

// HTTPS for a server of the web layer: TLS 1.2 and 1.3 over OpenSSL, through Beast's SSL
// stream. A library of its own (kelpo_web_tls), so that a program serving plain HTTP links
// neither it nor OpenSSL.

#include <memory>
#include <string_view>

#include "platform/sys/error.hpp"
#include "platform/web/secure_channel.hpp"

namespace kelpo::web {

class TlsServer final : public SecureChannels {
public:
    // A server context from a PEM certificate chain (the server's certificate first) and its
    // PEM private key. Errors say which of the two is at fault and OpenSSL's reason.
    static sys::Result<std::unique_ptr<TlsServer>> fromPem(std::string_view certificateChain,
                                                           std::string_view privateKey);
    ~TlsServer() override;
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    [[nodiscard]] std::unique_ptr<SecureChannel> open(RawIo& raw) const override;

    struct State;

private:
    explicit TlsServer(std::unique_ptr<State> state) noexcept;
    std::unique_ptr<State> state_;
};

}  // namespace kelpo::web
