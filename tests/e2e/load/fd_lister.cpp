// A stand-in device tool that records which descriptors it was started with: one line
// "fd -> target" per open descriptor in ./fds (its working directory), taken from its own
// /proc/self/fd, leaving out the descriptor of that listing itself. Then it prints an
// identity line, so the endpoint that ran it has something to answer.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main() {
    FILE* out = std::fopen("./fds", "w");
    if (out == nullptr) return 1;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return 1;
    const int own = ::dirfd(dir);
    const int outFd = ::fileno(out);
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const int fd = std::atoi(e->d_name);
        if (fd == own || fd == outFd) continue;
        char path[64];
        char target[512] = {};
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        const ssize_t n = ::readlink(path, target, sizeof target - 1);
        std::fprintf(out, "%d -> %s\n", fd, n > 0 ? target : "?");
    }
    ::closedir(dir);
    std::fclose(out);
    std::puts("KTV6-777");
    return 0;
}
