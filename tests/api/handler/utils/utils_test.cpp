/*
 * Tests parseResult, which picks a pattern by the exact label it is given and returns the captured
 * text. Also tests runScript, which logs the command, runs it and returns its standard output. An
 * unknown label gives empty text, while a known label whose pattern finds nothing gives the
 * kNoMatch text. The runScript tests capture the process log and check the exact log lines as well
 * as the returned output, for tools that fail, are missing, are killed or run concurrently.
 */
#include "api/handler/utils.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>
#include "emulation.hpp"
#include "fakes/stderr_capture.hpp"
#include "support/temp_dir.hpp"

namespace kelpo::handler {
namespace {

namespace fs = std::filesystem;

const std::string kGetSN(kScriptGetSN);
const std::string kSetSN(kScriptSetSN);
const std::string kFW(kScriptFW);
const std::string kWifi(kScriptWifi);
// kFail is what a known label answers when its pattern finds nothing.
const std::string kFail(kNoMatch);

struct ParseCase {
    std::string label;
    std::string raw;
    std::string want;
};

void expectParses(const std::vector<ParseCase>& cases) {
    for (const ParseCase& c : cases) {
        EXPECT_EQ(parseResult(c.raw, c.label), c.want) << "label \"" << c.label << "\" output \"" << c.raw << "\"";
    }
}

// Identity label: the ASCII digits right after the first '-', empty when no digit follows, and
// kFail only when the output holds no '-' at all. Matching works byte by byte, so invalid UTF-8
// and NUL bytes around the match do no harm. Neither a Unicode hyphen nor a non-ASCII digit
// counts.
TEST(ParseResult, SerialNumberRead) {
    expectParses({
        {kGetSN, "KTV6-100116001", "100116001"},
        {kGetSN, "KTV6-100116001\n", "100116001"},
        {kGetSN, "x-y-12", ""},
        {kGetSN, "-", ""},
        {kGetSN, "no dash here 12345", kFail},
        {kGetSN, "", kFail},
        {kGetSN, "A-12-34", "12"},
        {kGetSN, "serial: -007abc", "007"},
        {kGetSN, "\xff\xfe-42\x80", "42"},        // not UTF-8 around the match
        {kGetSN, std::string("\0-9\0", 4), "9"},  // NUL bytes are just bytes
        {kGetSN,
         "KTV6\xe2\x80\x91"
         "123",
         kFail},                    // a Unicode hyphen is not "-"
        {kGetSN, "-\xd9\xa3", ""},  // nor is an Arabic-Indic digit a digit
    });
}

// Programming label: the digits at the very start of the output. Any other start, a space
// included, gives empty text, never kFail.
TEST(ParseResult, SerialNumberProgramming) {
    expectParses({
        {kSetSN, "100116001 programmed", "100116001"},
        {kSetSN, "100116001", "100116001"},
        {kSetSN, "KTV6-100116001", ""},
        {kSetSN, " 100116001", ""},
        {kSetSN, "", ""},
        {kSetSN,
         "\xff"
         "12",
         ""},
        {kSetSN,
         "12\xff"
         "34",
         "12"},
    });
}

// Firmware label: the digits, dots and commas after the first exact "version: ", so "version:
// 1,2.3-rc1" gives "1,2.3". A later occurrence is never tried, the space is required and case
// matters.
TEST(ParseResult, FirmwareVersion) {
    expectParses({
        {kFW, "pexo-node version: 00.10.00.0897", "00.10.00.0897"},
        {kFW, "pexo-node version: 00.10.00.0897\nbuild: 3\n", "00.10.00.0897"},
        {kFW, "version: 1,2.3-rc1", "1,2.3"},
        {kFW, "version: v1.2", ""},
        {kFW, "version: x\nversion: 1.2", ""},  // only the first occurrence counts
        {kFW, "version:1.2", kFail},
        {kFW, "Version: 1.2", kFail},
        {kFW, "", kFail},
    });
}

// Wi-Fi label: the first "signal: -" plus the digits after it. A positive "signal: 0" is skipped,
// and "-x" gives just "-".
TEST(ParseResult, WifiSignal) {
    expectParses({
        {kWifi, "Connected to 00:11:22:33:44:55 (on wlan0)\n\tsignal: -45 dBm\n", "-45"},
        {kWifi, "signal: 0\nsignal: -61 dBm\n", "-61"},
        {kWifi, "signal: -x dBm", "-"},
        {kWifi, "signal: -", "-"},
        {kWifi, "signal: 45 dBm", kFail},
        {kWifi, "signal:-45", kFail},
        {kWifi, "Not connected.", kFail},
        {kWifi, "Not connected.\n", kFail},
        {kWifi, "", kFail},
    });
}

TEST(ParseResult, UnknownLabelsYieldEmptyText) {
    const std::string raw = "KTV6-100116001 version: 1.2 signal: -45";
    // Labels are compared whole. None of these, nor the one with an embedded NUL below, selects a
    // pattern, although raw would match each of the three patterns.
    for (const std::string label :
         {"", "/usr/bin/PEXO_ID", "/usr/bin/pexo_id ", " /usr/bin/pexo_id", "fw", "FW ", "Fw", "./kelpo_sn_prog.sh",
          "./kelpo_sn_prog.sh [node sn]", "./kelpo_sn_prog.sh [node SN] ", "iw wlan0 link", "SUDO IW WLAN0 LINK",
          "sudo iw wlan0 link ", "/usr/bin/pexo_id\n"}) {
        EXPECT_EQ(parseResult(raw, label), "") << "label \"" << label << "\"";
    }
    EXPECT_EQ(parseResult(raw, std::string_view("FW\0", 3)), "");
}

TEST(ParseResult, HugeOutputs) {
    const std::size_t size = std::size_t{64} << 20;
    // Random bytes, most of them invalid UTF-8, without any character a pattern starts with.
    std::string big(size, '\0');
    // Room for the tails, so appending and then resizing back to size never reallocates the
    // buffer.
    big.reserve(size + 32);
    unsigned x = 5;
    for (char& c : big) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
        if (c == '-' || c == 's' || c == 'v' || (c >= '0' && c <= '9')) c = '\x80';
    }
    const auto withTail = [&](const char* tail, std::string_view label) {
        big.append(tail);
        std::string got = parseResult(big, label);
        // Cuts the tail off again so each call starts from the same random body.
        big.resize(size);
        return got;
    };
    EXPECT_EQ(withTail("signal: -45", kWifi), "-45");
    EXPECT_EQ(withTail("version: 1.2", kFW), "1.2");
    EXPECT_EQ(withTail("-7", kGetSN), "7");
    // With no tail, the Wi-Fi pattern finds nothing, and the programming pattern, which never
    // answers kFail, gives empty text.
    EXPECT_EQ(parseResult(big, kWifi), kFail);
    EXPECT_EQ(parseResult(big, kSetSN), "");

