/*
 * Holds the process-wide settings behind accessor functions: a relaxed atomic flag, and two
 * strings that each have their own mutex and are returned by copy, so a caller never keeps a
 * reference across a replacement. Each string and mutex is a function-local static, so it is built
 * on first use, whatever order the translation units are initialized in.
 */
#include "service/conf/conf.hpp"

#include <atomic>
#include <mutex>

namespace kelpo::conf {
namespace {

std::atomic<bool> localyRunningFlag{false};

std::mutex& dummyEpMutex() {
    static std::mutex m;
    return m;
}
std::string& dummyEp() {
    static std::string value = kDefaultDummyEp;
    return value;
}

std::mutex& passphraseMutex() {
    static std::mutex m;
    return m;
}
std::string& passphrase() {
    static std::string value = kDefaultWifiPassphrase;
    return value;
}

}  // namespace

bool LocalyRunning() noexcept { return localyRunningFlag.load(std::memory_order_relaxed); }
void SetLocalyRunning(bool value) noexcept { localyRunningFlag.store(value, std::memory_order_relaxed); }

std::string DummyEp() {
    std::lock_guard lock(dummyEpMutex());
    return dummyEp();
}

void SetDummyEp(std::string value) {
    std::lock_guard lock(dummyEpMutex());
    dummyEp() = std::move(value);
}

std::string WifiPassphrase() {
    std::lock_guard lock(passphraseMutex());
    return passphrase();
}

void SetWifiPassphrase(std::string value) {
    std::lock_guard lock(passphraseMutex());
    passphrase() = std::move(value);
}

// Length is counted in bytes, and any byte outside 0x20 to 0x7e rejects the value, every byte of a
// multi-byte UTF-8 character included. A 9-byte "pass word" passes, while a 7-byte value fails on
// length alone.
bool validWifiPassphrase(std::string_view value) noexcept {
    if (value.size() < 8 || value.size() > 63) {
        return false;
    }
    for (const char ch : value) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte < 0x20 || byte > 0x7e) {
            return false;
        }
    }
    return true;
}

}  // namespace kelpo::conf
