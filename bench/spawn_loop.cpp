// The limit for a request that runs a device tool: start the tool with posix_spawn, read
// its standard output to the end, wait for it, again and again, on THREADS threads for
// SECONDS seconds. Prints "spawns/s: N" and the number of runs that failed.
//
// usage: spawn_loop SECONDS THREADS TOOL [ARG...]

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// One run of the tool; false when it could not run or did not exit with status 0.
bool runOnce(const std::string& tool, char* const* argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return false;
    }
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && !out.empty();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s SECONDS THREADS TOOL [ARG...]\n", argv[0]);
        return 2;
    }
    const double seconds = std::atof(argv[1]);
    const int threads = std::atoi(argv[2]);
    if (seconds <= 0 || threads < 1 || threads > 256) {
        std::fprintf(stderr, "spawn_loop: SECONDS must be > 0 and THREADS 1..256\n");
        return 2;
    }
    const std::string tool = argv[3];
    char* const* toolArgv = argv + 3;

    std::atomic<long> runs{0};
    std::atomic<long> failures{0};
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::duration<double>(seconds);
    std::vector<std::thread> pool;
    pool.reserve(static_cast<std::size_t>(threads));
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            while (std::chrono::steady_clock::now() < deadline) {
                if (runOnce(tool, toolArgv)) {
                    runs.fetch_add(1, std::memory_order_relaxed);
                } else {
                    failures.fetch_add(1, std::memory_order_relaxed);
                }
            }
        });
    }
    for (auto& t : pool) {
        t.join();
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("spawns/s: %.1f\nruns: %ld\nfailures: %ld\n", static_cast<double>(runs.load()) / elapsed, runs.load(),
                failures.load());
    return failures.load() == 0 ? 0 : 1;
}
