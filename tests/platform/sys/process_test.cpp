/*
 * Tests runProcess and the ProcessResult it returns. They cover argument and argv[0] passing
 * without a shell, standard input bytes, where each output stream goes (Capture, Drain, Null),
 * large streams in all directions at once, SIGPIPE, how exit statuses and signals are described,
 * start failures, refusal of NUL bytes, PATH lookup, and the environment, descriptors and signal
 * state the child inherits. ScopedEnv and ScopedCwd change process-wide state for one scope and
 * restore it on exit. splitNul parses output that child scripts print as NUL-terminated fields.
 * pattern gives repeatable bytes for comparing what went in with what came out.
 */
#include "platform/sys/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "emulation.hpp"
#include "platform/sys/unique_fd.hpp"
#include "support/temp_dir.hpp"

namespace kelpo::sys {
namespace {

namespace fs = std::filesystem;

// 64 MiB is 67108864 bytes, the count the flood script passes to head.
constexpr std::size_t k64MiB = std::size_t{64} << 20;

using TempDir = test::TempDir;

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        // The old value is copied first, since setenv may overwrite the string that getenv
        // returned.
        if (const char* old = ::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Only the pointer is kept, so the caller's name must outlive this object.
    const char* name_;
    std::optional<std::string> old_;
};

// Changes the working directory for one scope.
class ScopedCwd {
public:
    // Changing the directory is process-wide, so the old one is restored in the destructor even
    // when an assertion leaves the scope early.
    explicit ScopedCwd(const fs::path& to) : old_(fs::current_path()) { fs::current_path(to); }
    ~ScopedCwd() { fs::current_path(old_); }
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

private:
    fs::path old_;
};

// Each field must end in NUL: "a\0b\0" gives {"a", "b"}, and trailing text without a NUL fails the
// check.
std::vector<std::string> splitNul(const std::string& s) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t nul; (nul = s.find('\0', start)) != std::string::npos; start = nul + 1) {
        parts.push_back(s.substr(start, nul - start));
    }
    EXPECT_EQ(start, s.size()) << "output does not end in NUL";
    return parts;
}

std::string pattern(std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    unsigned x = seed;
    for (char& c : s) {
        // A linear congruential step. The same seed always yields the same bytes, so expected
        // output can be rebuilt later, as at 711.
        x = x * 1103515245u + 12345u;
        // The conversion to char keeps bits 16 to 23 of the state.
        c = static_cast<char>(x >> 16);
    }
    return s;
}

TEST(RunProcess, ArgumentsReachTheChildUnchanged) {
    TempDir dir("kelpo-process");
    const std::string script = dir.executable("args.sh", "#!/bin/sh\nprintf '%s\\0' \"$@\"\n");
    // Shell metacharacters, quotes, an empty string, option-like words and non-UTF-8 bytes must
    // all arrive unchanged. That holds only if no shell interprets them.
    const std::vector<std::string> args = {"plain",      "two words",   "$HOME", "${PATH}",  "`id`", "$(id)",
                                           "a;b",        "a|b",         "a&&b",  "*",        "?",    "'single'",
                                           "\"double\"", "back\\slash", "",      "-n",       "--",   "line\nbreak",
                                           "tab\there",  ">out",        "<in",   "#comment", "~",    "\xff\xfe bytes"};
    const ProcessResult r = runProcess(script, args);
    ASSERT_TRUE(r.ok()) << r.error.message;
    EXPECT_EQ(splitNul(r.output), args);
    // No file named out shows that ">out" was not taken as a redirection.
    EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "out"));
}

