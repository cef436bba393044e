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
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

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
            while (::sigtimedwait(&pipeSet_, nullptr, &none) < 0 && errno == EINTR) {}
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

// A started child and the parent's ends of its pipes.
struct Child {
    pid_t pid = -1;
    UniqueFd input;  // feeds its standard input, when there is input
    Reader out;
    Reader err;
};

// Checks the command, finds the program, sets up the pipes and starts the child.
Result<Child> start(const std::string& program, const std::vector<std::string>& args, const ProcessOptions& options,
                    ProcessResult& result) {
    if (program.empty()) {
        return Error{"exec: no command"};
    }

    // The kernel takes the program's path and its arguments as C strings: one that holds a
    // NUL byte would reach the program cut short. Such a program is never started.
    if (program.find('\0') != std::string::npos) {
        return Error{"exec: the program name holds a NUL byte"};
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i].find('\0') != std::string::npos) {
            return Error{"start " + program + ": argument " + std::to_string(i + 1) + " holds a NUL byte"};
        }
    }

    std::string path = program;
    if (program.find('/') == std::string::npos) {
        std::optional<std::string> found = lookPath(program);
        if (!found) {
            return Error{"exec: \"" + program + "\": executable file not found in $PATH", ENOENT};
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
        return errnoError("prepare start of", program, ENOMEM);
    }

    // The child-side ends; closed in the parent once the child holds them.
    UniqueFd childIn;
    UniqueFd childOut;
    UniqueFd childErr;
    Child child;
    child.out = Reader{{}, options.stdoutTo, &result.output};
    child.err = Reader{{}, options.stderrTo, &result.errorOutput};

    int rc = 0;
    if (options.input) {
        Result<Pipe> p = makePipe(program);
        if (!p) {
            return p.error();
        }
        child.input = std::move(p->write);
        childIn = std::move(p->read);
        rc = ::posix_spawn_file_actions_adddup2(actions.get(), childIn.get(), STDIN_FILENO);
    } else {
        rc = ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    for (auto [reader, end, target] :
         {std::tuple{&child.out, &childOut, STDOUT_FILENO}, std::tuple{&child.err, &childErr, STDERR_FILENO}}) {
        if (rc != 0) {
            break;
        }
        if (reader->mode == Output::Null) {
            rc = ::posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", O_WRONLY, 0);
            continue;
        }
        Result<Pipe> p = makePipe(program);
        if (!p) {
            return p.error();
        }
        reader->fd = std::move(p->read);
        *end = std::move(p->write);
        rc = ::posix_spawn_file_actions_adddup2(actions.get(), end->get(), target);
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
        return errnoError("prepare start of", program, rc);
    }

    rc = ::posix_spawn(&child.pid, path.c_str(), actions.get(), attr.get(), argv.data(), environ);
    if (rc != 0) {
        return errnoError("start", program, rc);
    }
    return child;
}

// Writes the next piece of the pending input to the child's ready input pipe; closes the
// pipe when the input is all written or the child stops reading.
void feedInput(const std::string& program, Child& child, std::string_view& pending, SigpipeGuard& sigpipe,
               Status& ioError) {
    const std::size_t len = std::min(pending.size(), kChunk);
    const ssize_t w = ::write(child.input.get(), pending.data(), len);
    if (w > 0) {
        pending.remove_prefix(static_cast<std::size_t>(w));
        if (pending.empty()) {
            child.input.reset();
        }
    } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
        // EPIPE: the child no longer reads; the rest of the input is dropped.
        if (errno == EPIPE) {
            sigpipe.provoked();
        } else {
            ioError = errnoError("feed input of", program, errno);
        }
        child.input.reset();
    }
}

