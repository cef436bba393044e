// The connection threads of the server.
#include "platform/web/thread_set.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <new>

#include "platform/web/server.hpp"

namespace kelpo::web {
namespace {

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

}  // namespace

ThreadSet::ThreadSet() : reaper_([this] { reap(); }) {}

ThreadSet::~ThreadSet() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    reaper_.join();
}

bool ThreadSet::start(const Engine& engine, int fd, ConnectionSlot* slot) {
    // Out of memory is the same as no thread: this connection is closed, serving goes on.
    Stack stack = Stack::map();
    if (stack.base == nullptr) {
        return false;
    }
    auto* job = new (std::nothrow) Job{this, &engine, fd, slot};  // NOLINT(cppcoreguidelines-owning-memory)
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

std::size_t ThreadSet::Stack::guardSize() {
    static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return page;
}

ThreadSet::Stack ThreadSet::Stack::map() {
    const std::size_t size = kThreadStackBytes + guardSize();
    void* mem =
        ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
    if (mem == MAP_FAILED) {
        return {};
    }
    if (::mprotect(mem, guardSize(), PROT_NONE) != 0) {
        ::munmap(mem, size);
        return {};
    }
    return {mem, size};
}

void* ThreadSet::Stack::usable() const { return static_cast<char*>(base) + guardSize(); }

void ThreadSet::Stack::unmap() const { ::munmap(base, size); }

void* ThreadSet::Job::main(void* arg) {
    auto* job = static_cast<Job*>(arg);
    ThreadSet* set = job->set;
    try {
        serveConnection(*job->engine, job->fd, job->slot);
    } catch (const std::exception&) {
        // Out of memory or descriptors inside the connection's own machinery: the
        // connection (closed as it unwinds) ends, the process goes on serving.
    }
    delete job;  // NOLINT(cppcoreguidelines-owning-memory)
    set->finished(::pthread_self());
    return nullptr;
}

void ThreadSet::finished(pthread_t tid) {
    {
        std::lock_guard lock(mu_);
        done_.push_back(tid);
    }
    cv_.notify_one();
}

void ThreadSet::reap() {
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

}  // namespace kelpo::web
