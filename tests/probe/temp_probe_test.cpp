// Runs the real temp-probe binary as a child process against the sensor library stand-in and
// checks its output, exit status and the exact calls the library received.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/command_words.hpp"
#include "support/temp_dir.hpp"

namespace kelpo::probe {
namespace {

namespace fs = std::filesystem;

fs::path buildDir() {
    const char* dir = std::getenv("KELPO_BUILD_DIR");
    return dir != nullptr ? fs::path(dir) : fs::current_path();
}

std::string envOr(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && v[0] != '\0' ? std::string(v) : fallback;
}

// The program and stand-in under test: those of this build, or those named by
// KELPO_PROBE_BINARY and KELPO_PROBE_STANDIN_DIR (a build for another machine).
fs::path probeBinary() { return envOr("KELPO_PROBE_BINARY", (buildDir() / "temp-probe").string()); }
fs::path standinDir() { return envOr("KELPO_PROBE_STANDIN_DIR", (buildDir() / "standin").string()); }

// KELPO_PROBE_WRAPPER (e.g. "qemu-arm") runs the program through an emulator.
std::vector<std::string> probeWrapper() { return test::commandWords("KELPO_PROBE_WRAPPER"); }

struct RunResult {
    int status = -1;  // exit status, or -1 when the child did not exit normally
    std::string out;
    std::string err;
};

// Spawns argv with exactly env as its environment and collects both output streams. The
// child is killed (by its PID) if it outlives the deadline.
RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    RunResult result;
    int outPipe[2];
    int errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2 failed";
        return result;
    }
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        ADD_FAILURE() << "pipe2 failed";
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (rc != 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        ADD_FAILURE() << "posix_spawn " << argv[0] << ": " << std::strerror(rc);
        return result;
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int openCount = 2;
    bool killed = false;
    while (openCount > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --openCount;
            }
        }
    }
    for (auto& f : fds) {
        if (f.fd >= 0) ::close(f.fd);
    }
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {}
    EXPECT_FALSE(killed) << argv[0] << " did not finish in time";
    if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
    return result;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A fresh, empty directory per test for the stand-in's call log.
class ProbeTest : public ::testing::Test {
protected:
    // Runs temp-probe with the stand-in playing the given situation; nothing else is in the
    // environment, so the program sees only what the test chose.
    RunResult probe(const std::optional<std::string>& adc, const std::optional<std::string>& i2c,
                    const std::vector<std::string>& extraArgs = {}) {
        std::vector<std::string> argv = probeWrapper();
        argv.push_back(probeBinary().string());
        argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
        std::vector<std::string> env{"LD_LIBRARY_PATH=" + standinDir().string(),
                                     "PEXO_STANDIN_LOG=" + logPath().string()};
        if (adc) env.push_back("PEXO_STANDIN_ADC=" + *adc);
        if (i2c) env.push_back("PEXO_STANDIN_I2C=" + *i2c);
        return run(argv, env);
    }

    fs::path logPath() const { return dir_ / "calls.log"; }
    std::string calls() const { return readFile(logPath()); }

    test::TempDir tmp_{"kelpo-probe"};
    fs::path dir_{tmp_.path()};
};

struct Situation {
    const char* name;
    std::optional<std::string> adc;
    std::optional<std::string> i2c;
    std::vector<std::string> args;
    const char* out;
    int status;
    const char* calls;
};

