#include "platform/sys/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>
#include <tuple>
#include <utility>

#include "platform/sys/error.hpp"
#include "platform/sys/unique_fd.hpp"

extern char** environ;

namespace kelpo::sys {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// The first executable regular file called `name` in the directories of PATH.
std::optional<std::string> lookPath(const std::string& name) {
    const char* path = ::getenv("PATH");
    if (path == nullptr || *path == '\0') {
        return std::nullopt;
    }
    std::string_view rest(path);
    for (;;) {
        const std::size_t colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        std::string candidate = dir.empty() ? std::string(".") : std::string(dir);
        candidate.push_back('/');
        candidate.append(name);
        if (isExecutableFile(candidate)) {
            return candidate;
        }
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        rest.remove_prefix(colon + 1);
    }
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// Both ends close on exec and sit above 2, so that the child's dup2 onto 0..2 can never
// clobber another pipe end even when the service runs with a standard stream closed.
Result<Pipe> makePipe(const std::string& program) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return errnoError("pipe for", program, errno);
    }
    Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
    for (UniqueFd* end : {&p.read, &p.write}) {
        if (end->get() <= STDERR_FILENO) {
            const int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            if (moved < 0) {
                return errnoError("pipe for", program, errno);
            }
            end->reset(moved);
        }
    }
    return p;
}

class FileActions {
public:
    FileActions() { ok_ = ::posix_spawn_file_actions_init(&a_) == 0; }
    ~FileActions() {
        if (ok_) {
            ::posix_spawn_file_actions_destroy(&a_);
        }
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    [[nodiscard]] bool ok() const noexcept { return ok_; }
    posix_spawn_file_actions_t* get() noexcept { return &a_; }

private:
    posix_spawn_file_actions_t a_{};
    bool ok_ = false;
};

class SpawnAttr {
public:
    SpawnAttr() { ok_ = ::posix_spawnattr_init(&a_) == 0; }
    ~SpawnAttr() {
        if (ok_) {
            ::posix_spawnattr_destroy(&a_);
        }
    }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
    [[nodiscard]] bool ok() const noexcept { return ok_; }
    posix_spawnattr_t* get() noexcept { return &a_; }

private:
    posix_spawnattr_t a_{};
    bool ok_ = false;
};

// While feeding a child's input, SIGPIPE is held back on this thread and, when our own
// write provoked it, taken off again, so a child that quits early cannot end the caller
// whatever the process-wide disposition of SIGPIPE is.
class SigpipeGuard {
public:
    SigpipeGuard() {
        ::sigemptyset(&pipeSet_);
        ::sigaddset(&pipeSet_, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipeSet_, &oldMask_);
        sigset_t pending;
        ::sigemptyset(&pending);
        ::sigpending(&pending);
        wasPending_ = ::sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeGuard() {
        if (provoked_ && !wasPending_) {
            const timespec none{};
            while (::sigtimedwait(&pipeSet_, nullptr, &none) < 0 && errno == EINTR) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;
    void provoked() noexcept { provoked_ = true; }

private:
    sigset_t pipeSet_{};
    sigset_t oldMask_{};
    bool wasPending_ = false;
    bool provoked_ = false;
};

// "killed", "terminated", "user defined signal 1", ...
std::string signalName(int sig) {
    const char* descr = ::sigdescr_np(sig);
    if (descr == nullptr) {
        return "signal " + std::to_string(sig);
    }
    std::string name(descr);
    // Lower the capital of a plain word ("Killed"), not of an acronym ("CPU time ...").
    if (name.size() > 1 && name[0] >= 'A' && name[0] <= 'Z' && name[1] >= 'a' && name[1] <= 'z') {
        name[0] = static_cast<char>(name[0] - 'A' + 'a');
    }
    return name;
}

// One output stream of the child as the parent reads it.
struct Reader {
    UniqueFd fd;
    Output mode = Output::Null;
    std::string* into = nullptr;
};

}  // namespace

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options) {
    ProcessResult result;
    if (program.empty()) {
        result.error = "exec: no command";
        return result;
    }

    // The kernel takes the program's path and its arguments as C strings: one that holds a
    // NUL byte would reach the program cut short. Such a program is never started.
    if (program.find('\0') != std::string::npos) {
        result.error = "exec: the program name holds a NUL byte";
        return result;
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i].find('\0') != std::string::npos) {
            result.error = "start " + program + ": argument " + std::to_string(i + 1) + " holds a NUL byte";
            return result;
        }
    }

    std::string path = program;
    if (program.find('/') == std::string::npos) {
        std::optional<std::string> found = lookPath(program);
        if (!found) {
            result.error = "exec: \"" + program + "\": executable file not found in $PATH";
            return result;
        }
        path = std::move(*found);
    }

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    FileActions actions;
    SpawnAttr attr;
    if (!actions.ok() || !attr.ok()) {
        result.error = errnoError("prepare start of", program, ENOMEM).message;
        return result;
    }

    // The child-side ends; closed in the parent once the child holds them.
    UniqueFd childIn;
    UniqueFd childOut;
    UniqueFd childErr;
    UniqueFd inputFd;
    Reader out{{}, options.stdoutTo, &result.output};
    Reader err{{}, options.stderrTo, &result.errorOutput};

