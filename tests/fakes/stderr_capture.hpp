#pragma once

// Collects what the process writes to standard error while it lives.

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace kelpo::fakes {

class StderrCapture {
public:
    StderrCapture() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
        ::dup2(fds[1], STDERR_FILENO);
        ::close(fds[1]);
        readEnd_ = fds[0];
        reader_ = std::thread([this] {
            char buf[4096];
            ssize_t n;
            while ((n = ::read(readEnd_, buf, sizeof buf)) > 0) {
                text_.append(buf, static_cast<std::size_t>(n));
            }
        });
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    ~StderrCapture() { finish(); }

    // Restores standard error and gives what was written.
    const std::string& finish() {
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
            reader_.join();
            ::close(readEnd_);
        }
        return text_;
    }

private:
    int saved_ = -1;
    int readEnd_ = -1;
    std::string text_;
    std::thread reader_;
};

}  // namespace kelpo::fakes
