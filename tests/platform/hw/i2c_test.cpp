/*
 * Tests the I2c bus library against a fake device directory and a simulated kernel seam that
 * records every open, its flags, each close and each I2C_RDWR request. A scan of a directory
 * builds a table of buses from its numbered "i2c-N" files, and find and open resolve a /dev name,
 * an "I2C<n>" alias or a bare number against that table only. An open calls the kernel's open and
 * then I2C_FUNCS, and Bus::tx turns a write and a read buffer into at most one I2C_RDWR request.
 * Every test scans before it opens. The last group runs the real kernel calls on ordinary files.
 */
#include "platform/hw/i2c.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "emulation.hpp"
#include "fakes/i2c_dev_dir.hpp"
#include "fakes/sim_i2c.hpp"

namespace kelpo::hw {
namespace {

using fakes::I2cDevDir;
using fakes::SimI2cKernel;
using Msg = SimI2cKernel::Msg;

// Counts this process's open descriptors by listing /proc/self/fd. The iterator's own descriptor
// is counted each time, so two counts taken the same way can be compared to catch a leak.
std::size_t openDescriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++n;
    }
    return n;
}

// --- Registration and lookup ---

TEST(I2cBusTable, RegistersNumberedDeviceFilesInByteOrder) {
    // Only i2c-0, i2c-2, i2c-7 and i2c-10 are registered. Empty, signed, non-digit and over-long
    // suffixes are skipped, as are names with another prefix.
    const I2cDevDir dev({"i2c-2", "i2c-10", "i2c-0", "i2c-x", "i2c-", "i2c-2a", "i2c--1", "i2c-+3", "i2c-99999999999",
                         "spi-1", "xi2c-4", "i2c-7"});
    I2c lib;
    const auto n = lib.scan(dev.path());
    ASSERT_TRUE(n.ok()) << n.error().message;
    EXPECT_EQ(n.value(), 4u);
    // Each entry holds the /dev name, the "I2C<n>" alias, the number and the real file in the
    // scanned directory. They sort by the bytes of the file name, so "i2c-10" comes before
    // "i2c-2".
    const std::vector<BusInfo> want{
        {"/dev/i2c-0", "I2C0", 0, dev.file("i2c-0")},
        {"/dev/i2c-10", "I2C10", 10, dev.file("i2c-10")},
        {"/dev/i2c-2", "I2C2", 2, dev.file("i2c-2")},
        {"/dev/i2c-7", "I2C7", 7, dev.file("i2c-7")},
    };
    EXPECT_EQ(lib.buses(), want);
}

TEST(I2cBusTable, LooksUpByNameAliasOrNumber) {
    const I2cDevDir dev({"i2c-2", "i2c-10", "i2c-x"});
    I2c lib;
    ASSERT_TRUE(lib.scan(dev.path()).ok());
    // Accepted forms are the /dev name, the upper-case alias and a decimal number, where leading
    // zeros are allowed ("02" finds bus 2). Spaces, signs, lower case, unregistered numbers and
    // over-long digit strings find nothing.
    const struct {
        const char* text;
        std::optional<int> bus;
    } cases[] = {
        {"/dev/i2c-2", 2},  {"I2C2", 2}, {"2", 2},      {"02", 2},          {"/dev/i2c-10", 10},
        {"I2C10", 10},      {"10", 10},  {"i2c-2", {}}, {"/dev/i2c-x", {}}, {"I2Cx", {}},
        {"/dev/i2c-3", {}}, {"3", {}},   {"", {}},      {"I2C", {}},        {"-2", {}},
        {" 2", {}},         {"2 ", {}},  {"i2c2", {}},  {"/dev/I2C2", {}},  {"99999999999", {}},
    };
    for (const auto& c : cases) {
        const std::optional<BusInfo> found = lib.find(c.text);
        // Asserted rather than expected, so that *c.bus below is read only when a bus is expected.
        ASSERT_EQ(found.has_value(), c.bus.has_value()) << '"' << c.text << '"';
        if (found) {
            EXPECT_EQ(found->number, *c.bus) << c.text;
            EXPECT_EQ(found->path, dev.file("i2c-" + std::to_string(*c.bus))) << c.text;
        }
    }
    // The scanned directory's own path is not a name.
    EXPECT_FALSE(lib.find(dev.file("i2c-2")).has_value());
}

