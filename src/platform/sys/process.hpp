#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/sys/error.hpp"

namespace kelpo::sys {

// Where a child's standard output or standard error goes.
enum class Output {
    Null,     // /dev/null
    Capture,  // a pipe, kept whole in the result
    Drain,    // a pipe, read as it comes and thrown away
};

struct ProcessOptions {
    // Bytes fed to the child's standard input, then end of file; none means /dev/null.
    std::optional<std::string> input;
    Output stdoutTo = Output::Capture;
    Output stderrTo = Output::Drain;
};

struct ProcessResult {
    bool started = false;  // the program was found and executed
    bool exited = false;   // it ended through exit(); exitStatus is then valid
    int exitStatus = 0;
    int signal = 0;  // the terminating signal when it did not exit
    bool coreDumped = false;
    std::string output;       // standard output, when captured
    std::string errorOutput;  // standard error, when captured
    // An empty message on success, else a short description of the failure (with the errno
    // when the system refused something):
    //   exec: "iw": executable file not found in $PATH
    //   start ./kelpo_sn_prog.sh: Permission denied
    //   exit status 1
    //   signal: killed
    Error error;

    [[nodiscard]] bool ok() const noexcept { return error.message.empty(); }
};

// Runs a program as a child process and waits for it, without a time limit.
//
// No shell is involved: each argument reaches the program exactly as given. A program
// name without "/" is looked up in the directories of PATH (an empty entry is the
// working directory; PATH unset or empty finds nothing); any other name is used as a
// path, a relative one against the working directory. The child gets `program` as
// argv[0], the caller's environment and working directory, default signal dispositions,
// an empty signal mask, and no descriptor above 2.
//
// Standard input, output and error are served together from the calling thread, so no
// amount of data in one direction can stall another. A child that stops reading its
// input early costs nothing but the rest of the input (no SIGPIPE reaches the caller).
//
// A program name or an argument that holds a NUL byte cannot reach the program whole: nothing
// is started, and the result says so ("start ./kelpo_sn_prog.sh: argument 1 holds a NUL byte").
//
// Never throws for a failure of the child or of the system; the result says what happened.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options = {});

}  // namespace kelpo::sys