TEST(RunProcess, ProgramNameIsArgvZeroAsGiven) {
    TempDir dir("kelpo-process");
    fs::create_symlink("/bin/cat", fs::path(dir.path()) / "mycat");
    ScopedCwd cwd(dir.path());
    // cat prints its own /proc/self/cmdline, which shows that argv[0] is the program text as
    // given, even for the symlink.
    for (const std::string program : {"cat", "/bin/cat", "./mycat"}) {
        const ProcessResult r = runProcess(program, {"/proc/self/cmdline"});
        ASSERT_TRUE(r.ok()) << program << ": " << r.error.message;
        EXPECT_EQ(splitNul(r.output), (std::vector<std::string>{program, "/proc/self/cmdline"}));
    }
}

TEST(RunProcess, InputBytesReachTheChild) {
    // The inputs cover empty input, an embedded NUL, and 3 MiB, which is larger than a pipe holds.
    for (const std::string& input : {std::string(), std::string("a\0b\nc", 5), pattern(3 << 20, 7)}) {
        const ProcessResult r = runProcess("cat", {}, {.input = input});
        ASSERT_TRUE(r.ok()) << r.error.message;
        EXPECT_TRUE(r.output == input) << "input of " << input.size() << " bytes came back as " << r.output.size();
    }
}

TEST(RunProcess, StreamsGoWhereTheyAreSent) {
    // The shell names which of its standard descriptors are the null device, on both
    // outputs; the test builtin runs in the shell itself, so nothing is redirected meanwhile.
    const std::string script =
        "r=; for n in 0 1 2; do [ /proc/self/fd/$n -ef /dev/null ] && r=$r$n; done; echo \"$r\"; echo \"$r\" >&2";
    struct Case {
        std::optional<std::string> input;
        Output out;
        Output err;
        std::string wantOut;
        std::string wantErr;
    };
    // With no input, stdin is /dev/null. Null puts that stream on /dev/null. Drain is a pipe whose
    // bytes are thrown away, so it is not the null device. Any given input, even an empty one,
    // makes stdin a pipe, so 0 no longer shows.
    const Case cases[] = {
        {std::nullopt, Output::Capture, Output::Capture, "0\n", "0\n"},
        {std::nullopt, Output::Capture, Output::Drain, "0\n", ""},
        {std::nullopt, Output::Capture, Output::Null, "02\n", ""},
        {std::nullopt, Output::Null, Output::Capture, "", "01\n"},
        {std::nullopt, Output::Drain, Output::Capture, "", "0\n"},
        {std::string("x"), Output::Capture, Output::Capture, "\n", "\n"},
        {std::string(), Output::Null, Output::Capture, "", "1\n"},
    };
    for (const Case& c : cases) {
        // Cases are named by their index in the array.
        SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
        const ProcessResult r =
            runProcess("sh", {"-c", script}, {.input = c.input, .stdoutTo = c.out, .stderrTo = c.err});
        ASSERT_TRUE(r.ok()) << r.error.message;
        EXPECT_EQ(r.output, c.wantOut);
        EXPECT_EQ(r.errorOutput, c.wantErr);
    }
}

// Each stream is filled while the child waits on another; a reader that serves them one
// at a time blocks for good.
TEST(RunProcess, LargeStreamsInEveryDirectionAtOnce) {
    TempDir dir("kelpo-process");
    // The script writes 64 MiB to stderr before it reads stdin. Unless every stream is served at
    // once, the child blocks on full stderr while the caller blocks writing stdin.
    const std::string script = dir.executable("flood.sh",
                                              "#!/bin/sh\n"
                                              "head -c 67108864 /dev/zero >&2\n"    // before any stdout
                                              "cat\n"                               // 64 MiB stdin back to stdout
                                              "head -c 67108864 /dev/zero >&2\n");  // after stdout is complete
    const std::string input = pattern(k64MiB, 42);
    const ProcessResult r =
        runProcess(script, {}, {.input = input, .stdoutTo = Output::Capture, .stderrTo = Output::Drain});
    ASSERT_TRUE(r.ok()) << r.error.message;
    ASSERT_EQ(r.output.size(), input.size());
    EXPECT_TRUE(r.output == input);

    const ProcessResult both =
        runProcess(script, {}, {.input = input, .stdoutTo = Output::Capture, .stderrTo = Output::Capture});
    ASSERT_TRUE(both.ok()) << both.error.message;
    EXPECT_TRUE(both.output == input);
    // Both 64 MiB stderr floods are captured, 2 x 64 MiB in all.
    EXPECT_EQ(both.errorOutput.size(), 2 * k64MiB);
}

