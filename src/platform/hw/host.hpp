#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sys/error.hpp"

namespace kelpo::hw {

// What became of one driver during host initialisation.
enum class DriverState {
    pending,        // initialisation has not reached it (or has not run)
    loaded,         // the driver is in use
    notApplicable,  // the board does not have what the driver drives
    failed,         // the driver tried and failed
    skipped,        // a prerequisite did not load, so the driver was not tried
};

std::string_view toString(DriverState state) noexcept;

// What a driver's load function reports. Anything but `loaded` is only recorded.
struct DriverOutcome {
    DriverState state = DriverState::loaded;
    std::string detail;  // why it does not apply or failed; empty when loaded

    static DriverOutcome loaded() { return {}; }
    static DriverOutcome notApplicable(std::string why) { return {DriverState::notApplicable, std::move(why)}; }
    static DriverOutcome failed(std::string why) { return {DriverState::failed, std::move(why)}; }
};

// A host driver: a unique name, the drivers that must have loaded before it, and the
// function that loads it. Load functions of one stage run on threads of their own.
struct Driver {
    std::string name;
    std::vector<std::string> prerequisites;
    std::function<DriverOutcome()> load;
};

// The recorded result of one driver, as a copy.
struct DriverReport {
    std::string name;
    DriverState state = DriverState::pending;
    std::string detail;
};

// A set of host drivers and the result of loading them.
class DriverRegistry {
public:
    // Adds a driver. A driver without a name or load function, or with a name already
    // registered, is refused, so that dependencies stay unambiguous.
    sys::Status add(Driver driver);

    // The drivers grouped in load stages: every driver comes after all of its
    // prerequisites, in the earliest stage possible, in order of registration within a
    // stage. Fails when a prerequisite is not registered or the dependencies form a cycle.
    [[nodiscard]] sys::Result<std::vector<std::vector<std::string>>> stages() const;

    // Loads the drivers stage by stage, the drivers of one stage concurrently, and waits
    // for all of them. A driver that does not apply, fails, throws, or whose prerequisite
    // did not load is only recorded. Fails only for inconsistent dependencies (see
    // stages()), in which case no driver is loaded. Runs once; later calls give the
    // first call's result.
    sys::Status init();

    // What became of each driver, in order of registration.
    [[nodiscard]] std::vector<DriverReport> state() const;

private:
    struct Entry {
        Driver driver;
        DriverState state = DriverState::pending;
        std::string detail;
    };

    [[nodiscard]] sys::Result<std::vector<std::vector<std::size_t>>> stageIndices() const;

    mutable std::mutex m_;  // guards entries_ and result_
    std::mutex initM_;      // serialises init()
    std::vector<Entry> entries_;
    std::optional<sys::Status> result_;
};

// The process-wide registry, holding the drivers built into the program (the Linux I2C
// driver, which registers the buses of /dev/i2c-* with defaultI2c()).
DriverRegistry& defaultDrivers();

// Host initialisation of the process-wide registry.
sys::Status HostInit();

}  // namespace kelpo::hw
