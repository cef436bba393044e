#pragma once

// One connection of an engine served over a socket pair, bytes in and answer out, with no
// listener or port: how the connection tests and the HTTP fuzz target drive it.

#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/web/engine.hpp"
#include "platform/web/server.hpp"

namespace kelpo::test {

// The client writes `input` on a thread of its own and then ends its side, while the
// answer is read here, so neither side can fill a socket buffer while the other waits.
// Nothing when no socket pair can be made.
inline std::optional<std::string> serveOverSocketPair(const web::Engine& engine, std::string_view input) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return std::nullopt;
    std::thread server([&engine, fd = sv[1]] { web::serveConnection(engine, fd); });
    std::thread client([fd = sv[0], input] {
        std::size_t off = 0;
        while (off < input.size()) {
            const ssize_t n = ::send(fd, input.data() + off, input.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;  // the server closed early
            off += static_cast<std::size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
    });
    std::string answer;
    char chunk[16384];
    for (;;) {
        const ssize_t got = ::recv(sv[0], chunk, sizeof chunk, 0);
        if (got <= 0) break;
        answer.append(chunk, static_cast<std::size_t>(got));
    }
    client.join();
    server.join();
    ::close(sv[0]);
    return answer;
}

}  // namespace kelpo::test