TEST(RunProcess, ChildThatStopsReadingInputDoesNotHurtTheCaller) {
    // SIGPIPE keeps its default action here, which would end this test program.
    struct sigaction old {};
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, &old);
    // head exits after 3 bytes of 8 MiB, so later writes to its stdin meet a closed pipe.
    const ProcessResult r = runProcess("head", {"-c", "3"}, {.input = pattern(8 << 20, 1)});
    sigset_t pending;
    ::sigpending(&pending);
    ::sigaction(SIGPIPE, &old, nullptr);
    ASSERT_TRUE(r.ok()) << r.error.message;
    EXPECT_EQ(r.output, pattern(8 << 20, 1).substr(0, 3));
    // The caller neither died from SIGPIPE nor was left with one pending.
    EXPECT_EQ(::sigismember(&pending, SIGPIPE), 0);
}

TEST(RunProcess, FailureDescriptions) {
    struct Case {
        std::string script;
        bool exited;
        int status;
        int signal;
        std::string error;
    };
    // A normal exit reports exited with its status and signal 0. A death by signal reports exited
    // false, status 0 and the signal's description.
    const Case cases[] = {
        {"exit 0", true, 0, 0, ""},
        {"echo partial; exit 1", true, 1, 0, "exit status 1"},
        {"exit 3", true, 3, 0, "exit status 3"},
        {"exit 255", true, 255, 0, "exit status 255"},
        {"kill -KILL $$", false, 0, SIGKILL, "signal: killed"},
        {"kill -TERM $$", false, 0, SIGTERM, "signal: terminated"},
        {"kill -HUP $$", false, 0, SIGHUP, "signal: hangup"},
        {"kill -INT $$", false, 0, SIGINT, "signal: interrupt"},
        {"kill -USR1 $$", false, 0, SIGUSR1, "signal: user defined signal 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        const ProcessResult r = runProcess("/bin/sh", {"-c", c.script});
        EXPECT_TRUE(r.started);
        EXPECT_EQ(r.exited, c.exited);
        EXPECT_EQ(r.exitStatus, c.status);
        EXPECT_EQ(r.signal, c.signal);
        EXPECT_EQ(r.error.message, c.error);
        EXPECT_EQ(r.ok(), c.error.empty());
    }
    // Output written before a failure is kept.
    EXPECT_EQ(runProcess("/bin/sh", {"-c", "echo partial; exit 1"}).output, "partial\n");
}

TEST(RunProcess, ProgramsThatCannotStart) {
    if (kelpo::test::underEmulation())
        GTEST_SKIP() << "not under emulation: qemu-user runs posix_spawn as a plain fork, so a program that cannot "
                        "start shows as exit status 127 instead of its start error";
    TempDir dir("kelpo-process");
    const std::string notExecutable = dir.write("plain.txt", "#!/bin/sh\necho no\n");
    struct Case {
        std::string program;
        std::string error;
        int code;  // the errno behind the failure, 0 when none
    };
    // A bare name missing from PATH gets an "exec:" message. A path gets "start <path>:" and the
    // strerror text. A directory or a non-executable file gives EACCES, and an empty name gives
    // "exec: no command" with code 0.
    const Case cases[] = {
        {"kelpo-no-such-tool", "exec: \"kelpo-no-such-tool\": executable file not found in $PATH", ENOENT},
        {"/nonexistent/kelpo-tool", "start /nonexistent/kelpo-tool: No such file or directory", ENOENT},
        {"./kelpo-no-such-tool", "start ./kelpo-no-such-tool: No such file or directory", ENOENT},
        {notExecutable, "start " + notExecutable + ": Permission denied", EACCES},
        {dir.path(), "start " + dir.path() + ": Permission denied", EACCES},
        {"", "exec: no command", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        const ProcessResult r = runProcess(c.program, {"x"});
        EXPECT_FALSE(r.started);
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.error.message, c.error);
        EXPECT_EQ(r.error.code, c.code);
        EXPECT_EQ(r.output, "");
    }
}

// A NUL byte would end the C string the kernel reads: the program would get a shortened
// argument, or another program would start. Nothing starts at all instead.
TEST(RunProcess, TextWithANulByteIsNeverPassedShortened) {
    TempDir dir("kelpo-process");
    // The script creates this marker file before printing, so its existence shows whether the
    // program ran at all.
    const std::string marker = (fs::path(dir.path()) / "ran").string();
    const std::string script = dir.executable("args.sh", "#!/bin/sh\ntouch '" + marker + "'\nprintf '%s\\0' \"$@\"\n");
    using namespace std::string_literals;
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string error;
    };
    // Arguments are numbered from 1, not counting the program name. A NUL byte in the program name
    // gets an "exec:" message instead.
    const Case cases[] = {
        {script,
         {"123\0"
          "456"s},
         "start " + script + ": argument 1 holds a NUL byte"},
        {script, {"\0"s}, "start " + script + ": argument 1 holds a NUL byte"},
        {script, {"ok", "", "tail\0"s}, "start " + script + ": argument 3 holds a NUL byte"},
        {script + "\0.bak"s, {"x"}, "exec: the program name holds a NUL byte"},
        {"sh\0 -c"s, {}, "exec: the program name holds a NUL byte"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        const ProcessResult r = runProcess(c.program, c.args);
        EXPECT_FALSE(r.started);
        EXPECT_EQ(r.error.message, c.error);
        EXPECT_EQ(r.output, "");
        EXPECT_FALSE(fs::exists(marker)) << "the program ran";
    }
    // The same arguments without the NUL byte do reach it.
    const ProcessResult whole = runProcess(script, {"123", "456"});
    ASSERT_TRUE(whole.ok()) << whole.error.message;
    EXPECT_EQ(splitNul(whole.output), (std::vector<std::string>{"123", "456"}));
    EXPECT_TRUE(fs::exists(marker));
}

TEST(RunProcess, BareNamesAreLookedUpInPathOthersUsedAsPaths) {
    TempDir dir("kelpo-process");
    // In PATH order, a/tool is a directory and b/tool is not executable, so the search goes on to
    // c/tool.
    fs::create_directories(fs::path(dir.path()) / "a" / "tool");  // a directory of that name is passed over
    fs::create_directories(fs::path(dir.path()) / "b");
    fs::create_directories(fs::path(dir.path()) / "c");
    fs::create_directories(fs::path(dir.path()) / "d");
    dir.write("b/tool", "#!/bin/sh\necho b\n");  // not executable: passed over
    dir.executable("c/tool", "#!/bin/sh\necho c\n");
    dir.executable("d/tool", "#!/bin/sh\necho d\n");
    dir.executable("tool", "#!/bin/sh\necho cwd\n");
    const std::string base = dir.path();
    ScopedCwd cwd(dir.path());

    struct Case {
        std::string path;
        std::string program;
        std::string output;  // empty: must not start
    };
    // An empty PATH entry, as in "::", stands for the working directory. A name containing a slash
    // is used as a path, relative to the working directory, without any PATH search.
    const Case cases[] = {
        {base + "/a:" + base + "/b:" + base + "/c:" + base + "/d", "tool", "c\n"},
        {base + "/d:" + base + "/c", "tool", "d\n"},
        {base + "/a", "tool", ""},
        {"/nonexistent", "tool", ""},                       // the working directory is not searched by itself
        {"/nonexistent::" + base + "/c", "tool", "cwd\n"},  // but an empty entry means it
        {"/nonexistent", "./tool", "cwd\n"},
        {"/nonexistent", "c/tool", "c\n"},
        {"/nonexistent", base + "/d/tool", "d\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("PATH=" + c.path + " program=" + c.program);
        ScopedEnv path("PATH", c.path);
        const ProcessResult r = runProcess(c.program, {});
        EXPECT_EQ(r.started, !c.output.empty()) << r.error.message;
        EXPECT_EQ(r.output, c.output);
    }
}

TEST(RunProcess, ChildInheritsEnvironmentAndWorkingDirectory) {
    TempDir dir("kelpo-process");
    ScopedEnv var("KELPO_PROCESS_TEST", "a value; $(id)");
    ScopedCwd cwd(dir.path());
    // The variable must come back literally, with "$(id)" not expanded. pwd -P is compared with
    // the canonical path, since the temp directory may be reached through a symlink.
    const ProcessResult r = runProcess("sh", {"-c", "printf '%s\\0%s\\0' \"$KELPO_PROCESS_TEST\" \"$(pwd -P)\""});
    ASSERT_TRUE(r.ok()) << r.error.message;
    EXPECT_EQ(splitNul(r.output), (std::vector<std::string>{"a value; $(id)", fs::canonical(dir.path()).string()}));
}

TEST(RunProcess, ChildSeesNoDescriptorAboveTwo) {
    // Opened without close-on-exec, so only the explicit close in the child keeps it out.
    UniqueFd leaky(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(leaky.valid());
    // F_DUPFD moves the descriptor to 60 or above, well clear of the child's own low descriptors.
    UniqueFd high(::fcntl(leaky.get(), F_DUPFD, 60));
    ASSERT_GE(high.get(), 60);
    ASSERT_EQ(::fcntl(high.get(), F_GETFD) & FD_CLOEXEC, 0);

    // ls itself holds the directory open as the lowest free descriptor, 3.
    const ProcessResult r = runProcess("/bin/ls", {"/proc/self/fd"}, {.input = std::string("in")});
    ASSERT_TRUE(r.ok()) << r.error.message;
    std::set<std::string> fds;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) fds.insert(line);
    // Only 0 to 2 and ls's own handle on /proc/self/fd, 3, may be listed. Descriptor 60 must not
    // be there.
    EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "3"})) << r.output;
}

