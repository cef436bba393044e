/*
 * Keeps named drivers with prerequisites, groups them into stages where each driver follows
 * everything it needs, and on init runs each stage's load functions on threads of their own,
 * joining them all before the next stage. Outcomes go into the registry entries so state() can
 * report them while init runs. m_ guards entries_ and result_; initM_ is held for the whole of
 * init, and add refuses while it is held or once a result exists, so the driver list is fixed
 * during loading. The first init result is cached and returned to every later call. defaultDrivers
 * builds the process-wide registry with the I2C driver on first use.
 */
#include "platform/hw/host.hpp"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <thread>

#include "platform/hw/i2c.hpp"

namespace kelpo::hw {
namespace {

// Every host error carries EINVAL and the "host init: " prefix.
sys::Error hostError(std::string message) { return sys::Error{"host init: " + std::move(message), EINVAL}; }

std::string quoted(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    out.append(s);
    out.push_back('"');
    return out;
}

// Runs a driver's load function so that nothing escapes its thread.
DriverOutcome runLoad(const std::function<DriverOutcome()>& load) noexcept {
    // An exception leaving a std::thread's function would end the process, so every kind is caught
    // and turned into a failed outcome.
    try {
        return load();
    } catch (const std::exception& e) {
        return DriverOutcome::failed(std::string("load threw: ") + e.what());
    } catch (...) {
        return DriverOutcome::failed("load threw a non-standard exception");
    }
}

using Prereqs = std::vector<std::vector<std::size_t>>;
// Marks a driver with no stage yet; no real stage number reaches this value.
constexpr std::size_t kUnplaced = static_cast<std::size_t>(-1);

// The unplaced drivers whose prerequisites all sit in stages before `stage`; each is placed
// in it. Only drivers of earlier stages count, not those placed in this one.
std::vector<std::size_t> placeStage(const Prereqs& prereqs, std::vector<std::size_t>& stageOf, std::size_t stage) {
    std::vector<std::size_t> placed;
    for (std::size_t i = 0; i < prereqs.size(); ++i) {
        if (stageOf[i] != kUnplaced) {
            continue;
        }
        // Excluding this stage keeps a driver out of the stage of its own prerequisite: with A and
        // then B needing A, A goes to stage 0 and B waits for stage 1. A driver naming itself
        // never becomes ready.
        const bool ready = std::all_of(prereqs[i].begin(), prereqs[i].end(),
                                       [&](std::size_t j) { return stageOf[j] != kUnplaced && stageOf[j] != stage; });
        if (ready) {
            placed.push_back(i);
            stageOf[i] = stage;
        }
    }
    return placed;
}

// A cycle among the unplaced drivers, as the indices along it with the first repeated at the
// end. Every unplaced driver waits for another unplaced one, so walking unplaced
// prerequisites from any of them must come back to a driver already seen.
std::vector<std::size_t> findCycle(const Prereqs& prereqs, const std::vector<std::size_t>& stageOf) {
    // The caller only asks after an empty pass with drivers left, so an unplaced driver exists.
    std::size_t at = 0;
    while (stageOf[at] != kUnplaced) {
        ++at;
    }
    std::vector<std::size_t> path;
    std::vector<bool> seen(prereqs.size(), false);
    while (!seen[at]) {
        seen[at] = true;
        path.push_back(at);
        // The stage just tried placed nothing, so a driver that was not ready has a prerequisite
        // that is still unplaced; the walk always finds one.
        for (const std::size_t j : prereqs[at]) {
            if (stageOf[j] == kUnplaced) {
                at = j;
                break;
            }
        }
    }
    // Example: walking a, b, c and then coming back to b gives the path a b c, and the cycle b c
    // b.
    std::vector<std::size_t> cycle(std::find(path.begin(), path.end(), at), path.end());
    cycle.push_back(at);
    return cycle;
}

}  // namespace

std::string_view toString(DriverState state) noexcept {
    switch (state) {
        case DriverState::pending:
            return "pending";
        case DriverState::loaded:
            return "loaded";
        case DriverState::notApplicable:
            return "not applicable";
        case DriverState::failed:
            return "failed";
        case DriverState::skipped:
            return "skipped";
    }
    return "unknown";
}

sys::Status DriverRegistry::add(Driver driver) {
    const std::lock_guard lock(m_);
    // try_lock instead of lock: init takes initM_ and then m_, so waiting for initM_ here while
    // holding m_ could deadlock; a held initM_ means init is running, and the driver is refused.
    if (result_ || !initM_.try_lock()) {
        return hostError("cannot add driver " + quoted(driver.name) + ": drivers already initialised");
    }
    // Adopting the lock releases initM_ when add returns.
    const std::lock_guard initLock(initM_, std::adopt_lock);
    if (driver.name.empty()) {
        return hostError("cannot add a driver without a name");
    }
    if (!driver.load) {
        return hostError("cannot add driver " + quoted(driver.name) + ": no load function");
    }
    for (const Entry& e : entries_) {
        if (e.driver.name == driver.name) {
            return hostError("cannot add driver " + quoted(driver.name) + ": already registered");
        }
    }
    entries_.push_back(Entry{std::move(driver), DriverState::pending, {}});
    return {};
}

sys::Result<std::vector<std::vector<std::size_t>>> DriverRegistry::stageIndices() const {
    const std::size_t n = entries_.size();
    // prereqs[i]: indices of the drivers that driver i needs.
    std::vector<std::vector<std::size_t>> prereqs(n);
    for (std::size_t i = 0; i < n; ++i) {
        for (const std::string& need : entries_[i].driver.prerequisites) {
            std::size_t j = 0;
            while (j < n && entries_[j].driver.name != need) {
                ++j;
            }
            // A prerequisite naming no registered driver fails the whole staging.
            if (j == n) {
                return hostError("driver " + quoted(entries_[i].driver.name) + " needs " + quoted(need) +
                                 ", which is not registered");
            }
            prereqs[i].push_back(j);
        }
    }

    std::vector<std::size_t> stageOf(n, kUnplaced);
    std::vector<std::vector<std::size_t>> stages;
    std::size_t placed = 0;
    // Each pass places at least one driver or stops with an error, so the loop ends after at most
    // n passes.
    while (placed < n) {
        std::vector<std::size_t> stage = placeStage(prereqs, stageOf, stages.size());
        if (stage.empty()) {
            std::string cycle;
            for (const std::size_t i : findCycle(prereqs, stageOf)) {
                cycle += (cycle.empty() ? "" : " -> ") + quoted(entries_[i].driver.name);
            }
            return hostError("driver dependencies form a cycle: " + cycle);
        }
        placed += stage.size();
        stages.push_back(std::move(stage));
    }
    return stages;
}

sys::Result<std::vector<std::vector<std::string>>> DriverRegistry::stages() const {
    const std::lock_guard lock(m_);
    auto indices = stageIndices();
    if (!indices) {
        return indices.error();
    }
    std::vector<std::vector<std::string>> names;
    for (const auto& stage : *indices) {
        auto& out = names.emplace_back();
        for (const std::size_t i : stage) {
            out.push_back(entries_[i].driver.name);
        }
    }
    return names;
}

sys::Status DriverRegistry::init() {
    // Held for the whole init, so a concurrent init waits and then gets the cached result.
    const std::lock_guard initLock(initM_);
    std::vector<std::vector<std::size_t>> stages;
    {
        const std::lock_guard lock(m_);
        if (result_) {
            return *result_;
        }
        auto indices = stageIndices();
        if (!indices) {
            // A dependency error is cached as well; no driver is loaded, then or later.
            result_ = sys::Status(indices.error());
            return *result_;
        }
        stages = std::move(indices).value();
    }

    // entries_ does not change while initM_ is held (add() refuses), so the drivers can be
    // read without m_; outcomes are written under m_ for state().
    for (const auto& stage : stages) {
        std::vector<DriverOutcome> outcomes(stage.size());
        std::vector<std::thread> threads;
        threads.reserve(stage.size());
        for (std::size_t k = 0; k < stage.size(); ++k) {
            const Entry& entry = entries_[stage[k]];
            std::string missing;
            {
                const std::lock_guard lock(m_);
                // A driver that did not load in an earlier stage, including one skipped itself,
                // makes this one skipped: if A failed, B needing A is skipped, and so is C needing
                // B. The first missing prerequisite in the driver's own order is named.
                for (const std::string& need : entry.driver.prerequisites) {
                    for (const Entry& e : entries_) {
                        if (e.driver.name == need && e.state != DriverState::loaded && missing.empty()) {
                            missing = need;
                        }
                    }
                }
            }
            if (!missing.empty()) {
                outcomes[k] = DriverOutcome{DriverState::skipped, "prerequisite " + quoted(missing) + " did not load"};
                continue;
            }
            try {
                // The thread holds references into outcomes and entries_; both outlive it because
                // every thread is joined below and entries_ does not change.
                threads.emplace_back([&outcome = outcomes[k], &load = entry.driver.load] { outcome = runLoad(load); });
            } catch (const std::system_error& e) {
                // A thread that cannot start fails only its driver; the others of the stage still
                // run.
                outcomes[k] = DriverOutcome::failed(std::string("cannot start a thread: ") + e.what());
            }
        }
        for (std::thread& t : threads) {
            t.join();
        }
        const std::lock_guard lock(m_);
        for (std::size_t k = 0; k < stage.size(); ++k) {
            Entry& entry = entries_[stage[k]];
            // A load function that answers pending is recorded as failed.
            entry.state = outcomes[k].state == DriverState::pending ? DriverState::failed : outcomes[k].state;
            entry.detail = std::move(outcomes[k].detail);
        }
    }
    const std::lock_guard lock(m_);
    // Success even when drivers failed or were skipped; their states say so.
    result_ = sys::Status();
    return *result_;
}

std::vector<DriverReport> DriverRegistry::state() const {
    const std::lock_guard lock(m_);
    std::vector<DriverReport> out;
    out.reserve(entries_.size());
    for (const Entry& e : entries_) {
        // Copies, so callers hold nothing that init later changes.
        out.push_back(DriverReport{e.driver.name, e.state, e.detail});
    }
    return out;
}

DriverRegistry& defaultDrivers() {
    // The drivers built into the program, registered on first use. Never destroyed, so
    // that a thread still running while the process exits never sees it gone.
    static DriverRegistry* const registry = [] {
        auto* r = new DriverRegistry();
        (void)r->add(linuxI2cDriver(defaultI2c(), "/dev"));
        return r;
    }();
    return *registry;
}

// Runs the process-wide registry once; later calls give the first result.
sys::Status HostInit() { return defaultDrivers().init(); }

}  // namespace kelpo::hw
