// The listener and its accept loop.
#include "platform/web/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "platform/sys/unique_fd.hpp"
#include "platform/web/connection_table.hpp"
#include "platform/web/engine.hpp"
#include "platform/web/thread_set.hpp"

namespace kelpo::web {
namespace {

sys::Result<sys::UniqueFd> listenOn(std::string_view address) {
    const auto colon = address.rfind(':');
    const std::string host(colon == std::string_view::npos ? std::string_view() : address.substr(0, colon));
    const std::string_view portText = colon == std::string_view::npos ? address : address.substr(colon + 1);
    const std::string where = "listen tcp " + std::string(address);
    unsigned long port = 0;
    if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string_view::npos ||
        (port = std::stoul(std::string(portText))) > 65535) {
        return sys::Error{where + ": invalid port " + std::string(portText), EINVAL};
    }
    sockaddr_storage ss{};
    socklen_t len = 0;
    sys::UniqueFd fd;
    if (!host.empty()) {
        // One address, given as an IP literal ("127.0.0.1", "[::1]"); names are not resolved.
        in_addr v4{};
        in6_addr v6{};
        const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
        if (!bracketed && ::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            a->sin_addr = v4;
            a->sin_port = htons(static_cast<std::uint16_t>(port));
            len = sizeof(sockaddr_in);
        } else if (bracketed && ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6) == 1) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_addr = v6;
            a->sin6_port = htons(static_cast<std::uint16_t>(port));
            len = sizeof(sockaddr_in6);
        } else {
            return sys::Error{where + ": the host must be an IP address (\"127.0.0.1\", \"[::1]\")", EINVAL};
        }
        fd.reset(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd) {
            return sys::errnoError(where + ": socket", "", errno);
        }
    } else {
        // Every interface, IPv6 and IPv4 alike; plain IPv4 when the kernel has no IPv6.
        fd.reset(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd) {
            const int zero = 0;
            ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_any;
            a->sin6_port = htons(static_cast<std::uint16_t>(port));
            len = sizeof(sockaddr_in6);
        } else {
            fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (!fd) {
                return sys::errnoError(where + ": socket", "", errno);
            }
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_ANY);
            a->sin_port = htons(static_cast<std::uint16_t>(port));
            len = sizeof(sockaddr_in);
        }
    }
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        return sys::errnoError(where + ": bind", "", errno);
    }
    if (::listen(fd.get(), 4096) != 0) {
        return sys::errnoError(where + ": listen", "", errno);
    }
    return fd;
}

bool temporaryAcceptError(int err) {
    switch (err) {
        case EINTR:
        case ECONNABORTED:
        case EAGAIN:
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case EPROTO:
        case EPERM:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

}  // namespace

sys::Error serve(const Engine& engine, std::string_view address) {
    auto listener = listenOn(address);
    if (!listener) {
        return listener.error();
    }
    // Allocations from 256 KiB up (request bodies read whole, their decoders' buffers) get
    // mappings of their own, returned when freed. By default the allocator raises that
    // threshold after each such free, and the next large body then stays in the connection
    // thread's arena, whose free top is kept up to twice the new threshold: two 30 MiB bodies
    // in a row left 46 MB held with no connection open.
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    // Connection threads may outlive a failed listener by a moment: the set stays alive
    // until the process ends, which follows a serving failure at once.
    auto& threads = *new ThreadSet;  // NOLINT(cppcoreguidelines-owning-memory)
    // Like the threads, the table outlives a failed listener.
    auto& table = *new ConnectionTable(  // NOLINT(cppcoreguidelines-owning-memory)
        engine.limits().connections, engine.limits().connectionsPerAddress);
    // A descriptor kept in reserve (a duplicate of the listener): when the process runs out,
    // its slot takes each waiting connection in turn, which is closed at once, so no client
    // waits unanswered in the queue while descriptors are short.
    const int listenFd = listener->get();
    sys::UniqueFd spare(::fcntl(listenFd, F_DUPFD_CLOEXEC, 0));
    auto backoff = std::chrono::milliseconds(0);
    for (;;) {
        if (!spare) {
            // Lost to another thread in the moment it was given up: taken back at the first
            // free descriptor, before any further connection.
            spare.reset(::fcntl(listenFd, F_DUPFD_CLOEXEC, 0));
        }
        sockaddr_storage peer{};
        socklen_t peerLen = sizeof peer;
        int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            if (!temporaryAcceptError(err)) {
                return sys::errnoError("accept tcp " + std::string(address), "", err);
            }
            if (err == EINTR) {
                continue;
            }
            if ((err == EMFILE || err == ENFILE) && spare) {
                // The kernel reports the shortage whether or not a connection waits: the
                // spare stays held until one does.
                pollfd queued{listenFd, POLLIN, 0};
                if (::poll(&queued, 1, -1) <= 0) {
                    continue;
                }
                spare.reset();
                peerLen = sizeof peer;
                fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC);
                if (fd >= 0) {
                    spare.reset(::fcntl(listenFd, F_DUPFD_CLOEXEC, 0));
                    if (!spare) {
                        // Still short: the connection is closed and its slot, replaced in one
                        // step so no other thread can take it, is the spare again.
                        ::dup3(listenFd, fd, O_CLOEXEC);
                        spare.reset(fd);
                        continue;
                    }
                    // Descriptors were freed meanwhile: this one is served.
                } else {
                    // The waiting client went away meanwhile: the slot is still free.
                    spare.reset(::fcntl(listenFd, F_DUPFD_CLOEXEC, 0));
                    continue;
                }
            }
            if (fd < 0) {
                // Out of descriptors with the spare lost, or out of memory: wait a little and
                // keep serving. A descriptor comes free when a connection ends.
                backoff = backoff.count() == 0 ? std::chrono::milliseconds(1)
                                               : std::min(backoff * 2, std::chrono::milliseconds(20));
                std::this_thread::sleep_for(backoff);
                continue;
            }
        }
        backoff = std::chrono::milliseconds(0);
        ConnectionSlot* slot = table.admit(fd, peer);
        if (slot == nullptr) {
            // Its client holds all it may, or the server is full and every connection serves a
            // request: refused.
            ::close(fd);
            continue;
        }
        if (!threads.start(engine, fd, slot)) {
            // No thread for this connection: close it and go on serving the others.
            slot->leave();
            ::close(fd);
        }
    }
}

}  // namespace kelpo::web