// Open looks only in the table built by the last scan, not in the filesystem. A file that appears
// later gives "no such bus", and the kernel seam never sees an open.
TEST(I2cBusTable, OnlyWhatTheScanFoundCanBeOpened) {
    const I2cDevDir dev({"i2c-1"});
    SimI2cKernel kernel;
    I2c lib(kernel);
    ASSERT_TRUE(lib.scan(dev.path()).ok());

    dev.add("i2c-2");  // appears after start-up
    auto bus = lib.open("/dev/i2c-2");
    ASSERT_FALSE(bus.ok());
    EXPECT_EQ(bus.error().message, "open i2c bus \"/dev/i2c-2\": no such bus");
    EXPECT_TRUE(kernel.openedPaths().empty());

    // A new scan sees it and forgets what has gone.
    dev.remove("i2c-1");
    // A rescan replaces the table, so the new bus 2 can be opened and the removed bus 1 is gone.
    ASSERT_TRUE(lib.scan(dev.path()).ok());
    EXPECT_TRUE(lib.open("I2C2").ok());
    EXPECT_FALSE(lib.find("1").has_value());
}

// "i2c-02" sorts before "i2c-2" in byte order, so it is registered as bus 2 and the later file
// with the same number is dropped.
TEST(I2cBusTable, SameNumberTwiceKeepsTheFirstInOrder) {
    const I2cDevDir dev({"i2c-2", "i2c-02"});
    I2c lib;
    ASSERT_TRUE(lib.scan(dev.path()).ok());
    ASSERT_EQ(lib.buses().size(), 1u);
    EXPECT_EQ(lib.buses()[0].path, dev.file("i2c-02"));
}

// A directory with no numbered adapter files, including a missing one, makes the driver
// notApplicable rather than failed. "i2c-dev" has no number, so it does not count.
TEST(LinuxI2cDriver, AppliesOnlyWhenAdapterFilesExist) {
    const I2cDevDir empty({"spi-0", "i2c-dev"});
    const I2cDevDir some({"i2c-1"});
    const struct {
        std::string dir;
        DriverState state;
        std::size_t buses;
    } cases[] = {
        {empty.path(), DriverState::notApplicable, 0},
        {empty.path() + "/missing", DriverState::notApplicable, 0},
        {some.path(), DriverState::loaded, 1},
    };
    for (const auto& c : cases) {
        I2c lib;
        const Driver d = linuxI2cDriver(lib, c.dir);
        EXPECT_TRUE(d.prerequisites.empty());
        const DriverOutcome out = d.load();
        EXPECT_EQ(out.state, c.state) << c.dir << ": " << out.detail;
        EXPECT_EQ(lib.buses().size(), c.buses) << c.dir;
    }
}

// --- Opening ---

class I2cOpen : public ::testing::Test {
protected:
    // Members are built in declaration order, so kernel exists before lib is constructed from it.
    I2cDevDir dev{"i2c-1", "i2c-2"};
    SimI2cKernel kernel;
    I2c lib{kernel};

    // Every fixture test starts with both buses registered.
    void SetUp() override { ASSERT_TRUE(lib.scan(dev.path()).ok()); }
};