    // A capture as long as the output.
    big.assign(size, '7');
    // A capture the length of the whole output: all 64 MiB of '7' come back.
    EXPECT_TRUE(parseResult(big, kSetSN) == big);
    big[0] = '-';
    // A leading '-' turns the rest into one serial number of size - 1 digits.
    EXPECT_EQ(parseResult(big, kGetSN).size(), size - 1);

    // Near misses all the way.
    big.clear();
    while (big.size() < size) big += "signal: 0 ";
    big += "signal: -70";
    EXPECT_EQ(parseResult(big, kWifi), "-70");
}

// Runs fn with the process log (standard error) redirected into a pipe; returns the log lines
// without their time prefix.
template <class Fn>
std::vector<std::string> captureLog(Fn fn) {
    const std::string out = fakes::captureStderr(fn);

    // The prefix "YYYY/MM/DD HH:MM:SS " is 20 characters. A shorter line is kept whole so the
    // failure shows it.
    const std::regex prefix(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
        const std::string line = out.substr(start, nl - start);
        EXPECT_TRUE(line.size() >= 20 && std::regex_match(line.substr(0, 20), prefix)) << line;
        lines.push_back(line.size() >= 20 ? line.substr(20) : line);
    }
    // start reaches the end only if the last line ended in a newline.
    EXPECT_EQ(start, out.size()) << "unterminated log line";
    return lines;
}

TEST(RunScript, FailingToolIsLoggedAndItsOutputStillParsed) {
    test::TempDir dir("kelpo-utils");
    const std::string tool =
        dir.executable("pexo_id", "#!/bin/sh\necho chatter >&2\nprintf 'KTV6-100116001'\nexit 1\n");
    std::string out;
    const auto lines = captureLog([&] { out = runScript(tool); });
    EXPECT_EQ(lines,
              (std::vector<std::string>{"going to run command: " + tool, "err while running commannd exit status 1"}));
    EXPECT_EQ(out, "KTV6-100116001");
    EXPECT_EQ(parseResult(out, kGetSN), "100116001");
}

TEST(RunScript, SuccessLogsOnlyTheCommandAndPassesArguments) {
    test::TempDir dir("kelpo-utils");
    const std::string tool =
        dir.executable("kelpo_sn_prog.sh", "#!/bin/sh\nprintf '%s programmed' \"$1\"\necho \"$#\" >&2\n");
    std::string out;
    // The semicolon stays inside one argument. The script's standard error (the argument count)
    // reaches neither the log nor the output.
    const auto lines = captureLog([&] { out = runScript(tool, {"100116001; reboot"}); });
    EXPECT_EQ(lines, (std::vector<std::string>{"going to run command: " + tool}));
    EXPECT_EQ(out, "100116001; reboot programmed");  // standard error is never returned
    EXPECT_EQ(parseResult(out, kSetSN), "100116001");
}

TEST(RunScript, StandardInputIsTheNullDevice) {
    std::string out;
    // readlink reports what descriptor 0 of the child points to.
    captureLog([&] { out = runScript("readlink", {"/proc/self/fd/0"}); });
    EXPECT_EQ(out, "/dev/null\n");
}

TEST(RunScript, MissingCommandGivesEmptyOutputAndTwoLogLines) {
    if (kelpo::test::underEmulation())
        GTEST_SKIP() << "not under emulation: qemu-user runs posix_spawn as a plain fork, so a program that cannot "
                        "start shows as exit status 127 instead of its start error";
    struct Case {
        std::string command;
        std::string failure;
    };
    // A bare name fails the PATH search with an exec message, and a path fails at start with the
    // system error text. out starts as "unset" to show that runScript overwrites it with empty
    // text.
    const Case cases[] = {
        {"kelpo-no-such-tool", "exec: \"kelpo-no-such-tool\": executable file not found in $PATH"},
        {"/nonexistent/pexo_id", "start /nonexistent/pexo_id: No such file or directory"},
    };
    for (const Case& c : cases) {
        std::string out = "unset";
        const auto lines = captureLog([&] { out = runScript(c.command); });
        EXPECT_EQ(out, "");
        EXPECT_EQ(lines, (std::vector<std::string>{"going to run command: " + c.command,
                                                   "err while running commannd " + c.failure}));
        EXPECT_EQ(parseResult(out, kGetSN), kFail);
        EXPECT_EQ(parseResult(out, kSetSN), "");
    }
}

TEST(RunScript, KilledToolIsLoggedWithItsSignal) {
    std::string out;
    // The shell prints a reading and then kills itself. The log names the signal, and the output
    // printed before the kill is still parsed.
    const auto lines = captureLog([&] { out = runScript("sh", {"-c", "echo signal: -50; kill -KILL $$"}); });
    EXPECT_EQ(lines,
              (std::vector<std::string>{"going to run command: sh", "err while running commannd signal: killed"}));
    EXPECT_EQ(parseResult(out, kWifi), "-50");
}

TEST(RunScript, ConcurrentCallsKeepTheirOwnOutput) {
    constexpr int kThreads = 8;
    constexpr int kRuns = 20;
    std::vector<std::vector<std::string>> got(kThreads);
    const auto lines = captureLog([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kRuns; ++i)
                    got[static_cast<std::size_t>(t)].push_back(
                        runScript("echo", {"T" + std::to_string(t) + "-" + std::to_string(i)}));
            });
        }
        for (auto& th : threads) th.join();
    });
    // 8 threads times 20 runs give 160 calls, each logging exactly one "going to run command" line
    // and no error line.
    EXPECT_EQ(lines.size(), std::size_t{kThreads * kRuns});
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kRuns; ++i) {
            // Each thread gets its own results back in order, each with echo's newline.
            EXPECT_EQ(got[static_cast<std::size_t>(t)][static_cast<std::size_t>(i)],
                      "T" + std::to_string(t) + "-" + std::to_string(i) + "\n");
        }
    }
}

}  // namespace
}  // namespace kelpo::handler
