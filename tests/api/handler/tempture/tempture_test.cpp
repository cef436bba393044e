/*
 * Checks measureTemp and TempSensor against a simulated I2C kernel whose bus 2 holds a sensor at
 * address 0x48. Each test scans a fake device directory so the hw::I2c library knows its buses,
 * then loads the simulator with readings or failures and runs measureTemp with standard error
 * captured. A good measurement does ten two-byte reads, keeps the tenth, logs the doubled raw word
 * and answers 200 with whole degrees. A failed read stops at once with 500 and no log. A bus that
 * cannot be opened answers 500 with no transfer at all.
 */
#include "api/handler/tempture_utils.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/i2c.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/i2c_dev_dir.hpp"
#include "fakes/sim_i2c.hpp"
#include "fakes/stderr_capture.hpp"

namespace kelpo::handler {
namespace {

using fakes::I2cDevDir;
using fakes::SimI2cKernel;
using Msg = SimI2cKernel::Msg;

using fakes::captureStderr;

// Matches one whole log line: the date-time prefix, the fixed text, then the raw value as a
// possibly negative decimal, which group 1 captures.
const std::regex kLogLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} tempture reading befor polinomial: (-?\d+)\n)");

// Every transfer was a single 2-byte read message to the sensor, nothing written.
void expectOnlyTwoByteReads(const SimI2cKernel& kernel) {
    // Each recorded transfer must be a one-message list (address 0x48, the read flag, length 2, no
    // payload), so any write or combined message fails the check.
    for (const auto& req : kernel.requests()) {
        EXPECT_EQ(req, (std::vector<Msg>{{0x48, I2C_M_RD, 2, {}}}));
    }
}

// A board whose bus 2 carries the simulated sensor, as host initialisation leaves it.
class TempFixture : public ::testing::Test {
protected:
    I2cDevDir dev{"i2c-1", "i2c-2"};
    SimI2cKernel kernel;
    hw::I2c lib{kernel};

    // The scan runs before each test body, and the library knows only the buses present at scan
    // time, as the case that adds bus 2 afterwards shows.
    void SetUp() override { ASSERT_TRUE(lib.scan(dev.path()).ok()); }

    TempOutcome measure(std::string& log) {
        TempOutcome out;
        log = captureStderr([&] { out = measureTemp(lib); });
        return out;
    }
};

// Raw is the word msb:lsb read as unsigned and doubled; degrees are the same word as signed 1/256
// units, rounded half away from zero. For 0x0C 0x80, the word 0x0C80 is 3200, which is logged as
// 6400, and 3200/256 is 12.5, which gives 13.
TEST_F(TempFixture, ConvertsTheReadingAndLogsTheDoubledRawValue) {
    const struct {
        std::uint8_t msb, lsb;
        int raw;
        int celsius;
    } cases[] = {
        {0x0C, 0x80, 6400, 13},                               // 12.5 rounds away from zero
        {0xFF, 0xFF, 131070, 0},                              // -1/256: raw stays unsigned and uncut
        {0xF6, 0x00, 125952, -10},                            // negative
        {0xFF, 0x80, 130816, -1},                             // -0.5 rounds away from zero
        {0x00, 0x80, 256, 1},                                 // 0.5
        {0x00, 0x7F, 254, 0},                                 // just under 0.5
        {0xFF, 0x81, 130818, 0},                              // just above -0.5
        {0x19, 0x00, 12800, 25},   {0x7F, 0xFF, 65534, 128},  // largest positive
        {0x80, 0x00, 65536, -128},                            // most negative
        {0x00, 0x00, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "0x" << int{c.msb} << " 0x" << int{c.lsb});
        // A fresh simulator and library for each case, so the transaction count and the
        // opened-path list start empty before each measurement.
        SimI2cKernel k;
        hw::I2c l(k);
        ASSERT_TRUE(l.scan(dev.path()).ok());
        k.setSensor(0x48, {{c.msb, c.lsb}});
        TempOutcome out;
        const std::string log = captureStderr([&] { out = measureTemp(l); });

        EXPECT_EQ(out.status, 200);
        EXPECT_EQ(out.celsius, c.celsius);
        EXPECT_TRUE(out.error.empty());
        std::smatch m;
        ASSERT_TRUE(std::regex_match(log, m, kLogLine)) << log;
        EXPECT_EQ(m[1].str(), std::to_string(c.raw));
        EXPECT_EQ(k.transactions(), 10);
        expectOnlyTwoByteReads(k);
        EXPECT_EQ(k.openedPaths(), std::vector<std::string>{dev.file("i2c-2")});
        EXPECT_EQ(k.openNow(), 0u);  // closed after success
    }
}

