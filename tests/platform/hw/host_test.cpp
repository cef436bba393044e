/*
 * Tests DriverRegistry, which collects named drivers with their prerequisites and groups them into
 * stages by dependency depth. On init it runs the load functions of one stage at the same time,
 * finishing each stage before the next. An error in the dependency graph stops init before any
 * load, while a driver that fails, throws or does not apply only makes its dependents skipped. The
 * tests track loads through shared counters or a list guarded by a mutex. The last test runs the
 * program's own HostInit and compares the I2C buses it registered with the i2c-N devices found
 * under /dev.
 */
#include "platform/hw/host.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "platform/hw/i2c.hpp"

namespace kelpo::hw {
namespace {

using Stages = std::vector<std::vector<std::string>>;

struct DriverCase {
    const char* name;
    std::vector<std::string> needs;
};

// Wraps a test case as a Driver whose load only adds one to loads and reports loaded. loads is
// captured by reference, so it must outlive the registry's init.
Driver counting(const DriverCase& s, std::atomic<int>& loads) {
    return Driver{s.name, s.needs, [&loads] {
                      ++loads;
                      return DriverOutcome::loaded();
                  }};
}

TEST(DriverRegistry, OrdersDriversInStagesOrRefusesInconsistentDependencies) {
    // stages lists the drivers of each stage in registration order. A driver sits one stage after
    // its deepest prerequisite, so in the chain c needs both a and b and lands in the third stage,
    // not the second.
    const struct {
        const char* what;
        std::vector<DriverCase> drivers;
        Stages stages;      // when consistent
        const char* error;  // when not
    } cases[] = {
        {"none", {}, {}, nullptr},
        {"diamond", {{"a", {}}, {"b", {"a"}}, {"c", {"a"}}, {"d", {"b", "c"}}}, {{"a"}, {"b", "c"}, {"d"}}, nullptr},
        {"registered before prerequisites",
         {{"d", {"b", "c"}}, {"b", {"a"}}, {"c", {}}, {"a", {}}},
         {{"c", "a"}, {"b"}, {"d"}},
         nullptr},
        {"chain placed by longest path", {{"a", {}}, {"b", {"a"}}, {"c", {"a", "b"}}}, {{"a"}, {"b"}, {"c"}}, nullptr},
        {"missing prerequisite",
         {{"a", {}}, {"b", {"a", "zz"}}},
         {},
         "host init: driver \"b\" needs \"zz\", which is not registered"},
        {"self cycle", {{"a", {"a"}}}, {}, "host init: driver dependencies form a cycle: \"a\" -> \"a\""},
        {"three cycle",
         {{"x", {}}, {"a", {"c"}}, {"b", {"a"}}, {"c", {"b"}}},
         {},
         "host init: driver dependencies form a cycle: \"a\" -> \"c\" -> \"b\" -> \"a\""},
        {"cycle behind a dependent",
         {{"d", {"a"}}, {"a", {"b"}}, {"b", {"a"}}},
         {},
         "host init: driver dependencies form a cycle: \"a\" -> \"b\" -> \"a\""},
    };
    // A cycle message lists the loop along the needs, from a driver to the one it needs. In these
    // cases it starts at the loop member registered first and leaves out d, which only leads into
    // the loop.
    for (const auto& c : cases) {
        std::atomic<int> loads{0};
        DriverRegistry reg;
        for (const DriverCase& s : c.drivers) {
            ASSERT_TRUE(reg.add(counting(s, loads)).ok()) << c.what;
        }
        // stages() is called before init(), and both must give the same error text, so the graph
        // check runs ahead of any load.
        const auto stages = reg.stages();
        const sys::Status init = reg.init();
        if (c.error == nullptr) {
            ASSERT_TRUE(stages.ok()) << c.what << ": " << stages.error().message;
            EXPECT_EQ(stages.value(), c.stages) << c.what;
            EXPECT_TRUE(init.ok()) << c.what;
            EXPECT_EQ(loads.load(), static_cast<int>(c.drivers.size())) << c.what;
        } else {
            ASSERT_FALSE(stages.ok()) << c.what;
            EXPECT_EQ(stages.error().message, c.error) << c.what;
            ASSERT_FALSE(init.ok()) << c.what;
            EXPECT_EQ(init.error().message, c.error) << c.what;
            // Nothing is loaded when the dependencies do not hold together.
            EXPECT_EQ(loads.load(), 0) << c.what;
            // After a refused init, no driver has moved out of pending.
            for (const DriverReport& r : reg.state()) {
                EXPECT_EQ(r.state, DriverState::pending) << c.what << ' ' << r.name;
            }
        }
    }
}

// Drivers b and c share a stage: each waits until the other has started, which only
// finishes when they run at the same time. d must see both done; a must be done before.
TEST(DriverRegistry, LoadsOneStageConcurrentlyAndStagesInOrder) {
    // started counts how many of b and c have entered meet. done records the order in which loads
    // finish, is guarded by m and is read by a and d.
    std::mutex m;
    std::condition_variable cv;
    int started = 0;
    std::vector<std::string> done;
    const auto finish = [&](const char* name) {
        const std::lock_guard lock(m);
        done.emplace_back(name);
    };
    const auto meet = [&](const char* name) {
        std::unique_lock lock(m);
        ++started;
        cv.notify_all();
        // Waits up to 5 seconds for the other driver of the stage. If the stage ran one driver at
        // a time, the wait times out and the driver reports failed, which the state check at the
        // end catches.
        const bool met = cv.wait_for(lock, std::chrono::seconds(5), [&] { return started >= 2; });
        lock.unlock();
        finish(name);
        return met ? DriverOutcome::loaded() : DriverOutcome::failed("ran alone");
    };
    bool aDoneBeforeStage = false;
    bool bothDoneBeforeD = false;

    DriverRegistry reg;
    ASSERT_TRUE(reg.add({"d",
                         {"b", "c"},
                         [&] {
                             const std::lock_guard lock(m);
                             bothDoneBeforeD = std::count(done.begin(), done.end(), "b") == 1 &&
                                               std::count(done.begin(), done.end(), "c") == 1;
                             return DriverOutcome::loaded();
                         }})
                    .ok());
    ASSERT_TRUE(reg.add({"b", {"a"}, [&] { return meet("b"); }}).ok());
    ASSERT_TRUE(reg.add({"c", {"a"}, [&] { return meet("c"); }}).ok());
    ASSERT_TRUE(reg.add({"a",
                         {},
                         [&] {
                             finish("a");
                             const std::lock_guard lock(m);
                             // If started is still 0 while a runs, no driver of the next stage
                             // began before a finished.
                             aDoneBeforeStage = started == 0;
                             return DriverOutcome::loaded();
                         }})
                    .ok());

    ASSERT_TRUE(reg.init().ok());
    EXPECT_TRUE(aDoneBeforeStage);
    EXPECT_TRUE(bothDoneBeforeD);
    for (const DriverReport& r : reg.state()) {
        EXPECT_EQ(r.state, DriverState::loaded) << r.name << ": " << r.detail;
    }
}

TEST(DriverRegistry, RecordsDriversThatDoNotApplyOrFailWithoutFailingInit) {
    DriverRegistry reg;
    // An ASSERT inside this lambda returns only from the lambda, so a failed add records a failure
    // but the test goes on.
    const auto add = [&](const char* name, std::vector<std::string> needs, std::function<DriverOutcome()> load) {
        ASSERT_TRUE(reg.add({name, std::move(needs), std::move(load)}).ok()) << name;
    };
    add("ok", {}, [] { return DriverOutcome::loaded(); });
    add("absent", {}, [] { return DriverOutcome::notApplicable("no such chip"); });
    add("broken", {}, [] { return DriverOutcome::failed("probe: Input/output error"); });
    // init records the thrown exception as a failure, with its text placed after "load threw: ".
    add("throws", {}, []() -> DriverOutcome { throw std::runtime_error("boom"); });
    add("needs-ok", {"ok"}, [] { return DriverOutcome::loaded(); });
    add("needs-absent", {"ok", "absent"}, [] { return DriverOutcome::loaded(); });
    add("needs-broken", {"broken"}, [] { return DriverOutcome::loaded(); });
    add("needs-skipped", {"needs-broken"}, [] { return DriverOutcome::loaded(); });

    ASSERT_TRUE(reg.init().ok());
    // state() follows registration order. A driver whose prerequisite ended notApplicable, failed
    // or skipped is itself skipped, naming that prerequisite, so needs-skipped is skipped because
    // of needs-broken. init still succeeds.
    const std::vector<std::tuple<std::string, DriverState, std::string>> want{
        {"ok", DriverState::loaded, ""},
        {"absent", DriverState::notApplicable, "no such chip"},
        {"broken", DriverState::failed, "probe: Input/output error"},
        {"throws", DriverState::failed, "load threw: boom"},
        {"needs-ok", DriverState::loaded, ""},
        {"needs-absent", DriverState::skipped, "prerequisite \"absent\" did not load"},
        {"needs-broken", DriverState::skipped, "prerequisite \"broken\" did not load"},
        {"needs-skipped", DriverState::skipped, "prerequisite \"needs-broken\" did not load"},
    };
    std::vector<std::tuple<std::string, DriverState, std::string>> got;
    for (const DriverReport& r : reg.state()) got.emplace_back(r.name, r.state, r.detail);
    EXPECT_EQ(got, want);
}

TEST(DriverRegistry, RefusesAmbiguousDriversAndRunsOnce) {
    std::atomic<int> loads{0};
    DriverRegistry reg;
    ASSERT_TRUE(reg.add(counting({"a", {}}, loads)).ok());
    // A duplicate name, an empty name and a null load function are each refused with their own
    // message, and none of them is added.
    const struct {
        Driver driver;
        const char* error;
    } refused[] = {
        {counting({"a", {}}, loads), "host init: cannot add driver \"a\": already registered"},
        {counting({"", {}}, loads), "host init: cannot add a driver without a name"},
        {Driver{"b", {}, nullptr}, "host init: cannot add driver \"b\": no load function"},
    };
    for (const auto& r : refused) {
        const sys::Status st = reg.add(r.driver);
        ASSERT_FALSE(st.ok()) << r.error;
        EXPECT_EQ(st.error().message, r.error);
    }
    // A second init loads nothing more, so the counter stays at 1, and any add after init is
    // refused.
    ASSERT_TRUE(reg.init().ok());
    ASSERT_TRUE(reg.init().ok());
    EXPECT_EQ(loads.load(), 1);
    const sys::Status late = reg.add(counting({"c", {}}, loads));
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().message, "host init: cannot add driver \"c\": drivers already initialised");
    EXPECT_EQ(reg.state().size(), 1u);
}

// The program's own registry scans /dev into the process-wide bus table.
TEST(HostInit, LoadsTheLinuxI2cDriverIntoTheDefaultBusTable) {
    // HostInit fills the process-wide default registry and bus table, so what this test expects
    // depends on the machine it runs on.
    ASSERT_TRUE(HostInit().ok());
    const std::vector<DriverReport> state = defaultDrivers().state();
    ASSERT_EQ(state.size(), 1u);
    EXPECT_EQ(state[0].name, "linux-i2c");

    std::vector<std::string> names;
    std::error_code ec;
    // Passing ec makes a missing or unreadable /dev give no entries instead of throwing.
    for (const auto& e : std::filesystem::directory_iterator("/dev", ec)) {
        const std::string file = e.path().filename().string();
        // Only i2c- followed by digits counts, and the number goes through stoi, so a name like
        // i2c-07 is expected as /dev/i2c-7.
        if (file.size() > 4 && file.starts_with("i2c-") &&
            std::all_of(file.begin() + 4, file.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
            names.push_back("/dev/i2c-" + std::to_string(std::stoi(file.substr(4))));
        }
    }
    std::vector<std::string> registered;
    for (const BusInfo& b : defaultI2c().buses()) registered.push_back(b.name);
    // Sorting both sides makes the comparison ignore the order of the directory walk and of the
    // bus table.
    std::sort(names.begin(), names.end());
    std::sort(registered.begin(), registered.end());
    EXPECT_EQ(registered, names);
    // With no i2c devices, the driver reports notApplicable rather than failed.
    EXPECT_EQ(state[0].state, names.empty() ? DriverState::notApplicable : DriverState::loaded) << state[0].detail;
}

}  // namespace
}  // namespace kelpo::hw
