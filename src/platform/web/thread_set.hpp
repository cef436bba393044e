#pragma once

// The connection threads of the server.

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace kelpo::web {

class ConnectionSlot;
class Engine;

// Connection threads: joinable and tracked; a reaper joins each one as it ends. Their stacks
// are our own mappings, unmapped after the join: glibc would otherwise keep the stacks of
// ended threads in its cache, each holding the pages it touched, long after a burst of
// connections. When the last connection has ended the heap is trimmed for the same reason.
class ThreadSet {
public:
    ThreadSet();
    ThreadSet(const ThreadSet&) = delete;
    ThreadSet& operator=(const ThreadSet&) = delete;
    ~ThreadSet();

    // Starts a connection thread serving the descriptor (serveConnection), which takes the
    // descriptor and the slot; false when the thread cannot be created (both stay the
    // caller's).
    bool start(const Engine& engine, int fd, ConnectionSlot* slot);

private:
    // A connection thread's stack with a guard page below it.
    struct Stack {
        void* base = nullptr;
        std::size_t size = 0;

        static std::size_t guardSize();
        static Stack map();
        [[nodiscard]] void* usable() const;
        void unmap() const;
    };

    struct Job {
        ThreadSet* set;
        const Engine* engine;
        int fd;
        ConnectionSlot* slot;
        static void* main(void* arg);
    };

    void finished(pthread_t tid);
    void reap();

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<pthread_t> done_;
    std::unordered_map<pthread_t, Stack> live_;
    bool stopping_ = false;
    std::thread reaper_;
};

}  // namespace kelpo::web
