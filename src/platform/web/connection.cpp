// One HTTP connection, and the only translation unit that includes Beast: it parses
// requests, feeds bodies to the handlers as a stream and writes the finished answers.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>

#include "platform/sys/log.hpp"
#include "platform/sys/text.hpp"
#include "platform/sys/unique_fd.hpp"
#include "platform/web/connection_table.hpp"
#include "platform/web/context.hpp"
#include "platform/web/engine.hpp"
#include "platform/web/request_rules.hpp"
#include "platform/web/secure_channel.hpp"
#include "platform/web/server.hpp"

namespace kelpo::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr std::size_t kHeaderLimit = (1U << 20U) + 4096U;  // a header block of up to 1 MiB
constexpr std::size_t kDrainLimit = 256 * 1024;            // unread body discarded to keep the connection
// The read buffer holds a whole header block, a chunk-size line (extensions included) or a
// trailer section; a longer one fails the read instead of growing the buffer.
constexpr std::size_t kBufferLimit = kHeaderLimit + 64 * 1024;
constexpr std::size_t kKeptBuffer = 64 * 1024;  // larger buffers end with their request

// Storage for the parser's header table, reused by each request of a connection: the
// usual few fields take no allocation of their own and are dropped at once. A head that
// needs more gets the rest from the heap.
class HeadArena {
public:
    void reset() noexcept { used_ = 0; }

    void* allocate(std::size_t n, std::size_t align) {
        const std::size_t at = (used_ + align - 1) & ~(align - 1);
        if (at <= sizeof storage_ && n <= sizeof storage_ - at) {
            used_ = at + n;
            return storage_ + at;
        }
        return ::operator new(n);
    }

    void deallocate(void* p) noexcept {
        if (!holds(p)) {
            ::operator delete(p);
        }
    }

private:
    [[nodiscard]] bool holds(const void* p) const noexcept {
        const auto* c = static_cast<const unsigned char*>(p);
        return c >= storage_ && c < storage_ + sizeof storage_;
    }

    alignas(std::max_align_t) unsigned char storage_[1024];
    std::size_t used_ = 0;
};

template <class T>
class HeadAllocator {
public:
    using value_type = T;

    explicit HeadAllocator(HeadArena& arena) noexcept : arena_(&arena) {}
    template <class U>
    HeadAllocator(const HeadAllocator<U>& other) noexcept
        : arena_(other.arena()) {}  // NOLINT(google-explicit-constructor)

    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        return static_cast<T*>(arena_->allocate(n * sizeof(T), alignof(T)));
    }
    void deallocate(T* p, std::size_t /*n*/) noexcept { arena_->deallocate(p); }

    [[nodiscard]] HeadArena* arena() const noexcept { return arena_; }
    template <class U>
    bool operator==(const HeadAllocator<U>& other) const noexcept {
        return arena_ == other.arena();
    }

private:
    HeadArena* arena_;
};

using Steady = std::chrono::steady_clock;

// The connection's socket as Beast's synchronous stream, with a deadline: a read or write
// that would wait past it fails with "timed out". The socket is the connection's only
// descriptor (an I/O context of the library would add three more to each connection).
// Under TLS the bytes pass through the secure channel, which moves its records over the
// socket as it is (RawIo).
class Stream final : public RawIo {
public:
    explicit Stream(sys::UniqueFd fd) noexcept : fd_(std::move(fd)) {}

    [[nodiscard]] int fd() const noexcept { return fd_.get(); }
    [[nodiscard]] bool isOpen() const noexcept { return fd_.valid(); }
    [[nodiscard]] bool secure() const noexcept { return channel_ != nullptr; }

    // Puts TLS on the connection, under the current deadline.
    SecureStart startSecure(const SecureChannels& channels) {
        channel_ = channels.open(*this);
        const SecureStart start = channel_->handshake();
        if (start != SecureStart::secured) {
            channel_.reset();
            broken_ = broken_ || start == SecureStart::failed;
        }
        return start;
    }
    // Ends TLS (close_notify each way, under the current deadline); the socket stays open.
    void endSecure() {
        if (channel_ != nullptr) {
            channel_->close();
            channel_.reset();
        }
    }

