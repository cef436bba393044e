#include "platform/sys/log.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sys/error.hpp"
#include "fakes/stderr_capture.hpp"

namespace kelpo::sys {
namespace {

using fakes::captureStderr;

TEST(Log, PrefixesLocalTimeAndAddsOneLineEnd) {
    const std::string out = captureStderr([] {
        log("Closing Hci");
        log("going to run command: x\n");
        logf("failed closing hci due to %s", "exit status 1");
    });
    const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(out.substr(start, nl - start));
    }
    ASSERT_EQ(lines.size(), 3u) << out;
    EXPECT_EQ(start, out.size());
    const char* texts[] = {"Closing Hci", "going to run command: x", "failed closing hci due to exit status 1"};
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_GE(lines[i].size(), 20u);
        EXPECT_TRUE(std::regex_match(lines[i].substr(0, 20), line)) << lines[i];
        EXPECT_EQ(lines[i].substr(20), texts[i]);
    }
}

TEST(Log, ConcurrentLinesAreWrittenWhole) {
    const std::string big(3000, 'x');
    const std::string out = captureStderr([&] {
        std::vector<std::thread> ts;
        for (int t = 0; t < 8; ++t) ts.emplace_back([&] { for (int i = 0; i < 50; ++i) log(big); });
        for (auto& t : ts) t.join();
    });
    std::size_t start = 0, count = 0;
    for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1, ++count) {
        EXPECT_EQ(out.substr(start + 20, nl - start - 20), big);
    }
    EXPECT_EQ(count, 400u);
}

TEST(Error, NamesOperationAndObject) {
    EXPECT_EQ(errnoError("open", "/dev/i2c-2", ENOENT).message, "open /dev/i2c-2: No such file or directory");
    EXPECT_EQ(errnoError("socket", "", EAFNOSUPPORT).message, "socket: Address family not supported by protocol");
}

}  // namespace
}  // namespace kelpo::sys
