#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/sys/error.hpp"
#include "platform/sys/text.hpp"
#include "platform/web/context.hpp"

namespace kelpo::web {

class Engine;
class SecureChannels;

// Routes declared under a common path prefix.
class RouterGroup {
public:
    RouterGroup(Engine& engine, std::string prefix) : engine_(engine), prefix_(std::move(prefix)) {}
    void handle(std::string_view method, std::string_view relativePath, Handler handler);
    void GET(std::string_view relativePath, Handler handler) { handle("GET", relativePath, std::move(handler)); }
    void POST(std::string_view relativePath, Handler handler) { handle("POST", relativePath, std::move(handler)); }

private:
    Engine& engine_;
    std::string prefix_;
};

// What one client may hold of the server, and for how long without progress. The defaults
// are the node service's; another program sets its own before serving.
struct ServerLimits {
    // A request head must arrive whole within this time, from the connection's start for its
    // first request, from the head's first byte for later ones.
    std::chrono::milliseconds head{10'000};
    // A kept-alive connection may wait this long for its next request.
    std::chrono::milliseconds idle{30'000};
    // Each read of a request body and each write of an answer may wait this long for the peer.
    std::chrono::milliseconds io{30'000};
    // When the server closes a connection after an answer, it first reads and drops what the
    // client still sends, for at most this long and this many bytes: closing with unread
    // input would reset the connection and cut the answer short at the client.
    std::chrono::milliseconds linger{2'000};
    std::size_t lingerBytes = std::size_t{1} << 20;
    // Connections served at once, in all and from one client address. A new connection from
    // an address at its cap is refused; at the total cap the connection of any address
    // waiting for a request the longest is closed to make room, and when none waits the new
    // connection is refused.
    std::size_t connections = 3000;
    std::size_t connectionsPerAddress = 256;
    // Request bodies held in memory by all requests together (bodies read whole, and their
    // decoders' copies); a body that does not fit is refused before it is read (503 with
    // Retry-After where a record is bound from it).
    std::size_t bodyMemory = std::size_t{96} << 20;
};

// The engine: common steps, an exact-path route table by method, trailing-slash
// redirects and the 404 answer. Built once at start-up and only read while serving.
class Engine {
public:
    Engine();
    // An engine with the request log and recovery steps attached.
    static std::unique_ptr<Engine> withDefaultSteps();

    // Adds a common step to every chain (routes registered afterwards, and the 404 chain).
    void use(Handler step);
    RouterGroup group(std::string prefix) { return RouterGroup(*this, std::move(prefix)); }
    void handle(std::string_view method, std::string_view path, Handler handler);
    void GET(std::string_view path, Handler handler) { handle("GET", path, std::move(handler)); }
    void POST(std::string_view path, Handler handler) { handle("POST", path, std::move(handler)); }

    // The clock that dates answers and log lines of the connections this engine serves;
    // the system clock unless set (tests hold it still). Set before serving.
    void setClock(const Clock& clock) noexcept { clock_ = &clock; }
    [[nodiscard]] const Clock& clock() const noexcept { return *clock_; }

    // The limits of the connections this engine serves. Set before serving.
    void setLimits(const ServerLimits& limits) noexcept { limits_ = limits; }
    [[nodiscard]] const ServerLimits& limits() const noexcept { return limits_; }
    // TLS on every connection this engine serves (HTTPS), or none (plain HTTP, the default).
    // The channels outlive the engine's serving. Set before serving.
    void setSecureChannels(const SecureChannels* channels) noexcept { secure_ = channels; }
    [[nodiscard]] const SecureChannels* secureChannels() const noexcept { return secure_; }
    // The memory that the bodies of all requests being served hold, against
    // limits().bodyMemory: hold fails, taking nothing, when n more bytes do not fit.
    [[nodiscard]] bool holdBodyMemory(std::size_t n) const noexcept;
    void releaseBodyMemory(std::size_t n) const noexcept { bodyMemory_.fetch_sub(n); }

    // Runs one request: route, redirect or 404. Leaves the answer unsent only if the
    // process is ending.
    void dispatch(Context& ctx) const;

    // Runs after the common steps for a request no route takes (instead of the bare 404
    // answer): the status is 404 when it starts, and it may answer anything.
    void noRoute(Handler handler);

    // Serves HTTP on the address (":3000" means every interface, "127.0.0.1:3000" or
    // "[::1]:3000" one address); returns only when serving fails.
    sys::Error run(std::string_view address) const;

private:
    const HandlersChain* find(std::string_view method, std::string_view path) const;
    void redirect(Context& ctx, const std::string& to) const;

    const Clock* clock_ = &systemClock();
    ServerLimits limits_;
    const SecureChannels* secure_ = nullptr;
    mutable std::atomic<std::size_t> bodyMemory_{0};
    HandlersChain steps_;
    HandlersChain noRoute_;
    std::optional<Handler> fallback_;
    // method -> path -> chain
    std::unordered_map<std::string, std::unordered_map<std::string, HandlersChain>> routes_;
};

// Percent-decoding and escaping of paths live with the other text helpers.
using sys::escapePath;
using sys::unescapePath;
// HTML-escapes text for an attribute value.
std::string htmlEscape(std::string_view text);

}  // namespace kelpo::web
