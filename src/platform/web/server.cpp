// The only translation unit that includes Beast: it parses requests, feeds bodies to the
// handlers as a stream and writes the finished answers.
#include "platform/web/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>

#include "platform/sys/log.hpp"
#include "platform/sys/unique_fd.hpp"
#include "platform/web/context.hpp"
#include "platform/web/engine.hpp"

namespace kelpo::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// ThreadSanitizer keeps about 900 KiB of per-thread state in static TLS, which glibc places
// at the top of a stack the caller provides, and refuses to start a thread whose stack cannot
// hold it: its builds give each connection thread that much more.
#if defined(__SANITIZE_THREAD__)
constexpr std::size_t kSanitizerStackExtra = std::size_t{1} << 20;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr std::size_t kSanitizerStackExtra = std::size_t{1} << 20;
#else
constexpr std::size_t kSanitizerStackExtra = 0;
#endif
#else
constexpr std::size_t kSanitizerStackExtra = 0;
#endif
constexpr std::size_t kThreadStackBytes = kConnectionStackSize + kSanitizerStackExtra;

constexpr std::size_t kHeaderLimit = (1U << 20U) + 4096U;  // a header block of up to 1 MiB
constexpr std::size_t kDrainLimit = 256 * 1024;            // unread body discarded to keep the connection
// The read buffer holds a whole header block, a chunk-size line (extensions included) or a
// trailer section; a longer one fails the read instead of growing the buffer.
constexpr std::size_t kBufferLimit = kHeaderLimit + 64 * 1024;
constexpr std::size_t kKeptBuffer = 64 * 1024;  // larger buffers end with their request

// Held (shared) by connection threads while they open their descriptors, and alone by the
// accept loop while it gives its spare descriptor up for a moment: a connection thread could
// otherwise take the freed slot and keep it for as long as its connection lasts, leaving the
// queued clients waiting until some connection ends.
std::shared_mutex& descriptorGate() {
    static std::shared_mutex gate;
    return gate;
}

