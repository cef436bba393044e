// The ceiling of the service's design, for comparison in the ping benchmark: one blocking
// thread per connection (256 KiB stacks, as the service), and per request nothing but
// reading up to the end of the head, sending the fixed ping answer and giving the core up
// (as the service does after each answer). No parsing, no routing, no request log. Whatever this cannot reach, the service cannot either.
//
// usage: thread_floor [PORT]   (default: the PORT environment variable)

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr std::string_view kAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 15\r\n\r\n"
    "{\"status\":\"OK\"}";
constexpr std::string_view kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 18\r\n\r\n404 page not found";

bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void* serve(void* arg) {
    const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(arg));
    char buf[4096];
    std::size_t have = 0;
    for (;;) {
        const ssize_t n = ::recv(fd, buf + have, sizeof buf - have, 0);
        if (n <= 0) {
            break;
        }
        have += static_cast<std::size_t>(n);
        // Answer every complete head in the buffer (bodies are not expected here).
        for (;;) {
            const std::string_view data(buf, have);
            const auto end = data.find("\r\n\r\n");
            if (end == std::string_view::npos) {
                break;
            }
            const bool ping = data.substr(0, 15) == "GET /_ping HTTP";
            if (!sendAll(fd, ping ? kAnswer : kNotFound)) {
                ::close(fd);
                return nullptr;
            }
            const std::size_t used = end + 4;
            std::memmove(buf, buf + used, have - used);
            have -= used;
            ::sched_yield();  // connections take turns, as in the service
        }
        if (have == sizeof buf) {
            break;
        }
    }
    ::close(fd);
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    const char* portText = argc > 1 ? argv[1] : std::getenv("PORT");
    const int port = portText != nullptr ? std::atoi(portText) : 0;
    if (port <= 0 || port > 65535) {
        std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 2;
    }
    const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 4096) != 0) {
        std::perror("thread_floor: listen");
        return 1;
    }
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setstacksize(&attr, 256 * 1024);
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    for (;;) {
        const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        pthread_t tid{};
        // The descriptor rides in pthread's void* argument; it is never dereferenced.
        // NOLINTNEXTLINE(performance-no-int-to-ptr)
        if (::pthread_create(&tid, &attr, serve, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd))) != 0) {
            ::close(fd);
        }
    }
}