TEST_F(I2cOpen, OpensDeviceFileReadWriteCloseOnExecAndReadsFunctionality) {
    {
        auto bus = lib.open("/dev/i2c-2");
        ASSERT_TRUE(bus.ok()) << bus.error().message;
        EXPECT_TRUE(bus->isOpen());
        EXPECT_EQ(bus->info().name, "/dev/i2c-2");
        EXPECT_EQ(bus->functionality(), SimI2cKernel::kFunctionality);
        ASSERT_EQ(kernel.openedPaths(), std::vector<std::string>{dev.file("i2c-2")});
        // The device file must be opened read-write and close-on-exec.
        EXPECT_EQ(kernel.openFlags()[0], O_RDWR | O_CLOEXEC);
        EXPECT_EQ(kernel.openNow(), 1u);
    }
    // Dropping the handle closes it through the seam.
    EXPECT_EQ(kernel.openNow(), 0u);
    // Destroying the Bus closes its descriptor exactly once through the seam.
    EXPECT_EQ(kernel.closes(), 1);
}

// Each case gets a fresh directory and kernel, so an injected failure cannot carry over. For "no
// permission" the expected message is "open <dir>/i2c-2: Permission denied". Even when open
// succeeds and only I2C_FUNCS fails, no descriptor may stay open and no transfer may be sent.
TEST(I2cOpenFailure, NamesTheOperationAndFileAndLeavesNothingOpen) {
    const struct {
        const char* what;
        const char* bus;
        int openErr;
        int funcsErr;
        bool removeFile;
        const char* before;  // the message is before + the device file (if namesFile) + after
        bool namesFile;
        const char* after;
    } cases[] = {
        {"not registered", "/dev/i2c-5", 0, 0, false, "open i2c bus \"/dev/i2c-5\": no such bus", false, ""},
        {"no permission", "/dev/i2c-2", EACCES, 0, false, "open ", true, ": Permission denied"},
        {"removed since scan", "I2C2", 0, 0, true, "open ", true, ": No such file or directory"},
        {"functionality refused", "2", 0, EIO, false, "ioctl I2C_FUNCS ", true, ": Input/output error"},
    };
    for (const auto& c : cases) {
        const I2cDevDir dev{"i2c-2"};
        SimI2cKernel kernel;
        I2c lib(kernel);
        ASSERT_TRUE(lib.scan(dev.path()).ok());
        if (c.openErr != 0) kernel.failOpen(c.openErr);
        if (c.funcsErr != 0) kernel.failFunctionality(c.funcsErr);
        // The file goes after the scan, so the table still has bus 2 but the open itself fails
        // with ENOENT.
        if (c.removeFile) dev.remove("i2c-2");
        auto bus = lib.open(c.bus);
        ASSERT_FALSE(bus.ok()) << c.what;
        EXPECT_EQ(bus.error().message, c.before + (c.namesFile ? dev.file("i2c-2") : "") + c.after) << c.what;
        EXPECT_EQ(kernel.openNow(), 0u) << c.what;
        EXPECT_EQ(kernel.transactions(), 0) << c.what;
    }
}

// --- Transactions ---

TEST_F(I2cOpen, TransactionIsOneRdwrRequestWithWriteThenReadMessage) {
    // A read from address 0x48 returns the bytes 0x0C 0x80.
    kernel.setSensor(0x48, {{0x0C, 0x80}});
    auto bus = lib.open("I2C2");
    ASSERT_TRUE(bus.ok());
    const std::vector<std::uint8_t> none, reg{0x00}, two{0x01, 0x60};
    const struct {
        const char* what;
        std::vector<std::uint8_t> write;
        std::size_t readLen;
        // A Msg holds the address, the flags, the length and the bytes written. A read message
        // carries no bytes.
        std::vector<Msg> msgs;  // empty: nothing may be sent
    } cases[] = {
        {"read only", none, 2, {{0x48, I2C_M_RD, 2, {}}}},
        {"write then read", reg, 2, {{0x48, 0, 1, {0x00}}, {0x48, I2C_M_RD, 2, {}}}},
        {"write only", two, 0, {{0x48, 0, 2, {0x01, 0x60}}}},
        {"nothing", none, 0, {}},
    };
    for (const auto& c : cases) {
        const auto before = kernel.requests().size();
        // The buffer is filled with 0xAA so that bytes the transfer overwrote can be told from
        // untouched ones.
        std::vector<std::uint8_t> read(c.readLen, 0xAA);
        const sys::Status st = bus->tx(0x48, c.write, read);
        ASSERT_TRUE(st.ok()) << c.what << ": " << st.error().message;
        const auto reqs = kernel.requests();
        // With nothing to write and nothing to read, tx succeeds without making any request.
        if (c.msgs.empty()) {
            EXPECT_EQ(reqs.size(), before) << c.what;
            continue;
        }
        ASSERT_EQ(reqs.size(), before + 1) << c.what;
        EXPECT_EQ(reqs.back(), c.msgs) << c.what;
        if (c.readLen == 2) {
            EXPECT_EQ(read, (std::vector<std::uint8_t>{0x0C, 0x80})) << c.what;
        }
    }
}

