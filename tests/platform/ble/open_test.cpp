/*
 * Drives openAdapter against a FakeHciKernel to check each step of opening a Bluetooth HCI
 * adapter: creating the socket with retries, listing adapters, checking for LE, bringing the
 * adapter up and down, and binding the user channel with a fallback to the raw channel. A table of
 * cases sets up the fake, and one parameterised test compares the stderr log, the recorded waits
 * and the result for each case. Further tests check the exact kernel calls, the raw-channel
 * filter, how errors are passed on and what the options do. The open helper replaces real sleeping
 * with a recorder and captures stderr, so no case has to wait. A last test uses the real kernel
 * socket and skips itself on machines where that socket opens or is busy.
 */
#include "platform/ble/open.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fakes/fake_hci_kernel.hpp"
#include "fakes/stderr_capture.hpp"

namespace kelpo::ble {
namespace {

using fakes::FakeHciKernel;

// The log lines without their time prefix.
std::vector<std::string> logLines(const std::string& text) {
    // Splits the text at each newline and drops the first 20 characters of each line as the time
    // prefix. A line shorter than 20 characters is kept whole. Text after the last newline is
    // dropped, since only lines that end in a newline are collected.
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        const std::string line = text.substr(start, nl - start);
        lines.push_back(line.size() >= 20 ? line.substr(20) : line);
    }
    return lines;
}

// Builds a fake adapter with only its name set; every other field keeps the fake's default, which
// the first case shows opening on the user channel, and cases override fields such as le or
// userChannel.
FakeHciKernel::Adapter adapter(std::string name) {
    FakeHciKernel::Adapter a;
    a.name = std::move(name);
    return a;
}

// Holds everything one call to openAdapter leaves behind: its result, the stderr lines it wrote
// with their time prefixes removed, and each wait it asked for.
struct Opening {
    sys::Result<OpenedAdapter> result;
    std::vector<std::string> log;
    std::vector<std::chrono::milliseconds> sleeps;
};

// Runs openAdapter with a sleep function that only records each requested duration, so retry loops
// finish at once and their waits can be counted. Stderr is captured only while the call runs, and
// finish() gives the text that logLines splits.
Opening open(FakeHciKernel& kernel, const Options& options = defaultClientOptions()) {
    std::vector<std::chrono::milliseconds> sleeps;
    fakes::StderrCapture capture;
    auto result = openAdapter(options, kernel, [&](std::chrono::milliseconds d) { sleeps.push_back(d); });
    return Opening{std::move(result), logLines(capture.finish()), std::move(sleeps)};
}

// One row of the table. arrange sets up the fake; error is the expected failure message; adapterId
// and channel are checked only when error is empty. sleeps is the number of waits expected, and
// each wait is checked to be 1000 ms.
struct Case {
    const char* name;
    std::function<void(FakeHciKernel&)> arrange;
    std::string error;  // empty: an adapter is opened
    int adapterId = 0;
    std::uint16_t channel = kHciChannelUser;
    std::size_t sleeps = 0;
    std::vector<std::string> log;
};

// The error texts come from strerror, so the expected log lines match whatever the C library
// prints for each code on this machine.
const std::string kRfKill = std::strerror(ERFKILL);
const std::string kInval = std::strerror(EINVAL);
const std::string kPerm = std::strerror(EPERM);

// Each success case logs up and then down for the chosen adapter before it logs opened. Retries
// show only in the sleeps count, never in the log.
const Case kCases[] = {
    {"first adapter opens on the user channel",
     [](FakeHciKernel& k) {
         k.adapters = {adapter("hci0"), adapter("hci1")};
     },
     "",
     0,
     kHciChannelUser,
     0,
     {"dev: hci0 up", "dev: hci0 down", "dev: hci0 opened"}},
    {"busy socket is retried after a wait",
     [](FakeHciKernel& k) {
         // Two busy results and then a working socket give two waits, one per busy result, and add
         // nothing to the log.
         k.socketErrors = {EBUSY, EBUSY};
         k.adapters = {adapter("hci0")};
     },
     "",
     0,
     kHciChannelUser,
     2,
     {"dev: hci0 up", "dev: hci0 down", "dev: hci0 opened"}},
    {"socket busy on all five attempts",
     [](FakeHciKernel& k) {
         // Five busy results use up every attempt: four waits between five tries. The opening then
         // fails with no adapter touched and an empty log.
         k.socketErrors = {EBUSY, EBUSY, EBUSY, EBUSY, EBUSY};
         k.adapters = {adapter("hci0")};
     },
     "unable to open bluetooth socket to device",
     0,
     0,
     4,
     {}},
    {"adapter without LE is skipped",
     [](FakeHciKernel& k) {
         k.adapters = {adapter("hci0"), adapter("hci1")};
         // hci0 is only logged as lacking LE and is never brought up, so hci1 at index 1 is opened
         // instead.
         k.adapters[0].le = false;
     },
     "",
     1,
     kHciChannelUser,
     0,
     {"dev: hci0 does not support LE", "dev: hci1 up", "dev: hci1 down", "dev: hci1 opened"}},
    {"adapter already up is reset",
     [](FakeHciKernel& k) {
         k.adapters = {adapter("hci0")};
         // Compared with the first case, an adapter that starts up adds a reset between up and
         // down.
         k.adapters[0].up = true;
     },
     "",
     0,
     kHciChannelUser,
     0,
     {"dev: hci0 up", "dev: hci0 reset", "dev: hci0 down", "dev: hci0 opened"}},
    {"adapter that cannot be brought up is skipped",
     [](FakeHciKernel& k) {
         k.adapters = {adapter("hci0"), adapter("hci1")};
         // The text of the up failure's errno goes into the log, and the search moves on to hci1
         // without a wait.
         k.adapters[0].upError = ERFKILL;
     },
     "",
     1,
     kHciChannelUser,
     0,
     {"dev: hci0 up", "dev: hci0 can't up, err: " + kRfKill + ".", "dev: hci1 up", "dev: hci1 down",
      "dev: hci1 opened"}},
    {"busy user channel is retried after a wait",
     [](FakeHciKernel& k) {
         k.adapters = {adapter("hci0")};
         // Three busy binds followed by a success give three waits, one per busy result, just as
         // with the socket retries.
         k.adapters[0].userBindErrors = {EBUSY, EBUSY, EBUSY};
     },
     "",
     0,
     kHciChannelUser,
     3,
     {"dev: hci0 up", "dev: hci0 down", "dev: hci0 opened"}},
    {"user channel busy on all five attempts skips the adapter",
     [](FakeHciKernel& k) {
         k.adapters = {adapter("hci0"), adapter("hci1")};
         // Five busy binds give four waits and a timeout line, and then hci1 is tried. Its bind
         // succeeds with no further waits, so the total stays at four.
         k.adapters[0].userBindErrors = {EBUSY, EBUSY, EBUSY, EBUSY, EBUSY};
     },
     "",
     1,
     kHciChannelUser,
     4,
     {"dev: hci0 up", "dev: hci0 down", "dev: hci0 timeout occured binding to bluetooth device", "dev: hci1 up",
      "dev: hci1 down", "dev: hci1 opened"}},
    {"kernel without the user channel falls back to the raw channel",
     [](FakeHciKernel& k) {
         k.adapters = {adapter("hci0")};
         // The fake then refuses the user-channel bind with EINVAL, as the log line shows, and
         // that refusal sends the opening on to the raw channel.
         k.adapters[0].userChannel = false;
     },
     "",
     0,
     kHciChannelRaw,
     0,
     {"dev: hci0 up", "dev: hci0 down", "dev: hci0 can't bind to hci user channel, err: " + kInval + ".",
      "dev: hci0 opened"}},
    {"raw channel refused too skips the adapter",
     [](FakeHciKernel& k) {
         k.adapters = {adapter("hci0")};
         k.adapters[0].userChannel = false;
         // When both channels are refused no adapter is left, so the opening fails with the
         // generic message rather than with the bind error.
         k.adapters[0].rawBindError = EPERM;
     },
     "no supported devices available",
     0,
     0,
     0,
     {"dev: hci0 up", "dev: hci0 down", "dev: hci0 can't bind to hci user channel, err: " + kInval + ".",
      "dev: hci0 can't bind to hci raw channel, err: " + kPerm + "."}},
    {"other user channel refusal skips without the raw channel",
     [](FakeHciKernel& k) {
         k.adapters = {adapter("hci0")};
         // An EPERM refusal of the user channel is logged but, unlike EINVAL, leads to no attempt
         // on the raw channel.
         k.adapters[0].userBindErrors = {EPERM};
     },
     "no supported devices available",
     0,
     0,
     0,
     {"dev: hci0 up", "dev: hci0 down", "dev: hci0 can't bind to hci user channel, err: " + kPerm + "."}},
    {"no adapters at all", [](FakeHciKernel& k) { k.adapters.clear(); }, "no supported devices available", 0, 0, 0, {}},
    {"only adapters without LE",
     [](FakeHciKernel& k) {
         k.adapters = {adapter("hci0")};
         // Skipping the only adapter gives the same failure as having none; the two differ only in
         // the log.
         k.adapters[0].le = false;
     },
     "no supported devices available",
     0,
     0,
     0,
     {"dev: hci0 does not support LE"}},
};

// Lets gtest print a failing parameter by its case name instead of its raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class OpenAdapter : public ::testing::TestWithParam<Case> {};

// The sleep count is asserted before the durations are checked, so a wrong count stops the test
// there. On failure, the liveSockets check confirms that the socket opened at the start was
// closed.
TEST_P(OpenAdapter, FollowsTheOpeningSteps) {
    const Case& c = GetParam();
    FakeHciKernel kernel;
    c.arrange(kernel);
    Opening o = open(kernel);

    EXPECT_EQ(o.log, c.log);
    ASSERT_EQ(o.sleeps.size(), c.sleeps);
    for (const auto d : o.sleeps) {
        EXPECT_EQ(d, std::chrono::milliseconds(1000));
    }
    if (c.error.empty()) {
        ASSERT_TRUE(o.result.ok()) << o.result.error().message;
        EXPECT_EQ(o.result->id, c.adapterId);
        EXPECT_EQ(o.result->channel, c.channel);
        // Every case names the adapter at index N hciN, so the expected name follows from the id.
        EXPECT_EQ(o.result->name, "hci" + std::to_string(c.adapterId));
        EXPECT_TRUE(o.result->socket.valid());
        // The socket was handed on, not closed.
        EXPECT_EQ(kernel.liveSockets(), 1U);
    } else {
        ASSERT_FALSE(o.result.ok());
        EXPECT_EQ(o.result.error().message, c.error);
        EXPECT_EQ(kernel.liveSockets(), 0U) << "the socket of a failed opening is closed";
    }
}

// gtest allows only letters, digits and underscores in parameter names, so every other character
// of a case name becomes '_'. For example, "no adapters at all" becomes no_adapters_at_all. The
// names must also stay distinct from each other.
INSTANTIATE_TEST_SUITE_P(Cases, OpenAdapter, ::testing::ValuesIn(kCases), [](const auto& p) {
    std::string name = p.param.name;
    for (char& ch : name) {
        if (std::isalnum(static_cast<unsigned char>(ch)) == 0) {
            ch = '_';
        }
    }
    return name;
});

// With an adapter that is already up, the fake records one socket call and one list, then info,
// up, reset, down and the user bind for index 0 only. The adapter is left down afterwards.
TEST(OpenAdapterSteps, KernelCallsInOrderWithTheSocketOpenedAsRequired) {
    FakeHciKernel kernel;
    kernel.adapters = {adapter("hci0")};
    kernel.adapters[0].up = true;
    Opening o = open(kernel);
    ASSERT_TRUE(o.result.ok());
    // The fake refuses a socket that is not raw, close-on-exec, protocol 1 of family 31.
    const std::vector<std::string> calls{"socket", "list", "info 0", "up 0", "reset 0", "down 0", "bind 0 user"};
    EXPECT_EQ(kernel.calls, calls);
    EXPECT_FALSE(kernel.adapters[0].up);
}

// When only the raw channel binds, a filter is put on the socket. Its type mask has only bit 4
// set, and both 32-bit event mask words have every bit set.
TEST(OpenAdapterSteps, RawChannelLetsEventsThrough) {
    FakeHciKernel kernel;
    kernel.adapters = {adapter("hci0")};
    kernel.adapters[0].userChannel = false;
    Opening o = open(kernel);
    ASSERT_TRUE(o.result.ok());
    ASSERT_TRUE(kernel.filter.has_value());
    EXPECT_EQ(kernel.filter->typeMask, 1U << 4);
    EXPECT_EQ(kernel.filter->eventMask[0], 0xFFFFFFFFU);
    EXPECT_EQ(kernel.filter->eventMask[1], 0xFFFFFFFFU);
}

// A socket error other than EBUSY is not retried. Its errno becomes the error code and its
// strerror text appears in the message, with no wait and no later kernel call.
TEST(OpenAdapterSteps, SocketFailureIsTheOpeningError) {
    FakeHciKernel kernel;
    kernel.socketErrors = {EAFNOSUPPORT};
    Opening o = open(kernel);
    ASSERT_FALSE(o.result.ok());
    EXPECT_EQ(o.result.error().code, EAFNOSUPPORT);
    EXPECT_NE(o.result.error().message.find(std::strerror(EAFNOSUPPORT)), std::string::npos);
    EXPECT_EQ(kernel.calls, std::vector<std::string>{"socket"});
    EXPECT_TRUE(o.sleeps.empty());
}

// A failed adapter listing ends the opening with the listing's errno, and the socket made just
// before it is closed.
TEST(OpenAdapterSteps, RefusedAdapterListIsTheOpeningError) {
    FakeHciKernel kernel;
    kernel.adapters = {adapter("hci0")};
    kernel.listError = EPERM;
    Opening o = open(kernel);
    ASSERT_FALSE(o.result.ok());
    EXPECT_EQ(o.result.error().code, EPERM);
    EXPECT_EQ(kernel.liveSockets(), 0U);
}

// The info failure skips hci0 before any up call, and the LE check drops hci1. The only kernel
// call after that is the close of the socket.
TEST(OpenAdapterSteps, AdapterWhoseInfoCannotBeReadIsSkipped) {
    FakeHciKernel kernel;
    kernel.adapters = {adapter("hci0"), adapter("hci1")};
    kernel.adapters[0].infoError = ENODEV;
    kernel.adapters[1].le = false;
    Opening o = open(kernel);
    ASSERT_FALSE(o.result.ok());
    const std::vector<std::string> calls{"socket", "list", "info 0", "info 1", "close"};
    EXPECT_EQ(kernel.calls, calls);
}

// With AdapterChoice naming id 1, only hci1 appears in the log. hci0 is never tried, even though
// it would open.
TEST(OpenAdapterOptions, NamedAdapterIsTheOnlyOneTried) {
    FakeHciKernel kernel;
    kernel.adapters = {adapter("hci0"), adapter("hci1")};
    Opening o = open(kernel, {MaxConnections{1}, AdapterChoice{1, true}});
    ASSERT_TRUE(o.result.ok());
    EXPECT_EQ(o.result->id, 1);
    EXPECT_EQ(o.log, (std::vector<std::string>{"dev: hci1 up", "dev: hci1 down", "dev: hci1 opened"}));
}

// An id of -1 leaves the choice of adapter open, and checkLe false accepts the adapter that has no
// LE.
TEST(OpenAdapterOptions, LeCheckOffOpensAnAdapterWithoutLe) {
    FakeHciKernel kernel;
    kernel.adapters = {adapter("hci0")};
    kernel.adapters[0].le = false;
    Opening o = open(kernel, {AdapterChoice{-1, false}});
    ASSERT_TRUE(o.result.ok());
    EXPECT_EQ(o.result->id, 0);
}

// The defaults are exactly two options: a MaxConnections of 1, then an AdapterChoice of any
// adapter with the LE check on.
TEST(OpenAdapterOptions, DefaultsAreOneConnectionAndAnyLeAdapter) {
    const Options options = defaultClientOptions();
    ASSERT_EQ(options.size(), 2U);
    ASSERT_TRUE(std::holds_alternative<MaxConnections>(options[0]));
    EXPECT_EQ(std::get<MaxConnections>(options[0]).count, 1);
    ASSERT_TRUE(std::holds_alternative<AdapterChoice>(options[1]));
    EXPECT_EQ(std::get<AdapterChoice>(options[1]).id, -1);
    EXPECT_TRUE(std::get<AdapterChoice>(options[1]).checkLe);
    // A later option of a kind overrides an earlier one.
    const Settings s = applyOptions({AdapterChoice{2, false}, MaxConnections{3}, AdapterChoice{0, true}});
    EXPECT_EQ(s.adapterId, 0);
    EXPECT_TRUE(s.checkLe);
    EXPECT_EQ(s.maxConnections, 3);
}

// Uses the real kernel, not the fake. The test goes on only where a Bluetooth HCI socket cannot be
// created, and then openDevice must fail with the same errno and its text.
TEST(OpenOnThisMachine, KernelSocketErrorIsTheOpeningError) {
    const int fd = ::socket(kAfBluetooth, SOCK_RAW | SOCK_CLOEXEC, kBtProtoHci);
    if (fd >= 0) {
        ::close(fd);
        GTEST_SKIP() << "this machine has Bluetooth sockets";
    }
    // errno is read right after the failed socket call, before any other call can change it.
    const int err = errno;
    if (err == EBUSY) {
        GTEST_SKIP() << "Bluetooth socket busy";
    }
    auto device = openDevice(defaultClientOptions());
    ASSERT_FALSE(device.ok());
    EXPECT_EQ(device.error().code, err);
    EXPECT_NE(device.error().message.find(std::strerror(err)), std::string::npos) << device.error().message;
}

}  // namespace
}  // namespace kelpo::ble
