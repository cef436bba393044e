/*
 * Tests the logging and output helpers. log and logf write to standard error with a 20-character
 * "YYYY/MM/DD HH:MM:SS " prefix and exactly one line end. writeOut sends lines to standard output
 * whole and in each thread's order, does not make callers wait on a stalled reader, and bounds
 * what it holds. flushOut waits until queued bytes are written. Output is captured through pipes;
 * SlowReader leaves its pipe unread until told, to model a reader that falls behind.
 * numbersPerThread checks that captured lines are whole and recovers each thread's sequence of
 * line numbers.
 */
#include "platform/sys/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/stderr_capture.hpp"
#include "platform/sys/error.hpp"

namespace kelpo::sys {
namespace {

using fakes::captureStderr;

TEST(Log, PrefixesLocalTimeAndAddsOneLineEnd) {
    const std::string out = captureStderr([] {
        log("Closing Hci");
        // A text that already ends in a line end gets no second one.
        log("going to run command: x\n");
        logf("failed closing hci due to %s", "exit status 1");
    });
    // Ten date characters, a space, eight time characters and a space make the 20-character prefix
    // cut off below.
    const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(out.substr(start, nl - start));
    }
    ASSERT_EQ(lines.size(), 3u) << out;
    // start equal to the size means the output ended on a line end, with no cut tail.
    EXPECT_EQ(start, out.size());
    const char* texts[] = {"Closing Hci", "going to run command: x", "failed closing hci due to exit status 1"};
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_GE(lines[i].size(), 20u);
        EXPECT_TRUE(std::regex_match(lines[i].substr(0, 20), line)) << lines[i];
        EXPECT_EQ(lines[i].substr(20), texts[i]);
    }
}

// Eight threads each write 50 lines of 3000 bytes, giving 400 lines. Any interleaving would leave
// some line's text after its prefix different from big.
TEST(Log, ConcurrentLinesAreWrittenWhole) {
    const std::string big(3000, 'x');
    const std::string out = captureStderr([&] {
        std::vector<std::thread> ts;
        for (int t = 0; t < 8; ++t)
            ts.emplace_back([&] {
                for (int i = 0; i < 50; ++i) log(big);
            });
        for (auto& t : ts) t.join();
    });
    std::size_t start = 0, count = 0;
    for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1, ++count) {
        EXPECT_EQ(out.substr(start + 20, nl - start - 20), big);
    }
    EXPECT_EQ(count, 400u);
}

// Standard output redirected to a pipe that is read only when told: a reader that falls
// behind. Nothing may be asserted while it is in place (gtest reports on standard output).
class SlowReader : public fakes::StreamCapture {
public:
    // Nothing drains the pipe until startReading, so a writer fills it and then blocks.
    SlowReader() : StreamCapture(STDOUT_FILENO, false) {}
};

// Splits into lines of "<thread> <number>[ xxx...]", checking each is whole; per thread,
// the numbers. (Parsed by hand: std::regex recurses per character of a long line.)
std::vector<std::vector<int>> numbersPerThread(const std::string& out, int threads) {
    std::vector<std::vector<int>> seen(static_cast<std::size_t>(threads));
    std::size_t start = 0;
    for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
        const std::string_view text(out.data() + start, nl - start);
        const std::size_t a = text.find(' ');
        // b stays npos when there is no first space, so no second search starts past the end.
        const std::size_t b = a == std::string_view::npos ? a : text.find(' ', a + 1);
        const std::string_view thread = text.substr(0, a);
        // When b is npos, b - a - 1 is huge and substr takes the rest of the line. "3 17 xxx"
        // gives thread "3", number "17" and rest "xxx"; "3 17" gives an empty rest.
        const std::string_view number = a == std::string_view::npos ? "" : text.substr(a + 1, b - a - 1);
        const std::string_view rest = b == std::string_view::npos ? "" : text.substr(b + 1);
        const auto digits = [](std::string_view d) {
            return !d.empty() && d.find_first_not_of("0123456789") == std::string_view::npos;
        };
        // A thread index that is out of range is reported here rather than used to index seen.
        if (!digits(thread) || !digits(number) || rest.find_first_not_of('x') != std::string_view::npos ||
            std::stoul(std::string(thread)) >= static_cast<std::size_t>(threads)) {
            ADD_FAILURE() << "mixed or cut line: " << text.substr(0, 80);
            continue;
        }
        seen[std::stoul(std::string(thread))].push_back(std::stoi(std::string(number)));
    }
    // Text after the last line end is a line that was cut.
    EXPECT_EQ(start, out.size()) << "a cut last line";
    return seen;
}