// Reads what a ready output pipe holds into its capture (or drops it); closes the pipe at
// its end or on a failure.
void readOutput(const std::string& program, Reader& reader, char* buf, Status& ioError) {
    const ssize_t r = ::read(reader.fd.get(), buf, kChunk);
    if (r > 0) {
        if (reader.mode == Output::Capture) {
            try {
                reader.into->append(buf, static_cast<std::size_t>(r));
            } catch (const std::bad_alloc&) {
                // Keep draining so the child can finish; report the loss.
                reader.mode = Output::Drain;
                ioError = Error{"capture output of " + program + ": out of memory", ENOMEM};
            }
        }
    } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        if (r < 0) {
            ioError = errnoError("read output of", program, errno);
        }
        reader.fd.reset();
    }
}

// The pipes still open, for poll, with each one's slot (-1 when closed).
struct PollSet {
    pollfd fds[3];
    nfds_t n = 0;
    int inSlot = -1;
    int outSlot = -1;
    int errSlot = -1;

    explicit PollSet(const Child& child) {
        if (child.input) {
            inSlot = add(child.input.get(), POLLOUT);
        }
        if (child.out.fd) {
            outSlot = add(child.out.fd.get(), POLLIN);
        }
        if (child.err.fd) {
            errSlot = add(child.err.fd.get(), POLLIN);
        }
    }
    int add(int fd, short events) {
        fds[n] = pollfd{fd, events, 0};
        return static_cast<int>(n++);
    }
    [[nodiscard]] bool ready(int slot) const { return slot >= 0 && fds[slot].revents != 0; }
};

// Feeds the input and reads the outputs together until every pipe is closed. Returns the
// first failure of the pipes; the pipes are closed either way.
Status pump(const std::string& program, const ProcessOptions& options, Child& child) {
    Status ioError;
    std::optional<SigpipeGuard> sigpipe;
    std::string_view pending;
    if (child.input) {
        sigpipe.emplace();
        pending = *options.input;
        if (pending.empty()) {
            child.input.reset();
        } else if (::fcntl(child.input.get(), F_SETFL, O_NONBLOCK) != 0) {
            ioError = errnoError("feed input of", program, errno);
            child.input.reset();
        }
    }

    // On the heap: the caller may be a connection thread with a small stack.
    const std::unique_ptr<char[]> buf(new char[kChunk]);
    while (child.input || child.out.fd || child.err.fd) {
        PollSet set(child);
        if (::poll(set.fds, set.n, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Closing our ends lets the child run to its end (or its SIGPIPE) below.
            ioError = errnoError("poll pipes of", program, errno);
            break;
        }
        if (set.ready(set.inSlot)) {
            feedInput(program, child, pending, *sigpipe, ioError);
        }
        if (set.ready(set.outSlot)) {
            readOutput(program, child.out, buf.get(), ioError);
        }
        if (set.ready(set.errSlot)) {
            readOutput(program, child.err, buf.get(), ioError);
        }
    }
    child.input.reset();
    child.out.fd.reset();
    child.err.fd.reset();
    return ioError;
}

// Waits for the child and records how it ended; its end, when not a clean exit, is the
// failure reported (before any failure of the pipes).
void reap(const std::string& program, pid_t pid, ProcessResult& result) {
    int status = 0;
    pid_t waited;
    while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {}
    if (waited < 0) {
        result.error = errnoError("wait for", program, errno);
        return;
    }
    if (WIFEXITED(status)) {
        result.exited = true;
        result.exitStatus = WEXITSTATUS(status);
        if (result.exitStatus != 0) {
            result.error = Error{"exit status " + std::to_string(result.exitStatus)};
        }
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
        result.coreDumped = WCOREDUMP(status);
        result.error = Error{"signal: " + signalName(result.signal)};
        if (result.coreDumped) {
            result.error.message += " (core dumped)";
        }
    }
}

}  // namespace

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options) {
    ProcessResult result;
    Result<Child> child = start(program, args, options, result);
    if (!child) {
        result.error = child.error();
        return result;
    }
    result.started = true;
    const Status io = pump(program, options, *child);
    reap(program, child->pid, result);
    if (result.ok() && !io) {
        result.error = io.error();
    }
    return result;
}

}  // namespace kelpo::sys