TEST_F(ProbeTest, PlaysEveryBoardSituation) {
    const Situation situations[] = {
        {"adc reads 23.5; a working i2c sensor is not touched",
         "23.5",
         "40",
         {},
         "23.500000 [C]\n",
         0,
         "adc_temp_sensor_new(0) = adc#1\n"
         "adc_temp_sensor_read_celsius(adc#1, ptr) = 1\n"
         "adc_temp_sensor_free(adc#1)\n"},
        {"adc read fails; no second attempt on i2c",
         "fail",
         "40",
         {},
         "",
         1,
         "adc_temp_sensor_new(0) = adc#1\n"
         "adc_temp_sensor_read_celsius(adc#1, ptr) = 0\n"
         "adc_temp_sensor_free(adc#1)\n"},
        {"no adc, i2c reads -5.25",
         "absent",
         "-5.25",
         {},
         "-5.250000 [C]\n",
         0,
         "adc_temp_sensor_new(0) = NULL\n"
         "i2c_temp_sensor_new(2, 72) = i2c#1\n"
         "i2c_temp_sensor_read_celsius(i2c#1, ptr) = 1\n"
         "i2c_temp_sensor_free(i2c#1)\n"},
        {"neither sensor opens; nothing is released",
         std::nullopt,
         std::nullopt,
         {},
         "",
         1,
         "adc_temp_sensor_new(0) = NULL\n"
         "i2c_temp_sensor_new(2, 72) = NULL\n"},
        {"no adc, i2c read fails",
         "absent",
         "fail",
         {},
         "",
         1,
         "adc_temp_sensor_new(0) = NULL\n"
         "i2c_temp_sensor_new(2, 72) = i2c#1\n"
         "i2c_temp_sensor_read_celsius(i2c#1, ptr) = 0\n"
         "i2c_temp_sensor_free(i2c#1)\n"},
        {"adc reads 0",
         "0",
         std::nullopt,
         {},
         "0.000000 [C]\n",
         0,
         "adc_temp_sensor_new(0) = adc#1\n"
         "adc_temp_sensor_read_celsius(adc#1, ptr) = 1\n"
         "adc_temp_sensor_free(adc#1)\n"},
        {"no adc, i2c reads 0",
         std::nullopt,
         "0",
         {},
         "0.000000 [C]\n",
         0,
         "adc_temp_sensor_new(0) = NULL\n"
         "i2c_temp_sensor_new(2, 72) = i2c#1\n"
         "i2c_temp_sensor_read_celsius(i2c#1, ptr) = 1\n"
         "i2c_temp_sensor_free(i2c#1)\n"},
        {"arguments are ignored",
         "125.0625",
         "fail",
         {"--help", "-v", "i2c"},
         "125.062500 [C]\n",
         0,
         "adc_temp_sensor_new(0) = adc#1\n"
         "adc_temp_sensor_read_celsius(adc#1, ptr) = 1\n"
         "adc_temp_sensor_free(adc#1)\n"},
    };
    for (const auto& s : situations) {
        SCOPED_TRACE(s.name);
        std::error_code ec;
        fs::remove(logPath(), ec);
        const RunResult r = probe(s.adc, s.i2c, s.args);
        EXPECT_EQ(r.status, s.status);
        EXPECT_EQ(r.out, s.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(calls(), s.calls);
    }
}

// Collects the values of one dynamic-section tag ("NEEDED", "SONAME", ...) from readelf.
std::vector<std::string> dynamicEntries(const fs::path& elf, const std::string& tag, std::string* all) {
    const RunResult r =
        run({"/usr/bin/env", "readelf", "-d", "-W", elf.string()}, {"PATH=/usr/local/bin:/usr/bin:/bin", "LC_ALL=C"});
    EXPECT_EQ(r.status, 0) << "readelf -d " << elf << ": " << r.err;
    *all = r.out;
    std::vector<std::string> values;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("(" + tag + ")") == std::string::npos) continue;
        const auto first = line.find('[');
        const auto last = line.rfind(']');
        if (first != std::string::npos && last != std::string::npos && last > first) {
            values.push_back(line.substr(first + 1, last - first - 1));
        }
    }
    return values;
}

// The board has the sensor library and the C library and nothing else of ours, so the program
// must need exactly those two, and must not carry a search path into the build tree. On 32-bit
// ARM the stack protector's guard lives in the C library's loader, which is then named too.
TEST(ProbeBinary, NeedsOnlyTheSensorLibraryAndLibc) {
    std::string dump;
    auto needed = dynamicEntries(probeBinary(), "NEEDED", &dump);
    std::erase_if(needed, [](const std::string& n) { return n.rfind("ld-linux-armhf.so.", 0) == 0; });
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer build (the whole tree, this test included) adds its run-time libraries.
    std::erase_if(needed, [](const std::string& n) {
        return n.rfind("libasan.", 0) == 0 || n.rfind("libubsan.", 0) == 0 || n.rfind("libtsan.", 0) == 0;
    });
#endif
    ASSERT_EQ(needed.size(), 2u) << dump;
    EXPECT_EQ(needed[0], "libpexo_sensors.so") << dump;
    EXPECT_EQ(needed[1].rfind("libc.so.", 0), 0u) << dump;
    EXPECT_EQ(dump.find("(RPATH)"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("(RUNPATH)"), std::string::npos) << dump;
}

// The stand-in only stands in if the loader would take it for the board library.
TEST(ProbeBinary, StandinCarriesTheBoardLibrarySoname) {
    std::string dump;
    const auto soname = dynamicEntries(standinDir() / "libpexo_sensors.so", "SONAME", &dump);
    ASSERT_EQ(soname.size(), 1u) << dump;
    EXPECT_EQ(soname[0], "libpexo_sensors.so");
}

}  // namespace
}  // namespace kelpo::probe