    int rc = 0;
    if (options.input) {
        Result<Pipe> p = makePipe(program);
        if (!p) {
            result.error = p.error().message;
            return result;
        }
        inputFd = std::move(p->write);
        childIn = std::move(p->read);
        rc = ::posix_spawn_file_actions_adddup2(actions.get(), childIn.get(), STDIN_FILENO);
    } else {
        rc = ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    for (auto [reader, child, target] : {std::tuple{&out, &childOut, STDOUT_FILENO},
                                         std::tuple{&err, &childErr, STDERR_FILENO}}) {
        if (rc != 0) {
            break;
        }
        if (reader->mode == Output::Null) {
            rc = ::posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", O_WRONLY, 0);
            continue;
        }
        Result<Pipe> p = makePipe(program);
        if (!p) {
            result.error = p.error().message;
            return result;
        }
        reader->fd = std::move(p->read);
        *child = std::move(p->write);
        rc = ::posix_spawn_file_actions_adddup2(actions.get(), child->get(), target);
    }
    // Close-on-exec already covers our own descriptors; this also covers any that another
    // thread or library opened without it.
    if (rc == 0) {
        rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
    }

    // Ignored signals and the caller's blocked signals would otherwise pass to the tool.
    sigset_t none;
    sigset_t all;
    ::sigemptyset(&none);
    ::sigfillset(&all);
    ::sigdelset(&all, SIGKILL);
    ::sigdelset(&all, SIGSTOP);
    if (rc == 0) {
        rc = ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    if (rc == 0) {
        rc = ::posix_spawnattr_setsigmask(attr.get(), &none);
    }
    if (rc == 0) {
        rc = ::posix_spawnattr_setsigdefault(attr.get(), &all);
    }
    if (rc != 0) {
        result.error = errnoError("prepare start of", program, rc).message;
        return result;
    }

    pid_t pid = -1;
    rc = ::posix_spawn(&pid, path.c_str(), actions.get(), attr.get(), argv.data(), environ);
    if (rc != 0) {
        result.error = errnoError("start", program, rc).message;
        return result;
    }
    result.started = true;
    childIn.reset();
    childOut.reset();
    childErr.reset();

    std::string ioError;
    {
        std::optional<SigpipeGuard> sigpipe;
        std::string_view pending;
        if (inputFd) {
            sigpipe.emplace();
            pending = *options.input;
            if (pending.empty()) {
                inputFd.reset();
            } else if (::fcntl(inputFd.get(), F_SETFL, O_NONBLOCK) != 0) {
                ioError = errnoError("feed input of", program, errno).message;
                inputFd.reset();
            }
        }

        char buf[kChunk];
        while (inputFd || out.fd || err.fd) {
            pollfd fds[3];
            nfds_t n = 0;
            int inSlot = -1;
            int outSlot = -1;
            int errSlot = -1;
            if (inputFd) {
                inSlot = static_cast<int>(n);
                fds[n++] = pollfd{inputFd.get(), POLLOUT, 0};
            }
            if (out.fd) {
                outSlot = static_cast<int>(n);
                fds[n++] = pollfd{out.fd.get(), POLLIN, 0};
            }
            if (err.fd) {
                errSlot = static_cast<int>(n);
                fds[n++] = pollfd{err.fd.get(), POLLIN, 0};
            }
            if (::poll(fds, n, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                // Closing our ends lets the child run to its end (or its SIGPIPE) below.
                ioError = errnoError("poll pipes of", program, errno).message;
                break;
            }

            if (inSlot >= 0 && fds[inSlot].revents != 0) {
                const std::size_t len = std::min(pending.size(), kChunk);
                const ssize_t w = ::write(inputFd.get(), pending.data(), len);
                if (w > 0) {
                    pending.remove_prefix(static_cast<std::size_t>(w));
                    if (pending.empty()) {
                        inputFd.reset();
                    }
                } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
                    // EPIPE: the child no longer reads; the rest of the input is dropped.
                    if (errno == EPIPE) {
                        sigpipe->provoked();
                    } else {
                        ioError = errnoError("feed input of", program, errno).message;
                    }
                    inputFd.reset();
                }
            }

            for (auto [reader, slot] : {std::pair{&out, outSlot}, std::pair{&err, errSlot}}) {
                if (slot < 0 || fds[slot].revents == 0) {
                    continue;
                }
                const ssize_t r = ::read(reader->fd.get(), buf, sizeof buf);
                if (r > 0) {
                    if (reader->mode == Output::Capture) {
                        try {
                            reader->into->append(buf, static_cast<std::size_t>(r));
                        } catch (const std::bad_alloc&) {
                            // Keep draining so the child can finish; report the loss.
                            reader->mode = Output::Drain;
                            ioError = "capture output of " + program + ": out of memory";
                        }
                    }
                } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                    if (r < 0) {
                        ioError = errnoError("read output of", program, errno).message;
                    }
                    reader->fd.reset();
                }
            }
        }
        inputFd.reset();
        out.fd.reset();
        err.fd.reset();
    }

    int status = 0;
    pid_t waited;
    while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (waited < 0) {
        result.error = errnoError("wait for", program, errno).message;
        return result;
    }
    if (WIFEXITED(status)) {
        result.exited = true;
        result.exitStatus = WEXITSTATUS(status);
        if (result.exitStatus != 0) {
            result.error = "exit status " + std::to_string(result.exitStatus);
        }
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
        result.coreDumped = WCOREDUMP(status);
        result.error = "signal: " + signalName(result.signal);
        if (result.coreDumped) {
            result.error += " (core dumped)";
        }
    }
    if (result.error.empty()) {
        result.error = std::move(ioError);
    }
    return result;
}

}  // namespace kelpo::sys
