#pragma once

// Collects what the process writes to one of its descriptors (standard error unless told
// otherwise) while it lives.

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>

#include "platform/sys/log.hpp"

namespace kelpo::fakes {

class StreamCapture {
public:
    // With readNow false nothing reads the pipe until startReading(): a reader that falls
    // behind, so writers block once the pipe is full.
    explicit StreamCapture(int target = STDERR_FILENO, bool readNow = true) : target_(target) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        saved_ = ::fcntl(target_, F_DUPFD_CLOEXEC, 0);
        ::dup2(fds[1], target_);
        ::close(fds[1]);
        readEnd_ = fds[0];
        if (readNow) {
            startReading();
        }
    }
    StreamCapture(const StreamCapture&) = delete;
    StreamCapture& operator=(const StreamCapture&) = delete;
    ~StreamCapture() { finish(); }

    [[nodiscard]] bool ready() const { return readEnd_ >= 0; }
    void startReading() {
        reader_ = std::thread([this] {
            char buf[65536];
            ssize_t n;
            while ((n = ::read(readEnd_, buf, sizeof buf)) > 0) {
                text_.append(buf, static_cast<std::size_t>(n));
            }
        });
    }

    // Restores the descriptor and gives what was written, the bytes still on their way to
    // standard output through the shared writer included.
    const std::string& finish() {
        if (saved_ >= 0) {
            if (!reader_.joinable()) {
                startReading();
            }
            if (target_ == STDOUT_FILENO) {
                sys::flushOut();
            }
            ::dup2(saved_, target_);
            ::close(saved_);
            saved_ = -1;
            reader_.join();
            ::close(readEnd_);
        }
        return text_;
    }

private:
    int target_;
    int saved_ = -1;
    int readEnd_ = -1;
    std::string text_;
    std::thread reader_;
};

using StderrCapture = StreamCapture;

// Runs fn with descriptor target redirected; gives what was written to it meanwhile.
template <class Fn>
std::string captureOutput(int target, Fn&& fn) {
    StreamCapture capture(target);
    std::forward<Fn>(fn)();
    return capture.finish();
}

template <class Fn>
std::string captureStderr(Fn&& fn) {
    return captureOutput(STDERR_FILENO, std::forward<Fn>(fn));
}

}  // namespace kelpo::fakes