TEST_F(TempFixture, UsesTheTenthReadingNotAnEarlierOne) {
    // Nine zero readings and then 0x0C80: a result of 13 and a logged 6400 can only come from the
    // tenth read.
    std::vector<std::vector<std::uint8_t>> readings(9, {0x00, 0x00});
    readings.push_back({0x0C, 0x80});
    kernel.setSensor(0x48, readings);
    std::string log;
    const TempOutcome out = measure(log);
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.celsius, 13);
    EXPECT_NE(log.find("polinomial: 6400\n"), std::string::npos) << log;
    EXPECT_EQ(kernel.transactions(), 10);
    expectOnlyTwoByteReads(kernel);
}

// failFrom(n, err) makes transaction n and every later one fail with err. A transaction count
// equal to n shows that nothing is tried again after the first failure. With the sensor removed,
// the very first read fails.
TEST_F(TempFixture, StopsAtTheFirstFailedReadWithoutRetryOrLog) {
    const struct {
        const char* what;
        int failFrom;  // 0: the sensor is not there at all
        int err;
        int transactions;
    } cases[] = {
        {"stops answering at the fourth read", 4, EREMOTEIO, 4},
        {"nothing answers (ENXIO)", 0, ENXIO, 1},
        {"nothing answers (EREMOTEIO)", 0, EREMOTEIO, 1},
        {"bus fault on the last read", 10, EIO, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SimI2cKernel k;
        hw::I2c l(k);
        ASSERT_TRUE(l.scan(dev.path()).ok());
        k.setSensor(0x48, {{0x0C, 0x80}});
        if (c.failFrom == 0) {
            k.removeSensor(c.err);
        } else {
            k.failFrom(c.failFrom, c.err);
        }
        TempOutcome out;
        const std::string log = captureStderr([&] { out = measureTemp(l); });
        EXPECT_EQ(out.status, 500);
        EXPECT_EQ(out.error, "cannot read tempture from sensor");
        EXPECT_EQ(out.celsius, 0);
        EXPECT_EQ(log, "");
        EXPECT_EQ(k.transactions(), c.transactions);
        expectOnlyTwoByteReads(k);
        EXPECT_EQ(k.openNow(), 0u);  // closed after failure
        // Exactly one close: the device file opened for the measurement is released once.
        EXPECT_EQ(k.closes(), 1);
    }
}

TEST_F(TempFixture, ReadGivesZeroAndTheTransferError) {
    // Unlike measureTemp, Read hands back the transfer error with its errno and writes no log
    // line.
    kernel.failFrom(2, EREMOTEIO);
    auto bus = lib.open(kTempBus);
    ASSERT_TRUE(bus.ok());
    const TempSensor sensor = NewTempSensor(*bus);
    EXPECT_EQ(sensor.dev.bus, &*bus);
    EXPECT_EQ(sensor.dev.addr, 0x48);
    std::string log;
    TempSensor::Reading r;
    log = captureStderr([&] { r = sensor.Read(); });
    EXPECT_EQ(r.celsius, 0);
    ASSERT_FALSE(r.error.ok());
    EXPECT_EQ(r.error.error().code, EREMOTEIO);
    EXPECT_EQ(log, "");
    // The sensor record does not own the bus.
    EXPECT_TRUE(bus->isOpen());
}

// Each case gives 500 with the not-connected message, which differs from the read-failure text.
// Each also has no log, no transfer and no device file left open.
TEST(TempNotConnected, AnswersWhenTheBusCannotBeOpened) {
    const struct {
        const char* what;
        std::initializer_list<const char*> files;  // device files at start-up
        const char* addedLater;                    // created after the scan
        int openErr;
        int funcsErr;
    } cases[] = {
        {"no I2C bus at all", {}, nullptr, 0, 0},
        {"no bus 2 at start-up", {"i2c-0", "i2c-1", "i2c-3"}, nullptr, 0, 0},
        {"bus 2 created after start-up", {"i2c-1"}, "i2c-2", 0, 0},
        {"device file cannot be opened", {"i2c-2"}, nullptr, EACCES, 0},
        {"functionality cannot be read", {"i2c-2"}, nullptr, 0, EIO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const I2cDevDir dev(c.files);
        SimI2cKernel kernel;
        hw::I2c lib(kernel);
        ASSERT_TRUE(lib.scan(dev.path()).ok());
        // Created after the scan, so the library still treats bus 2 as absent.
        if (c.addedLater != nullptr) dev.add(c.addedLater);
        // A failed open or a failed functionality query counts as not connected, not as a read
        // failure.
        if (c.openErr != 0) kernel.failOpen(c.openErr);
        if (c.funcsErr != 0) kernel.failFunctionality(c.funcsErr);
        TempOutcome out;
        const std::string log = captureStderr([&] { out = measureTemp(lib); });
        EXPECT_EQ(out.status, 500);
        EXPECT_EQ(out.error, "temperature sensor is not connected");
        EXPECT_EQ(log, "");
        EXPECT_EQ(kernel.transactions(), 0);
        EXPECT_EQ(kernel.openNow(), 0u);
    }
}

}  // namespace
}  // namespace kelpo::handler