// Sixteen threads write 500 numbered lines each. Every thread's list must come back as exactly 0
// to 499, which proves each line arrived whole, once and in order.
TEST(WriteOut, LinesFromManyThreadsArriveWholeOnceAndInEachThreadsOrder) {
    constexpr int kThreads = 16;
    constexpr int kLines = 500;
    const std::string out = fakes::captureOutput(STDOUT_FILENO, [] {
        std::vector<std::thread> ts;
        for (int t = 0; t < kThreads; ++t) {
            ts.emplace_back([t] {
                for (int i = 0; i < kLines; ++i) {
                    // Lengths vary so that batches end at every kind of place.
                    writeOut(std::to_string(t) + " " + std::to_string(i) + " " +
                             std::string(static_cast<std::size_t>((i * 37) % 300), 'x') + "\n");
                }
            });
        }
        for (auto& t : ts) t.join();
    });
    const auto seen = numbersPerThread(out, kThreads);
    std::vector<int> expected(kLines);
    for (int i = 0; i < kLines; ++i) expected[static_cast<std::size_t>(i)] = i;
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[static_cast<std::size_t>(t)], expected) << "thread " << t;
}

// Four threads each write 4000 lines of about 610 bytes, roughly 2.4 MB. That is more than 64 KiB
// + 2 MiB, so no thread can finish while the pipe is unread, unless writeOut lets its queue grow
// without limit.
TEST(WriteOut, BehindAStalledReaderWritersWaitAndNothingIsLost) {
    constexpr int kThreads = 4;
    // Each thread alone writes more than the pipe, the queue and a batch in the writer's hands
    // can hold together (64 KiB + 2 x 1 MiB), so none can be done before reading starts.
    constexpr int kLines = 4000;  // x ~610 bytes
    SlowReader reader;
    ASSERT_TRUE(reader.ready());
    std::atomic<int> finished{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
        ts.emplace_back([t, &finished] {
            for (int i = 0; i < kLines; ++i) {
                writeOut(std::to_string(t) + " " + std::to_string(i) + " " + std::string(600, 'x') + "\n");
            }
            ++finished;
        });
    }
    // The writers get 300 ms against the stalled pipe before the count of finished threads is
    // taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int finishedWhileStalled = finished.load();
    reader.startReading();
    for (auto& t : ts) t.join();
    const std::string& out = reader.finish();

    EXPECT_EQ(finishedWhileStalled, 0) << "writers ran ahead of a stalled reader: the queue grew without bound";
    const auto seen = numbersPerThread(out, kThreads);
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[static_cast<std::size_t>(t)].size(), static_cast<std::size_t>(kLines)) << "thread " << t;
        EXPECT_EQ(seen[static_cast<std::size_t>(t)].back(), kLines - 1);
    }
}

// The first line, 200 KiB, overfills the pipe, yet writeOut must return within 10 s, and so must a
// second call behind it. flushOut must still be waiting after 200 ms and may return only once
// reading starts.
TEST(WriteOut, CallersDoNotWaitOnAStalledReaderButFlushDoes) {
    SlowReader reader;
    ASSERT_TRUE(reader.ready());
    // More than the pipe holds: the writer blocks in write(2) on the full pipe.
    auto first = std::async(std::launch::async, [] { writeOut("0 0 " + std::string(200 * 1024, 'x') + "\n"); });
    const bool firstReturned = first.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    auto second = std::async(std::launch::async, [] { writeOut("1 0\n"); });
    const bool secondReturned = second.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    auto flushed = std::async(std::launch::async, [] { flushOut(); });
    const bool flushedWhileStalled = flushed.wait_for(std::chrono::milliseconds(200)) == std::future_status::ready;
    reader.startReading();
    flushed.wait();
    const std::string& out = reader.finish();

    EXPECT_TRUE(firstReturned) << "a caller waited on the stalled pipe";
    EXPECT_TRUE(secondReturned) << "a caller waited on the stalled pipe";
    EXPECT_FALSE(flushedWhileStalled) << "flushOut returned before the bytes were written";
    // The short line ends the output, so it came after the long one.
    EXPECT_EQ(out.substr(out.size() - 4), "1 0\n");
    const auto seen = numbersPerThread(out, 2);
    EXPECT_EQ(seen[0], std::vector<int>{0});
    EXPECT_EQ(seen[1], std::vector<int>{0});
}

// With an empty object, its part and the space before it are left out of the message.
TEST(Error, NamesOperationAndObject) {
    EXPECT_EQ(errnoError("open", "/dev/i2c-2", ENOENT).message, "open /dev/i2c-2: No such file or directory");
    EXPECT_EQ(errnoError("socket", "", EAFNOSUPPORT).message, "socket: Address family not supported by protocol");
}

}  // namespace
}  // namespace kelpo::sys
