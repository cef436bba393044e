/*
 * Runs a web::Engine over loopback TCP inside the test process. The constructor binds a port the
 * kernel chooses, reads the port back and starts an accept thread. That thread polls the listener
 * and gives each accepted socket its own thread running web::serveConnection, kept in connections_
 * under mu_. stop() raises stopping_, joins the accept thread, closes the listener, then joins
 * every connection thread.
 */
#include "station/engine_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "platform/web/server.hpp"

namespace kelpo::station::test {

EngineServer::EngineServer(const web::Engine& engine) : engine_(engine) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (listener_ >= 0) ::close(listener_);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

void EngineServer::acceptLoop() {
    while (!stopping_) {
        pollfd p{listener_, POLLIN, 0};
        // The 50 ms poll timeout bounds how long stop() waits for the loop to see stopping_.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mu_);
        connections_.emplace_back([this, fd] { web::serveConnection(engine_, fd); });
    }
}

void EngineServer::stop() {
    if (stopping_.exchange(true)) return;
    acceptor_.join();
    ::close(listener_);
    // Each connection ends when its client closes it, or at the engine's idle limit.
    std::lock_guard lock(mu_);
    for (std::thread& t : connections_) t.join();
}

}  // namespace kelpo::station::test