std::string addressText(const sockaddr_storage& ss) {
    char host[INET6_ADDRSTRLEN] = {};
    unsigned port = 0;
    if (ss.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
        if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
            in_addr v4{};
            std::memcpy(&v4, &a->sin6_addr.s6_addr[12], 4);
            ::inet_ntop(AF_INET, &v4, host, sizeof host);
            return std::string(host) + ":" + std::to_string(ntohs(a->sin6_port));
        }
        ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        port = ntohs(a->sin6_port);
        return "[" + std::string(host) + "]:" + std::to_string(port);
    }
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
}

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
    // Takes the descriptor from `owner` once the socket holds it; until then (the I/O
    // machinery may throw for want of descriptors or memory) the caller's owner closes it.
    Connection(const Engine& engine, sys::UniqueFd& owner) : engine_(engine), socket_(io_) {
        const int fd = owner.get();
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
        const auto protocol = ss.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
        boost::system::error_code ec;
        socket_.assign(protocol, fd, ec);
        if (ec) {
            owner.reset();
            return;
        }
        static_cast<void>(owner.release());
        if (ss.ss_family == AF_INET || ss.ss_family == AF_INET6) {
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            remote_ = peerAddress(fd, false);
            local_ = peerAddress(fd, true);
        } else {
            remote_ = "local:0";
            local_ = "local:0";
        }
    }

    void run() {
        try {
            while (socket_.is_open() && serveOne()) {
                // Under load the next request is usually waiting already, so the thread would
                // serve its connection for a whole time slice while the other connections'
                // threads wait: with hundreds of connections on two cores that is hundreds of
                // milliseconds for some requests. Giving the core up after each answer serves
                // the connections in turn.
                ::sched_yield();
            }
        } catch (const std::exception& e) {
            // A failure outside the handler chain (which has its recovery step) ends this
            // connection only, never the process.
            sys::log(std::string("closing connection ") + remote_ + " after failure: " + e.what());
        }
        boost::system::error_code ec;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        socket_.close(ec);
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
    using Parser = http::request_parser<http::buffer_body>;

    // The body of the current request as a stream; answers "100 Continue" on first use
    // when the client asked for it.
    class Body final : public BodySource {
    public:
        Body(Connection& c, Parser& p, bool expectContinue) : c_(c), p_(p), expect_continue_(expectContinue) {}

        sys::Result<std::size_t> read(char* buf, std::size_t n) override {
            if (failed_) {
                return sys::Error{"read body: " + error_, 0};
            }
            if (p_.is_done() || n == 0) {
                return std::size_t{0};
            }
            if (expect_continue_ && !continued_) {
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
                    http::read(c_.socket_, c_.buffer_, p_, ec);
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
                                   ec == asio::error::broken_pipe || ec == asio::error::connection_aborted);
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
        bool expect_continue_;
        bool continued_ = false;
        bool failed_ = false;
        bool malformed_ = false;
        std::string error_;
    };

    sys::Status write(std::string_view bytes) {
        boost::system::error_code ec;
        asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
        if (ec) {
            return sys::Error{"write tcp " + local_ + "->" + remote_ + ": write: " + lower(ec.message()), ec.value()};
        }
        return {};
    }

    static std::string lower(std::string s) {
        for (char& ch : s) {
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        }
        return s;
    }

    // Answers a request that is not valid HTTP and closes.
    void refuse(int code) { static_cast<void>(send(refusal(code))); }

    enum class Head { ready, closed, bad, tooLarge };

    // Reads until the buffer holds a whole request head, up to its empty line. Empty lines
    // before the request line are skipped. A line ended by a bare LF is refused here: the
    // parser would wait for a CRLF that never comes, or blame the version.
    Head readHead() {
        std::size_t scanned = 0;  // bytes of the head checked so far
        std::size_t skipped = 0;  // empty lines before it
        bool started = false;
        for (;;) {
            const auto data = buffer_.data();
            const char* p = static_cast<const char*>(data.data());
            const std::size_t n = data.size();
            if (!started) {
                std::size_t i = 0;
                while (i + 1 < n && p[i] == '\r' && p[i + 1] == '\n') {
                    i += 2;
                }
                if (i > 0) {
                    buffer_.consume(i);
                    skipped += i;
                    if (skipped > kHeaderLimit) {
                        return Head::bad;
                    }
                    continue;
                }
                if (n > 0 && p[0] == '\n') {
                    return Head::bad;
                }
                started = n > 1 || (n == 1 && p[0] != '\r');
            }
            if (started) {
                while (scanned < n) {
                    const void* lf = std::memchr(p + scanned, '\n', n - scanned);
                    if (lf == nullptr) {
                        scanned = n;
                        break;
                    }
                    scanned = static_cast<std::size_t>(static_cast<const char*>(lf) - p);
                    if (scanned == 0 || p[scanned - 1] != '\r') {
                        return Head::bad;
                    }
                    if (scanned >= 3 && p[scanned - 2] == '\n' && p[scanned - 3] == '\r') {
                        return Head::ready;
                    }
                    ++scanned;
                }
                if (scanned > kHeaderLimit) {
                    return Head::tooLarge;
                }
            }
            const std::size_t room = buffer_.max_size() - buffer_.size();
            if (room == 0) {
                return Head::tooLarge;
            }
            boost::system::error_code ec;
            const std::size_t got = socket_.read_some(buffer_.prepare(std::min<std::size_t>(room, 65536)), ec);
            buffer_.commit(got);
            if (ec) {
                // A head cut short by the client's end is answered; a silent close is not.
                const bool gone = ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
                return started && !gone ? Head::bad : Head::closed;
            }
        }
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
        switch (readHead()) {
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
        Parser parser;
        parser.header_limit(kHeaderLimit);
        // Bodies are streamed to the handlers, which bound what they keep. (boost::none would
        // mean "no limit" but Beast 1.74 compares it wrongly against Content-Length.)
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        boost::system::error_code ec;
        try {
            http::read_header(socket_, buffer_, parser, ec);
        } catch (const std::length_error&) {
            // The parser keeps each header name and value in at most 65,533 bytes and throws
            // on a longer one, whatever the block limit: the same answer as a block too large.
            refuse(431);
            return false;
        }
        if (ec) {
            if (ec == http::error::end_of_stream || ec == asio::error::eof ||
                ec == asio::error::connection_reset || ec == asio::error::broken_pipe) {
                return false;
            }
            if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
                refuse(431);
            } else if (ec == http::error::bad_version && wellFormedVersion()) {
                refuse(505);
            } else {
                refuse(400);
            }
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
        Context ctx(req, body, *this);
        ctx.setCloseAfter(!parser.keep_alive());
        engine_.dispatch(ctx);
        if (!ctx.sent()) {
            try {
                ctx.flush();
            } catch (const WriteError&) {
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
        return true;
    }

    // Whether the request line still in the buffer ends in a version of the form
    // "HTTP/" digit "." digit: only then is a version the parser refused one it does not
    // support rather than a malformed line.
    bool wellFormedVersion() const {
        const auto data = buffer_.data();
        const std::string_view text(static_cast<const char*>(data.data()), data.size());
        const std::string_view line = text.substr(0, text.find("\r\n"));
        const std::string_view version = line.substr(line.rfind(' ') + 1);
        const auto digit = [](char c) { return c >= '0' && c <= '9'; };
        return version.size() == 8 && version.substr(0, 5) == "HTTP/" && digit(version[5]) && version[6] == '.' &&
               digit(version[7]);
    }

    // Exactly one Host field (none is allowed in HTTP/1.0), and a body length known for
    // certain: a request with both Transfer-Encoding and Content-Length, or whose transfer
    // codings are not "chunked" once and last, would have the rest of its body read as the
    // next request. Such requests are refused and the connection closed.
    static bool headerRulesKept(const Request& req) {
        int hosts = 0;
        bool length = false;
        bool coded = false;
        for (const auto& field : req.headers) {
            hosts += headerNameEquals(field.name, "Host") ? 1 : 0;
            length = length || headerNameEquals(field.name, "Content-Length");
            coded = coded || headerNameEquals(field.name, "Transfer-Encoding");
        }
        if (hosts > 1 || (hosts == 0 && req.version != 10)) {
            return false;
        }
        if (!coded) {
            return true;
        }
        if (length) {
            return false;
        }
        std::string codings;
        for (const auto& field : req.headers) {
            if (headerNameEquals(field.name, "Transfer-Encoding")) {
                codings += ",";
                codings += field.value;
            }
        }
        std::string_view rest = codings;
        std::string last;
        int chunked = 0;
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            std::string_view item = rest.substr(0, comma);
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            const auto first = item.find_first_not_of(" \t");
            if (first == std::string_view::npos) {
                continue;
            }
            item = item.substr(first, item.find_last_not_of(" \t") - first + 1);
            std::string_view name = item.substr(0, item.find(';'));
            name = name.substr(0, name.find_last_not_of(" \t") + 1);
            last = lower(std::string(name));
            chunked += last == "chunked" ? 1 : 0;
        }
        return chunked == 1 && last == "chunked";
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

    // Splits the target into path and query; the path is percent-decoded.
    static bool parseTarget(Request& req) {
        std::string_view target = req.target;
        if (target.empty()) {
            return false;
        }
        if (target == "*") {
            // asterisk-form: the server as a whole, asked about its options.
            req.path = "*";
            return req.method == "OPTIONS";
        }
        if (target.front() != '/') {
            // absolute-form: scheme://authority/path
            const auto scheme = target.find("://");
            if (scheme == std::string_view::npos) {
                return false;
            }
            const auto slash = target.find('/', scheme + 3);
            target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
        }
        const auto q = target.find('?');
        const std::string_view rawPath = target.substr(0, q);
        if (q != std::string_view::npos) {
            req.hasQuery = true;
            req.rawQuery = std::string(target.substr(q + 1));
        }
        return unescapePath(rawPath, req.path);
    }

    const Engine& engine_;
    asio::io_context io_;
    asio::ip::tcp::socket socket_;
    beast::flat_buffer buffer_{kBufferLimit};
    Request request_;
    // The current request's body, while it is being answered.
    Body* body_ = nullptr;
    Parser* parser_ = nullptr;
    std::string remote_;
    std::string local_;
};

// Connection threads: joinable and tracked; a reaper joins each one as it ends. Their stacks
// are our own mappings, unmapped after the join: glibc would otherwise keep the stacks of
// ended threads in its cache, each holding the pages it touched, long after a burst of
// connections. When the last connection has ended the heap is trimmed for the same reason.
class ThreadSet {
public:
    ThreadSet() : reaper_([this] { reap(); }) {}
    ThreadSet(const ThreadSet&) = delete;
    ThreadSet& operator=(const ThreadSet&) = delete;
    ~ThreadSet() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        reaper_.join();
    }

    // Starts a connection thread; false when the thread cannot be created.
    bool start(const Engine& engine, int fd) {
        // Out of memory is the same as no thread: this connection is closed, serving goes on.
        Stack stack = Stack::map();
        if (stack.base == nullptr) {
            return false;
        }
        auto* job = new (std::nothrow) Job{this, &engine, fd};  // NOLINT(cppcoreguidelines-owning-memory)
        if (job == nullptr) {
            stack.unmap();
            return false;
        }
        pthread_attr_t attr;
        ::pthread_attr_init(&attr);
        ::pthread_attr_setstack(&attr, stack.usable(), kThreadStackBytes);
        pthread_t tid{};
        // Held across creation so the thread cannot report its end before it is recorded.
        std::lock_guard lock(mu_);
        const int rc = ::pthread_create(&tid, &attr, &Job::main, job);
        ::pthread_attr_destroy(&attr);
        if (rc != 0) {
            delete job;  // NOLINT(cppcoreguidelines-owning-memory)
            stack.unmap();
            return false;
        }
        try {
            live_.emplace(tid, stack);
        } catch (const std::bad_alloc&) {
            // The thread runs anyway; it is joined from the done list when it ends (its
            // stack then stays mapped: better than refusing a running connection).
        }
        return true;
    }

private:
    // A connection thread's stack with a guard page below it.
    struct Stack {
        void* base = nullptr;
        std::size_t size = 0;

        static std::size_t guardSize() {
            static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
            return page;
        }
        static Stack map() {
            const std::size_t size = kThreadStackBytes + guardSize();
            void* mem = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
            if (mem == MAP_FAILED) {
                return {};
            }
            if (::mprotect(mem, guardSize(), PROT_NONE) != 0) {
                ::munmap(mem, size);
                return {};
            }
            return {mem, size};
        }
        [[nodiscard]] void* usable() const { return static_cast<char*>(base) + guardSize(); }
        void unmap() const { ::munmap(base, size); }
    };

    struct Job {
        ThreadSet* set;
        const Engine* engine;
        int fd;
        static void* main(void* arg) {
            auto* job = static_cast<Job*>(arg);
            ThreadSet* set = job->set;
            try {
                serveConnection(*job->engine, job->fd);
            } catch (const std::exception&) {
                // Out of memory or descriptors inside the connection's own machinery: the
                // connection (closed as it unwinds) ends, the process goes on serving.
            }
            delete job;  // NOLINT(cppcoreguidelines-owning-memory)
            set->finished(::pthread_self());
            return nullptr;
        }
    };

    void finished(pthread_t tid) {
        {
            std::lock_guard lock(mu_);
            done_.push_back(tid);
        }
        cv_.notify_one();
    }

    void reap() {
        std::unique_lock lock(mu_);
        for (;;) {
            cv_.wait(lock, [this] { return stopping_ || !done_.empty(); });
            bool joined = false;
            while (!done_.empty()) {
                const pthread_t tid = done_.front();
                done_.pop_front();
                const auto it = live_.find(tid);
                const Stack stack = it != live_.end() ? it->second : Stack{};
                if (it != live_.end()) {
                    live_.erase(it);
                }
                lock.unlock();
                ::pthread_join(tid, nullptr);
                if (stack.base != nullptr) {
                    stack.unmap();
                }
                joined = true;
                lock.lock();
            }
            if (joined && live_.empty()) {
                // Idle again: give the memory the connection threads' allocator arenas
                // kept back to the system, so a burst of connections does not leave the
                // resident size high.
                lock.unlock();
                ::malloc_trim(0);
                lock.lock();
            }
            if (stopping_) {
                return;
            }
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<pthread_t> done_;
    std::unordered_map<pthread_t, Stack> live_;
    bool stopping_ = false;
    std::thread reaper_;
};

sys::Result<sys::UniqueFd> listenOn(std::string_view address) {
    const auto colon = address.rfind(':');
    const std::string host(colon == std::string_view::npos ? std::string_view() : address.substr(0, colon));
    const std::string_view portText = colon == std::string_view::npos ? address : address.substr(colon + 1);
    const std::string where = "listen tcp " + std::string(address);
    unsigned long port = 0;
    if (portText.empty() || portText.size() > 5 ||
        portText.find_first_not_of("0123456789") != std::string_view::npos ||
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
        case EINTR: case ECONNABORTED: case EAGAIN: case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
        case EPROTO: case EPERM: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET:
        case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

}  // namespace

void serveConnection(const Engine& engine, int fd) {
    sys::UniqueFd owner(fd);
    std::optional<Connection> connection;
    {
        const std::shared_lock gate(descriptorGate());
        connection.emplace(engine, owner);
    }
    connection->run();
}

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
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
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
                const std::unique_lock gate(descriptorGate());
                spare.reset();
                fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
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
        if (!threads.start(engine, fd)) {
            // No thread for this connection: close it and go on serving the others.
            ::close(fd);
        }
    }
}

}  // namespace kelpo::web