    std::size_t readRaw(void* data, std::size_t n, boost::system::error_code& ec) override {
        return transfer(asio::mutable_buffer(data, n), false, ec);
    }
    std::size_t writeRaw(const void* data, std::size_t n, boost::system::error_code& ec) override {
        return transfer(asio::const_buffer(data, n), true, ec);
    }
    void close() noexcept { fd_.reset(); }

    void expireAt(Steady::time_point at) noexcept { deadline_ = at; }
    void expireIn(std::chrono::milliseconds d) noexcept { deadline_ = Steady::now() + d; }
    // A read or write failed, or waited past its deadline: the peer is gone or hostile.
    [[nodiscard]] bool broken() const noexcept { return broken_; }

    template <class Buffers>
    // NOLINTNEXTLINE(readability-identifier-naming): the name Beast's stream concept calls
    std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
        return channel_ != nullptr ? secureTransfer(buffers, false, ec) : transfer(buffers, false, ec);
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
        return channel_ != nullptr ? secureTransfer(buffers, true, ec) : transfer(buffers, true, ec);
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
    // The first non-empty buffer only: a partial transfer, as read_some and write_some allow.
    template <class Buffers>
    std::size_t secureTransfer(const Buffers& buffers, bool out, boost::system::error_code& ec) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            const boost::asio::const_buffer b(*it);
            if (b.size() != 0) {
                return secureTransfer(const_cast<void*>(b.data()),  // NOLINT(cppcoreguidelines-pro-type-const-cast)
                                      b.size(), out, ec);
            }
        }
        ec = {};
        return 0;
    }
    [[gnu::noinline]] std::size_t secureTransfer(void* data, std::size_t n, bool out, boost::system::error_code& ec) {
        ec = {};
        const std::size_t done = out ? channel_->write(data, n, ec) : channel_->read(data, n, ec);
        // A TLS failure leaves nothing to say on the connection, as a socket's does.
        if (ec && ec != boost::asio::error::eof) {
            broken_ = true;
        }
        return done;
    }

    template <class Buffers>
    std::size_t transfer(const Buffers& buffers, bool out, boost::system::error_code& ec) {
        ec = {};
        constexpr int kMaxPieces = 16;
        iovec iov[kMaxPieces];
        int pieces = 0;
        std::size_t total = 0;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers) && pieces < kMaxPieces; ++it) {
            const boost::asio::const_buffer b(*it);
            iov[pieces].iov_base = const_cast<void*>(b.data());  // NOLINT(cppcoreguidelines-pro-type-const-cast)
            iov[pieces].iov_len = b.size();
            total += b.size();
            ++pieces;
        }
        if (total == 0) {
            return 0;
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<decltype(msg.msg_iovlen)>(pieces);
        for (;;) {
            const ssize_t n =
                out ? ::sendmsg(fd(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL) : ::recvmsg(fd(), &msg, MSG_DONTWAIT);
            if (n > 0) {
                return static_cast<std::size_t>(n);
            }
            if (n == 0 && !out) {
                ec = boost::asio::error::eof;
                return 0;
            }
            const int err = n < 0 ? errno : EIO;
            if (err == EINTR) {
                continue;
            }
            if (err != EAGAIN && err != EWOULDBLOCK) {
                return fail(ec, err);
            }
            if (const int waited = wait(out ? POLLOUT : POLLIN); waited != 0) {
                return fail(ec, waited);
            }
        }
    }

    // Waits until the socket is ready or the deadline passes: 0, ETIMEDOUT or an errno.
    [[nodiscard]] int wait(short events) const noexcept {
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Steady::now()).count();
            if (left <= 0) {
                return ETIMEDOUT;
            }
            pollfd p{fd(), events, 0};
            const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
            if (rc > 0) {
                return 0;
            }
            if (rc < 0 && errno != EINTR) {
                return errno;
            }
        }
    }

    std::size_t fail(boost::system::error_code& ec, int err) noexcept {
        broken_ = true;
        ec.assign(err, boost::system::system_category());
        return 0;
    }

    sys::UniqueFd fd_;
    Steady::time_point deadline_ = Steady::time_point::max();
    bool broken_ = false;
    std::unique_ptr<SecureChannel> channel_;
};