TEST_F(I2cOpen, DeviceHandleCarriesItsAddress) {
    kernel.setSensor(0x48, {{0x19, 0x00}});
    auto bus = lib.open("2");
    ASSERT_TRUE(bus.ok());
    std::array<std::uint8_t, 2> buf{};
    // Dev pairs a bus pointer with an address, and its tx sends to that address.
    ASSERT_TRUE((Dev{&*bus, 0x48}.tx({}, buf)).ok());
    EXPECT_EQ(buf, (std::array<std::uint8_t, 2>{0x19, 0x00}));

    // With no sensor at 0x49 the transfer fails with ENXIO, but the request is still recorded with
    // the Dev's address.
    const sys::Status other = Dev{&*bus, 0x49}.tx({}, buf);
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error().code, ENXIO);
    EXPECT_EQ(kernel.requests().back(), (std::vector<Msg>{{0x49, I2C_M_RD, 2, {}}}));

    // A Dev without a bus fails instead of sending.
    EXPECT_FALSE((Dev{nullptr, 0x48}.tx({}, buf)).ok());
}

TEST_F(I2cOpen, FailedTransferNamesRequestFileAndAddress) {
    // From now on every transfer fails with EREMOTEIO.
    kernel.removeSensor(EREMOTEIO);
    auto bus = lib.open("/dev/i2c-2");
    ASSERT_TRUE(bus.ok());
    std::array<std::uint8_t, 2> buf{};
    const sys::Status st = bus->tx(0x48, {}, buf);
    ASSERT_FALSE(st.ok());
    // The message names the request, the device file and the address in hex, and the errno is kept
    // as the code.
    EXPECT_EQ(st.error().message, "ioctl I2C_RDWR " + dev.file("i2c-2") + " to 0x48: Remote I/O error");
    EXPECT_EQ(st.error().code, EREMOTEIO);
}

// A second close succeeds without a second kernel close. A transfer afterwards fails with EBADF
// and nothing is sent.
TEST_F(I2cOpen, ClosedHandleSendsNothingAndClosesOnce) {
    auto bus = lib.open("/dev/i2c-2");
    ASSERT_TRUE(bus.ok());
    EXPECT_TRUE(bus->close().ok());
    EXPECT_TRUE(bus->close().ok());
    EXPECT_FALSE(bus->isOpen());
    EXPECT_EQ(kernel.closes(), 1);
    std::array<std::uint8_t, 2> buf{};
    const sys::Status st = bus->tx(0x48, {}, buf);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code, EBADF);
    EXPECT_EQ(kernel.transactions(), 0);
}

TEST_F(I2cOpen, OversizedMessageIsRefusedBeforeTheKernel) {
    auto bus = lib.open("/dev/i2c-2");
    ASSERT_TRUE(bus.ok());
    // 0x10000 is 65536 bytes, one more than the 16-bit len field of i2c_msg can express.
    std::vector<std::uint8_t> big(0x10000);
    const sys::Status st = bus->tx(0x48, {}, big);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code, EINVAL);
    EXPECT_EQ(kernel.transactions(), 0);
}

