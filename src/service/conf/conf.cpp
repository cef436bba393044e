#include "service/conf/conf.hpp"

#include <atomic>
#include <mutex>

namespace kelpo::conf {
namespace {

std::atomic<bool> g_localyRunning{false};

std::mutex& dummyEpMutex() {
    static std::mutex m;
    return m;
}
std::string& dummyEp() {
    static std::string value = kDefaultDummyEp;
    return value;
}

}  // namespace

bool LocalyRunning() noexcept { return g_localyRunning.load(std::memory_order_relaxed); }
void SetLocalyRunning(bool value) noexcept { g_localyRunning.store(value, std::memory_order_relaxed); }

std::string DummyEp() {
    std::lock_guard lock(dummyEpMutex());
    return dummyEp();
}

void SetDummyEp(std::string value) {
    std::lock_guard lock(dummyEpMutex());
    dummyEp() = std::move(value);
}

}  // namespace kelpo::conf