// The connection's entry in the server's table, if it has one (a connection served on its
// own, as in the tests, has none).
class Slot {
public:
    explicit Slot(ConnectionSlot* slot) noexcept : slot_(slot) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { leave(); }

    void idle() noexcept {
        if (slot_ != nullptr) slot_->idle();
    }
    [[nodiscard]] bool busy() noexcept { return slot_ == nullptr || slot_->busy(); }
    [[nodiscard]] bool evicted() const noexcept { return slot_ != nullptr && slot_->evicted(); }
    void leave() noexcept {
        if (slot_ != nullptr) std::exchange(slot_, nullptr)->leave();
    }

private:
    ConnectionSlot* slot_;
};

std::string peerAddress(int fd, bool local) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const int rc = local ? ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                         : ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    return rc == 0 ? addressText(ss) : std::string("unknown");
}

// One HTTP connection: the socket, the read buffer holding any pipelined bytes, and the
// parser of the current request.
class Connection final : public ResponseSink {
public:
    Connection(const Engine& engine, sys::UniqueFd fd, ConnectionSlot* slot)
        : engine_(engine), limits_(engine.limits()), stream_(std::move(fd)), slot_(slot), started_(Steady::now()) {
        const int sock = stream_.fd();
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        ::getsockname(sock, reinterpret_cast<sockaddr*>(&ss), &len);
        if (ss.ss_family == AF_INET || ss.ss_family == AF_INET6) {
            const int one = 1;
            ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            remote_ = peerAddress(sock, false);
            local_ = peerAddress(sock, true);
        } else {
            remote_ = "local:0";
            local_ = "local:0";
        }
    }

    void run() {
        try {
            while (stream_.isOpen() && secured() && serveOne()) {
                // Under load the next request is usually waiting already, so the thread would
                // serve its connection for a whole time slice while the other connections'
                // threads wait: with hundreds of connections on two cores that is hundreds of
                // milliseconds for some requests. Giving the core up after each answer serves
                // the connections in turn.
                ::sched_yield();
                ++served_;
            }
        } catch (const std::exception& e) {
            // A failure outside the handler chain (which has its recovery step) ends this
            // connection only, never the process.
            sys::log(std::string("closing connection ") + remote_ + " after failure: " + e.what());
            linger_ = false;
        }
        if (linger_ && !stream_.broken() && !slot_.evicted()) {
            linger();
        }
        slot_.leave();
        stream_.close();
    }

    // The answer of the current request. Once the process has begun to end, no answer goes
    // out any more (this then waits for the end): every answer sent gets its log line.
    sys::Status send(std::string_view bytes) override {
        sys::answerStarts();
        return write(bytes);
    }

    BodyEnd finishBody() override {
        if (parser_ == nullptr || parser_->is_done()) {
            return BodyEnd::complete;
        }
        if (body_->failed()) {
            return body_->malformed() ? BodyEnd::malformed : BodyEnd::unread;
        }
        // Skipping a short rest (after "100 Continue" when the client waits for it) keeps the
        // connection; a long one is not worth reading.
        if (const auto left = parser_->content_length_remaining(); left && *left > kDrainLimit) {
            return BodyEnd::unread;
        }
        return drain();
    }

private:
    // On an HTTPS server, a connection starts with the TLS handshake, within the time its
    // first request head has. True when the connection may serve requests.
    bool secured() {
        const SecureChannels* channels = engine_.secureChannels();
        if (channels == nullptr || stream_.secure() || served_ > 0) {
            return true;
        }
        stream_.expireAt(started_ + limits_.head);
        const SecureStart start = stream_.startSecure(*channels);
        // A plain request's answer is still to reach the client.
        linger_ = start == SecureStart::refused;
        return start == SecureStart::secured;
    }