// A move leaves the source closed. A move-assignment closes the bus the target held before it
// takes over, so openNow drops from 2 to 1 with one close.
TEST_F(I2cOpen, MovingAHandleKeepsOneOwner) {
    auto first = lib.open("/dev/i2c-1");
    auto second = lib.open("/dev/i2c-2");
    ASSERT_TRUE(first.ok() && second.ok());
    Bus moved(std::move(*first));
    EXPECT_FALSE(first->isOpen());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(kernel.openNow(), 2u);
    moved = std::move(*second);  // the bus it held is closed through the seam
    EXPECT_EQ(kernel.openNow(), 1u);
    EXPECT_EQ(kernel.closes(), 1);
    EXPECT_EQ(moved.info().name, "/dev/i2c-2");
    EXPECT_TRUE(moved.close().ok());
    EXPECT_EQ(kernel.openNow(), 0u);
}

// --- The real kernel calls, on ordinary files ---

// The real kernel for open and close; answers I2C_FUNCS itself, since an ordinary file
// has no adapter behind it.
class RealFilesWithFunctionality final : public I2cKernel {
public:
    // Open and close go to the real kernel on the fake directory's plain files.
    int open(const char* path, int flags) override { return realI2cKernel().open(path, flags); }
    int ioctl(int fd, unsigned long request, void* arg) override {
        // It reports plain I2C capability so that open succeeds. I2C_RDWR still reaches the real
        // kernel.
        if (request == I2C_FUNCS) {
            *static_cast<unsigned long*>(arg) = I2C_FUNC_I2C;
            return 0;
        }
        return realI2cKernel().ioctl(fd, request, arg);
    }
    int close(int fd) override { return realI2cKernel().close(fd); }
};

// Checks the descriptor's real flags with fcntl. After close, F_GETFD returning -1 shows the
// descriptor was released.
TEST(I2cRealKernel, DescriptorIsReadWriteCloseOnExecAndClosed) {
    if (kelpo::test::underEmulation())
        GTEST_SKIP() << "not under emulation: qemu-user does not carry the I2C ioctls through (ENOSYS instead of the "
                        "kernel answer)";
    const I2cDevDir dev({"i2c-2"});
    RealFilesWithFunctionality kernel;
    I2c lib(kernel);
    ASSERT_TRUE(lib.scan(dev.path()).ok());
    auto bus = lib.open("/dev/i2c-2");
    ASSERT_TRUE(bus.ok()) << bus.error().message;
    const int fd = bus->fd();
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    // A regular file is no adapter: the kernel refuses the transfer.
    std::array<std::uint8_t, 2> buf{};
    const sys::Status st = bus->tx(0x48, {}, buf);
    ASSERT_FALSE(st.ok());
    // I2C_RDWR on a regular file is refused with ENOTTY.
    EXPECT_EQ(st.error().code, ENOTTY);
    ASSERT_TRUE(bus->close().ok());
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

// Without a kernel argument, the real I2C_FUNCS on a regular file fails. The equal descriptor
// counts show that the failed open closed what it had opened.
TEST(I2cRealKernel, OpenOfANonAdapterFailsWithoutLeakingTheDescriptor) {
    if (kelpo::test::underEmulation())
        GTEST_SKIP() << "not under emulation: qemu-user does not carry the I2C ioctls through (ENOSYS instead of the "
                        "kernel answer)";
    const I2cDevDir dev({"i2c-2"});
    I2c lib;
    ASSERT_TRUE(lib.scan(dev.path()).ok());
    const std::size_t before = openDescriptors();
    auto bus = lib.open("/dev/i2c-2");
    ASSERT_FALSE(bus.ok());
    EXPECT_EQ(bus.error().message, "ioctl I2C_FUNCS " + dev.file("i2c-2") + ": Inappropriate ioctl for device");
    EXPECT_EQ(openDescriptors(), before);

    // After the file is removed, the failure moves to the open call itself and reports ENOENT.
    dev.remove("i2c-2");
    auto gone = lib.open("I2C2");
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().message, "open " + dev.file("i2c-2") + ": No such file or directory");
}

}  // namespace
}  // namespace kelpo::hw
