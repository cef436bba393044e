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
#include <optional>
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

// The accept loop's state: the listener, its spare descriptor and the connections waiting
// for their thread.
class Acceptor {
public:
    Acceptor(const Engine& engine, int listenFd, std::string address)
        : engine_(engine),
          listenFd_(listenFd),
          address_(std::move(address)),
          // Connection threads may outlive a failed listener by a moment: the set stays
          // alive until the process ends, which follows a serving failure at once. Like
          // the threads, the table outlives a failed listener.
          threads_(*new ThreadSet),                                 // NOLINT(cppcoreguidelines-owning-memory)
          table_(*new ConnectionTable(engine.limits().connections,  // NOLINT(cppcoreguidelines-owning-memory)
                                      engine.limits().connectionsPerAddress)),
          // A descriptor kept in reserve (a duplicate of the listener): when the process
          // runs out, its slot takes each waiting connection in turn, which is closed at
          // once, so no client waits unanswered in the queue while descriptors are short.
          spare_(::fcntl(listenFd, F_DUPFD_CLOEXEC, 0)) {}

    sys::Error run() {
        for (;;) {
            // Every connection in the kernel's queue is taken in (a refused one is closed at
            // once) before each thread is started, so a new client's connection is never
            // behind more than one start per client address.
            if (auto failed = acceptAll()) {
                return *failed;
            }
            if (!starting_.empty()) {
                start(starting_.pop());
                continue;
            }
            pollfd queued{listenFd_, POLLIN, 0};
            ::poll(&queued, 1, -1);
        }
    }

private:
    // Accepts until the queue is empty; an error only when serving cannot go on.
    std::optional<sys::Error> acceptAll() {
        for (;;) {
            if (!spare_) {
                // Lost to another thread in the moment it was given up: taken back at the
                // first free descriptor, before any further connection.
                spare_.reset(::fcntl(listenFd_, F_DUPFD_CLOEXEC, 0));
            }
            sockaddr_storage peer{};
            socklen_t peerLen = sizeof peer;
            int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC);
            if (fd < 0) {
                const int err = errno;
                if (err == EAGAIN || err == EWOULDBLOCK) {
                    backoff_ = std::chrono::milliseconds(0);
                    return std::nullopt;
                }
                if (!temporaryAcceptError(err)) {
                    return sys::errnoError("accept tcp " + address_, "", err);
                }
                if (err == EINTR) {
                    continue;
                }
                if ((err == EMFILE || err == ENFILE) && spare_) {
                    fd = acceptWithSpare(peer);
                    if (fd < 0) {
                        // Refused for want of a descriptor, or nobody was waiting.
                        if (fd == kQueueEmpty) return std::nullopt;
                        continue;
                    }
                } else {
                    // Out of descriptors with the spare lost, or out of memory: wait a
                    // little and keep serving. A descriptor comes free when a connection
                    // ends; the connections waiting for a thread are started meanwhile.
                    if (!starting_.empty()) return std::nullopt;
                    backoff_ = backoff_.count() == 0 ? std::chrono::milliseconds(1)
                                                     : std::min(backoff_ * 2, std::chrono::milliseconds(20));
                    std::this_thread::sleep_for(backoff_);
                    continue;
                }
            }
            backoff_ = std::chrono::milliseconds(0);
            ConnectionSlot* slot = table_.admit(fd, peer);
            if (slot == nullptr) {
                // Its client holds all it may, or the server is full and every connection
                // serves a request: refused.
                ::close(fd);
                continue;
            }
            starting_.push(clientKey(peer), {fd, slot});
        }
    }

    static constexpr int kQueueEmpty = -2;

    // Out of descriptors: the spare's slot takes the waiting connection. Its descriptor when
    // descriptors were freed meanwhile; -1 when it was closed for want of one (the spare
    // is its slot again), kQueueEmpty when no connection waited.
    int acceptWithSpare(sockaddr_storage& peer) {
        spare_.reset();
        socklen_t peerLen = sizeof peer;
        const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC);
        if (fd < 0) {
            // No client waits (the kernel reports the shortage whether or not one does), or
            // it went away meanwhile: the slot is still free.
            const int err = errno;
            spare_.reset(::fcntl(listenFd_, F_DUPFD_CLOEXEC, 0));
            return err == EAGAIN || err == EWOULDBLOCK ? kQueueEmpty : -1;
        }
        spare_.reset(::fcntl(listenFd_, F_DUPFD_CLOEXEC, 0));
        if (!spare_) {
            // Still short: the connection is closed and its slot, replaced in one step so
            // no other thread can take it, is the spare again.
            ::dup3(listenFd_, fd, O_CLOEXEC);
            spare_.reset(fd);
            return -1;
        }
        // Descriptors were freed meanwhile: this one is served.
        return fd;
    }

    void start(StartQueue::Entry e) {
        if (!threads_.start(engine_, e.fd, e.slot)) {
            // No thread for this connection: close it and go on serving the others.
            e.slot->leave();
            ::close(e.fd);
        }
    }

    const Engine& engine_;
    const int listenFd_;
    const std::string address_;
    ThreadSet& threads_;
    ConnectionTable& table_;
    sys::UniqueFd spare_;
    StartQueue starting_;
    std::chrono::milliseconds backoff_{0};
};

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
    // The accept loop empties the kernel's queue without waiting, then waits in poll.
    const int listenFd = listener->get();
    ::fcntl(listenFd, F_SETFL, ::fcntl(listenFd, F_GETFL) | O_NONBLOCK);
    return Acceptor(engine, listenFd, std::string(address)).run();
}

}  // namespace kelpo::web