    using Parser = http::request_parser<http::buffer_body, HeadAllocator<char>>;

    // The body of the current request as a stream; answers "100 Continue" on first use
    // when the client asked for it.
    class Body final : public BodySource {
    public:
        Body(Connection& c, Parser& p, bool expectContinue) : c_(c), p_(p), expectContinue_(expectContinue) {}
        Body(const Body&) = delete;
        Body& operator=(const Body&) = delete;
        ~Body() override { c_.engine_.releaseBodyMemory(held_); }

        [[nodiscard]] std::optional<std::uint64_t> length() const override {
            const auto n = p_.content_length();
            return n ? std::optional<std::uint64_t>(*n) : std::nullopt;
        }

        [[nodiscard]] bool hold(std::size_t n) override {
            if (!c_.engine_.holdBodyMemory(n)) {
                return false;
            }
            held_ += n;
            return true;
        }

        sys::Result<std::size_t> read(char* buf, std::size_t n) override {
            if (failed_) {
                return sys::Error{"read body: " + error_, 0};
            }
            if (p_.is_done() || n == 0) {
                return std::size_t{0};
            }
            if (expectContinue_ && !continued_) {
                continued_ = true;
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                if (!c_.write(kContinue)) {
                    failed_ = true;
                    error_ = "connection closed";
                    return sys::Error{"read body: " + error_, 0};
                }
            }
            for (;;) {
                p_.get().body().data = buf;
                p_.get().body().size = n;
                boost::system::error_code ec;
                try {
                    c_.stream_.expireIn(c_.limits_.io);
                    http::read(c_.stream_, c_.buffer_, p_, ec);
                } catch (const std::length_error&) {
                    // A trailer field longer than the parser's field storage.
                    ec = http::error::header_limit;
                }
                if (ec == http::error::need_buffer) {
                    ec = {};
                }
                const std::size_t got = n - p_.get().body().size;
                if (ec) {
                    failed_ = true;
                    // Chunk lines and trailers are bounded by the read buffer's limit, like
                    // the header block: past it the read fails with buffer_overflow.
                    malformed_ = !(ec == http::error::end_of_stream || ec == http::error::partial_message ||
                                   ec == asio::error::eof || ec == asio::error::connection_reset ||
                                   ec == asio::error::broken_pipe || ec == asio::error::connection_aborted ||
                                   ec == asio::error::timed_out || c_.stream_.broken());
                    error_ = ec.message();
                    if (got > 0) {
                        return got;
                    }
                    return sys::Error{"read body: " + error_, 0};
                }
                if (got > 0 || p_.is_done()) {
                    return got;
                }
            }
        }

        [[nodiscard]] bool failed() const noexcept { return failed_; }
        // The failure was the client's bytes, not the connection.
        [[nodiscard]] bool malformed() const noexcept { return malformed_; }

    private:
        Connection& c_;
        Parser& p_;
        bool expectContinue_;
        std::size_t held_ = 0;  // bytes of the server's body memory this body holds
        bool continued_ = false;
        bool failed_ = false;
        bool malformed_ = false;
        std::string error_;
    };

    // Each write may wait for the peer up to the I/O limit: a client that stops reading
    // holds the connection no longer.
    sys::Status write(std::string_view bytes) {
        while (!bytes.empty()) {
            boost::system::error_code ec;
            stream_.expireIn(limits_.io);
            const std::size_t n = stream_.write_some(asio::const_buffer(bytes.data(), bytes.size()), ec);
            if (ec) {
                return sys::Error{"write tcp " + local_ + "->" + remote_ + ": write: " + sys::lowerAscii(ec.message()),
                                  ec.value()};
            }
            bytes.remove_prefix(n);
        }
        return {};
    }

