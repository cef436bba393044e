#include "platform/sys/log.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <new>
#include <string>

#include "platform/sys/text.hpp"

// Builds with AddressSanitizer check for leaks at a normal exit only; the immediate exit
// below runs that check itself, so a leak still fails the process.
#if defined(__SANITIZE_ADDRESS__)
#define KELPO_LEAK_CHECK_AT_EXIT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELPO_LEAK_CHECK_AT_EXIT 1
#endif
#endif
#if defined(KELPO_LEAK_CHECK_AT_EXIT)
#include <sanitizer/lsan_interface.h>
#endif

namespace kelpo::sys {

namespace {

// Standard output shared by the connection threads. One write(2) per request log line
// costs as much as a tenth of a small request under load; a writer thread of its own
// instead writes everything handed over since its last write in one call, so under load
// a batch holds a line from each connection served meanwhile. Callers only append.
struct OutQueue {
    std::mutex mutex;
    std::condition_variable work;     // bytes pending, for the writer thread
    std::condition_variable changed;  // room in pending, or more bytes written
    std::string pending;              // handed over, not yet written
    std::string batch;                // being written; only the writer touches it
    bool started = false;             // the writer thread was tried
    bool threaded = false;            // and runs
    bool idle = false;                // the writer thread waits for work
    bool writing = false;             // without it: a caller is writing
    std::uint64_t handedOver = 0;     // bytes, since the start
    std::uint64_t written = 0;
};

constexpr std::size_t kMaxPending = std::size_t{1} << 20;
// A burst's buffers are not kept beyond this.
constexpr std::size_t kKeptCapacity = 64 * 1024;

// Once set, the process is ending: no answer goes out any more, and callers no longer wait
// for room in the queue (the exit does not wait for them either).
std::atomic<bool> ending{false};
// Answers sent whose log line is not yet handed over.
std::atomic<int> answersInFlight{0};
thread_local bool answering = false;

// What the ending process spends at most on the answers in flight, and again on writing out
// the queue: nothing reads a full pipe, and the end must come anyway.
constexpr auto kEndBound = std::chrono::milliseconds(100);

// Never destroyed: threads may still write while the process ends.
OutQueue& outQueue() {
    static auto* queue = new OutQueue;
    return *queue;
}

void writeBatch(OutQueue& q, std::unique_lock<std::mutex>& lock) {
    q.batch.swap(q.pending);
    q.changed.notify_all();
    lock.unlock();
    writeAll(STDOUT_FILENO, q.batch);
    const std::size_t done = q.batch.size();
    q.batch.clear();
    if (q.batch.capacity() > kKeptCapacity) {
        std::string().swap(q.batch);
    }
    lock.lock();
    q.written += done;
    q.changed.notify_all();
}

void* writerMain(void*) {
    OutQueue& q = outQueue();
    std::unique_lock lock(q.mutex);
    for (;;) {
        while (q.pending.empty()) {
            if (q.pending.capacity() > kKeptCapacity) {
                std::string().swap(q.pending);
            }
            q.idle = true;
            q.work.wait(lock);
        }
        writeBatch(q, lock);
        // Lets the connection threads that are ready take their turn first, so the next
        // batch holds their lines instead of the writer chasing each one.
        lock.unlock();
        ::sched_yield();
        lock.lock();
    }
}

// Under the queue's lock.
void startWriter(OutQueue& q) {
    q.started = true;
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) {
        return;
    }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    ::pthread_attr_setstacksize(&attr, 128 * 1024);
#endif
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid{};
    q.threaded = ::pthread_create(&tid, &attr, &writerMain, nullptr) == 0;
    ::pthread_attr_destroy(&attr);
}

}  // namespace

void writeOut(std::string_view bytes) {
    OutQueue& q = outQueue();
    std::unique_lock lock(q.mutex);
    if (!q.started) {
        startWriter(q);
    }
    q.changed.wait(lock, [&] { return q.pending.size() < kMaxPending || ending.load(); });
    try {
        q.pending.append(bytes);
        q.handedOver += bytes.size();
    } catch (const std::bad_alloc&) {
        lock.unlock();
        writeAll(STDOUT_FILENO, bytes);  // out of memory: late rather than lost
        return;
    }
    if (!q.threaded) {
        // No writer thread could be started: one caller at a time writes, and takes the
        // bytes handed over meanwhile with its own.
        if (!q.writing) {
            q.writing = true;
            while (!q.pending.empty()) {
                writeBatch(q, lock);
            }
            q.writing = false;
        }
        return;
    }
    if (q.idle) {
        q.idle = false;  // one wake-up is enough
        lock.unlock();
        q.work.notify_one();
    }
}

void flushOut() noexcept {
    OutQueue& q = outQueue();
    std::unique_lock lock(q.mutex);
    // Only what came before: under steady load the queue may never be empty.
    const std::uint64_t target = q.handedOver;
    q.changed.wait(lock, [&] { return q.written >= target; });
}

void answerStarts() noexcept {
    if (answering) {
        return;
    }
    // Counted before the flag is read, and the ending process sets the flag before it counts
    // (both sequentially consistent): either this answer is seen and waited for, or it sees
    // the end and never goes out.
    answersInFlight.fetch_add(1);
    if (ending.load()) {
        answersInFlight.fetch_sub(1);
        for (;;) {
            ::pause();  // the process ends within moments
        }
    }
    answering = true;
}

void answerLogged() noexcept {
    if (answering) {
        answering = false;
        answersInFlight.fetch_sub(1);
    }
}

std::string_view localTimeText(char (&buffer)[32]) noexcept {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S", &tm);
    return {buffer, n};
}

void log(std::string_view message) {
    char when[32];
    std::string line;
    line.reserve(message.size() + 24);
    line.append(localTimeText(when));
    line.push_back(' ');
    line.append(message);
    if (line.back() != '\n') {
        line.push_back('\n');
    }
    writeAll(STDERR_FILENO, line);
}

void logf(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    const std::string text = formatText(format, args);
    va_end(args);
    log(text);
}

void exitNow(int status) noexcept {
    using Clock = std::chrono::steady_clock;
    ending.store(true);
    OutQueue& q = outQueue();
    {
        // Wakes callers waiting for room: from now on they only append.
        const std::lock_guard lock(q.mutex);
        q.changed.notify_all();
    }
    // The answers already sent hand their log lines over; then what was handed over is
    // written, as far as standard output takes it within the bound.
    const int own = answering ? 1 : 0;
    const auto answersDeadline = Clock::now() + kEndBound;
    while (answersInFlight.load() > own && Clock::now() < answersDeadline) {
        ::usleep(200);
    }
    {
        std::unique_lock lock(q.mutex);
        const std::uint64_t target = q.handedOver;
        q.changed.wait_until(lock, Clock::now() + kEndBound, [&] { return q.written >= target; });
    }
    std::fflush(stdout);
    std::fflush(stderr);
#if defined(KELPO_LEAK_CHECK_AT_EXIT)
    __lsan_do_leak_check();  // ends the process with the sanitizer's status on a leak
#endif
    ::_exit(status);
}

}  // namespace kelpo::sys