// The parent ignores SIGPIPE and blocks SIGUSR2 around the call and restores both afterwards. The
// child's /proc/self/status must show an empty SigBlk and no ignored standard signal.
TEST(RunProcess, ChildStartsWithDefaultSignalsAndEmptyMask) {
    struct sigaction old {};
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ign, &old);
    sigset_t block;
    sigset_t oldMask;
    ::sigemptyset(&block);
    ::sigaddset(&block, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &block, &oldMask);

    const ProcessResult r = runProcess("grep", {"-E", "^Sig(Ign|Blk)", "/proc/self/status"});

    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ::sigaction(SIGPIPE, &old, nullptr);
    ASSERT_TRUE(r.ok()) << r.error.message;
    unsigned long long blocked = ~0ull;
    unsigned long long ignored = ~0ull;
    // On Linux, SigBlk comes before SigIgn in /proc/self/status, and scanf's spaces skip the line
    // ends and other whitespace between them.
    ASSERT_EQ(std::sscanf(r.output.c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored), 2) << r.output;
    EXPECT_EQ(blocked, 0u);
    // Bit n-1 stands for signal n. The C library keeps its own reserved real-time signals
    // ignored in the child; every standard signal must be back at its default.
    EXPECT_EQ(ignored & 0x7fffffffull, 0u) << r.output;
}

}  // namespace
}  // namespace kelpo::sys