    // The bytes read and not yet consumed by the parser.
    std::string_view buffered() const {
        const auto data = buffer_.data();
        return {static_cast<const char*>(data.data()), data.size()};
    }

    // Answers a request that is not valid HTTP and closes.
    // A HEAD request (its method read from the request line, which may be all that is valid)
    // is refused without a body.
    void refuse(int code) { static_cast<void>(send(refusal(code, engine_.clock(), headRequest_))); }

    enum class Head {
        ready,
        closed,
        bad,
        tooLarge
    };

    // Reads until the buffer holds a whole request head, up to its empty line. Empty lines
    // before the request line are skipped. A line ended by a bare LF is refused here: the
    // parser would wait for a CRLF that never comes, or blame the version.
    Head readHead() {
        std::size_t scanned = 0;  // bytes of the head checked so far
        std::size_t skipped = 0;  // empty lines before it
        bool started = false;
        bool waiting = startHeadDeadline();
        for (;;) {
            if (!started && !skipEmptyLines(skipped, started)) {
                return Head::bad;
            }
            if (started) {
                if (const std::optional<Head> head = scanHead(buffered(), scanned)) {
                    return *head;
                }
            }
            if (const std::optional<Head> end = readHeadPiece(started)) {
                return *end;
            }
            if (waiting) {
                waiting = false;
                stream_.expireIn(limits_.head);
            }
        }
    }

    // A new connection has the head limit from its start for its first request; between
    // requests the idle limit runs until the next one's first byte, then the head limit.
    // True while the idle limit runs.
    bool startHeadDeadline() {
        if (served_ == 0) {
            stream_.expireAt(started_ + limits_.head);
            return false;
        }
        const bool waiting = buffer_.size() == 0;
        stream_.expireIn(waiting ? limits_.idle : limits_.head);
        return waiting;
    }

    // Drops the empty lines buffered before the request line; `started` once a byte of that
    // line is in. False at a bare LF there, or when they run past the head limit.
    bool skipEmptyLines(std::size_t& skipped, bool& started) {
        for (;;) {
            const std::string_view data = buffered();
            std::size_t i = 0;
            while (i + 1 < data.size() && data[i] == '\r' && data[i + 1] == '\n') {
                i += 2;
            }
            if (i == 0) {
                if (!data.empty() && data[0] == '\n') {
                    return false;
                }
                started = data.size() > 1 || (data.size() == 1 && data[0] != '\r');
                return true;
            }
            buffer_.consume(i);
            skipped += i;
            if (skipped > kHeaderLimit) {
                return false;
            }
        }
    }

    // Checks the head's lines from `scanned` on, each of which must end in CRLF: ready at the
    // empty line that ends the head, bad at a bare LF, too large past the limit; nothing
    // while more bytes are needed.
    static std::optional<Head> scanHead(std::string_view head, std::size_t& scanned) {
        while (scanned < head.size()) {
            const std::size_t lf = head.find('\n', scanned);
            if (lf == std::string_view::npos) {
                scanned = head.size();
                break;
            }
            scanned = lf;
            if (scanned == 0 || head[scanned - 1] != '\r') {
                return Head::bad;
            }
            if (scanned >= 3 && head[scanned - 2] == '\n' && head[scanned - 3] == '\r') {
                return Head::ready;
            }
            ++scanned;
        }
        if (scanned > kHeaderLimit) {
            return Head::tooLarge;
        }
        return std::nullopt;
    }

    // Reads the next bytes of a head into the buffer: nothing when some came, otherwise how
    // the head ends.
    std::optional<Head> readHeadPiece(bool started) {
        const std::size_t room = buffer_.max_size() - buffer_.size();
        if (room == 0) {
            return Head::tooLarge;
        }
        boost::system::error_code ec;
        // Small reads while the head is small: most heads fit in a kilobyte, and a buffer
        // that size shares its page with other connections' (at 256 connections that was
        // 0.7 MiB of peak memory). Longer heads are read in pieces that grow with them.
        const std::size_t piece = std::clamp<std::size_t>(buffer_.size(), 1024, 65536);
        const std::size_t got = stream_.read_some(buffer_.prepare(std::min(room, piece)), ec);
        buffer_.commit(got);
        if (!ec) {
            return std::nullopt;
        }
        // A head cut short by the client's end is answered; a silent close, a broken
        // connection, one past its time limit or closed to make room is not.
        const bool gone = stream_.broken() || slot_.evicted();
        return started && !gone ? Head::bad : Head::closed;
    }

    // Reads and answers one request. False when the connection is to be closed.
    bool serveOne() {
        // Every answer sent from here on had its log line handed over by the time this returns.
        struct Logged {
            ~Logged() { sys::answerLogged(); }
        } logged;
        // Large buffers of the previous request do not stay with the connection.
        if (buffer_.capacity() > kKeptBuffer) {
            buffer_.shrink_to_fit();
        }
        slot_.idle();
        const Head head = readHead();
        headRequest_ = buffered().starts_with("HEAD ");
        if (head != Head::closed && !slot_.busy()) {
            // Closed to make room for a newer connection while its head came in.
            return false;
        }
        // A refusal closes the connection after it, so the rest of the client's input is
        // dropped on the way out.
        linger_ = true;
        switch (head) {
            case Head::ready:
                break;
            case Head::closed:
                return false;
            case Head::bad:
                refuse(400);
                return false;
            case Head::tooLarge:
                refuse(431);
                return false;
        }
        // The previous request's parser is gone, and with it all it took from the arena.
        arena_.reset();
        Parser parser(std::piecewise_construct, std::make_tuple(), std::make_tuple(HeadAllocator<char>(arena_)));
        parser.header_limit(kHeaderLimit);
        // Bodies are streamed to the handlers, which bound what they keep. (boost::none would
        // mean "no limit" but Beast 1.74 compares it wrongly against Content-Length.)
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        if (!parseHead(parser)) {
            return false;
        }

        auto& msg = parser.get();
        // Kept between the requests of a connection so its buffers are allocated once.
        Request& req = request_;
        req.method.assign(msg.method_string());
        req.target.assign(msg.target());
        req.path.clear();
        req.rawQuery.clear();
        req.hasQuery = false;
        req.headers.clear();
        req.version = msg.version() == 10 ? 10 : 11;
        if (msg.version() != 10 && msg.version() != 11) {
            refuse(505);
            return false;
        }
        req.remoteAddr = remote_;
        req.localAddr = local_;
        req.secure = stream_.secure();
        req.headers.reserve(static_cast<std::size_t>(std::distance(msg.begin(), msg.end())));
        for (const auto& field : msg) {
            req.headers.push_back({std::string(field.name_string()), std::string(field.value())});
        }
        if (!parseTarget(req) || !headerRulesKept(req)) {
            refuse(400);
            return false;
        }

        const bool expectContinue =
            req.version == 11 && headerNameEquals(req.header("Expect"), "100-continue") && !parser.is_done();
        Body body(*this, parser, expectContinue);
        body_ = &body;
        parser_ = &parser;
        struct Forget {
            Connection& c;
            ~Forget() {
                c.body_ = nullptr;
                c.parser_ = nullptr;
            }
        } forget{*this};
        Context ctx(req, body, *this, engine_.clock(), answers_);
        ctx.setCloseAfter(!parser.keep_alive());
        engine_.dispatch(ctx);
        if (!ctx.sent()) {
            try {
                ctx.flush();
            } catch (const WriteError&) {
                linger_ = false;
                return false;
            }
        }
        // The answer said whether the connection lives on; it closes whenever the body was
        // not read to its end (finishBody saw to that before the answer went out).
        if (ctx.closeAfter() || body.failed() || !parser.is_done()) {
            return false;
        }
        if (req.target.capacity() > kKeptBuffer) {
            std::string().swap(req.target);
            std::string().swap(req.path);
            std::string().swap(req.rawQuery);
        }
        if (req.headers.capacity() > 256) {
            std::vector<HeaderField>().swap(req.headers);
        }
        answers_.trim();
        linger_ = false;
        return true;
    }

    // Parses the buffered head; on a fault the request is refused (or the connection, gone,
    // just closed) and false returned.
    bool parseHead(Parser& parser) {
        boost::system::error_code ec;
        try {
            http::read_header(stream_, buffer_, parser, ec);
        } catch (const std::length_error&) {
            // The parser keeps each header name and value in at most 65,533 bytes and throws
            // on a longer one, whatever the block limit: the same answer as a block too large.
            refuse(431);
            return false;
        }
        if (!ec) {
            return true;
        }
        if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
            ec == asio::error::broken_pipe || stream_.broken()) {
            linger_ = false;
        } else if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
            refuse(431);
        } else if (ec == http::error::bad_version && wellFormedVersion(buffered())) {
            refuse(505);
        } else {
            refuse(400);
        }
        return false;
    }

    // The server closes the connection after its answer: its side is shut down at once, so
    // the client sees the end of the answer, and what the client still sends is read and
    // dropped for a short while. Closing with unread input would send a reset instead, and a
    // reset makes the client's system drop what it had received and not yet read.
    void linger() {
        stream_.expireIn(limits_.linger);
        stream_.endSecure();
        ::shutdown(stream_.fd(), SHUT_WR);
        constexpr std::size_t kScratch = 16384;
        const std::unique_ptr<char[]> scratch(new char[kScratch]);
        std::size_t dropped = 0;
        while (dropped < limits_.lingerBytes) {
            boost::system::error_code ec;
            dropped += stream_.read_some(asio::mutable_buffer(scratch.get(), kScratch), ec);
            if (ec) {
                break;
            }
        }
    }

    // Discards the unread rest of a body, up to a limit. Its buffer is on the heap: a large
    // array in serveOne's frame would spread every request's stack over more pages.
    BodyEnd drain() {
        constexpr std::size_t kScratch = 16384;
        const std::unique_ptr<char[]> scratch(new char[kScratch]);
        std::size_t drained = 0;
        while (!parser_->is_done()) {
            if (drained > kDrainLimit) {
                return BodyEnd::unread;
            }
            auto got = body_->read(scratch.get(), kScratch);
            if (!got) {
                return body_->malformed() ? BodyEnd::malformed : BodyEnd::unread;
            }
            if (*got == 0 && !parser_->is_done()) {
                return BodyEnd::unread;
            }
            drained += *got;
        }
        return BodyEnd::complete;
    }

    const Engine& engine_;
    const ServerLimits& limits_;
    Stream stream_;
    // After the stream: its entry leaves the table before the descriptor closes.
    Slot slot_;
    const Steady::time_point started_;
    std::size_t served_ = 0;    // requests answered on this connection
    bool linger_ = false;       // the server closes after an answer: linger() before the close
    bool headRequest_ = false;  // the current request line names HEAD
    beast::flat_buffer buffer_{kBufferLimit};
    HeadArena arena_;
    Request request_;
    AnswerBuffers answers_;  // kept between the requests, like request_
    // The current request's body, while it is being answered.
    Body* body_ = nullptr;
    Parser* parser_ = nullptr;
    std::string remote_;
    std::string local_;
};

}  // namespace

void serveConnection(const Engine& engine, int fd, ConnectionSlot* slot) {
    // The connection owns the descriptor and the slot from its first member on: whatever
    // its construction throws, the slot leaves the table and then the descriptor closes.
    Connection(engine, sys::UniqueFd(fd), slot).run();
}

}  // namespace kelpo::web
