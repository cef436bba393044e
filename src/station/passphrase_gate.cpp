#include "station/passphrase_gate.hpp"

#include <algorithm>

namespace kelpo::station {
namespace {

// How often addresses past forgetAfter are dropped (seconds), besides when the table is full.
constexpr std::time_t kSweepEvery = 60;

}  // namespace

PassphraseGate::Turn::~Turn() {
    if (gate_ != nullptr) gate_->leave(address_, clock_->now(), false, false);
}

void PassphraseGate::Turn::result(bool accepted) {
    if (gate_ != nullptr) std::exchange(gate_, nullptr)->leave(address_, clock_->now(), accepted, true);
}

std::variant<PassphraseGate::Turn, PassphraseGate::Wait> PassphraseGate::enter(const std::string& address,
                                                                               const web::Clock& clock) {
    const std::time_t now = clock.now();
    std::lock_guard lock(mu_);
    if (const auto found = entries_.find(address); found != entries_.end() && found->second.lockedUntil > now) {
        // A clock set back never makes a wait longer than the longest lock-out.
        return Wait{std::min(found->second.lockedUntil - now, options_.maxLockout), true};
    }
    if (running_ >= options_.concurrent) return Wait{1, false};
    ++running_;
    return Turn(*this, address, clock);
}

void PassphraseGate::leave(const std::string& address, std::time_t now, bool accepted, bool counted) {
    std::lock_guard lock(mu_);
    --running_;
    if (!counted) return;
    if (accepted) {
        entries_.erase(address);
        return;
    }
    if (now - lastSweep_ >= kSweepEvery || now < lastSweep_) {
        sweep(now);
        lastSweep_ = now;
    }
    auto found = entries_.find(address);
    if (found == entries_.end()) {
        if (entries_.size() >= options_.maxAddresses) makeRoom(now);
        found = entries_.emplace(address, Entry{}).first;
    }
    Entry& e = found->second;
    ++e.failures;
    e.lastFailure = now;
    // Guesses already running when the lock-out began do not lengthen it.
    if (e.failures >= options_.failuresBeforeLockout && e.lockedUntil <= now) {
        const int doublings = std::min(e.lockouts, 20);
        const std::time_t delay = std::min(options_.firstLockout << doublings, options_.maxLockout);
        e.lockedUntil = now + delay;
        ++e.lockouts;
    }
}

void PassphraseGate::sweep(std::time_t now) {
    std::erase_if(entries_, [&](const auto& kv) {
        return kv.second.lockedUntil <= now && now - kv.second.lastFailure >= options_.forgetAfter;
    });
}

void PassphraseGate::makeRoom(std::time_t now) {
    sweep(now);
    // Still full: the address that guessed wrong longest ago makes room.
    while (entries_.size() >= options_.maxAddresses) {
        const auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
            return a.second.lastFailure < b.second.lastFailure;
        });
        entries_.erase(oldest);
    }
}

std::size_t PassphraseGate::addresses() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

std::string hostOf(std::string_view remote) {
    if (!remote.empty() && remote.front() == '[') {
        const auto close = remote.find(']');
        return std::string(remote.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    }
    const auto colon = remote.rfind(':');
    return std::string(colon == std::string_view::npos ? remote : remote.substr(0, colon));
}

}  // namespace kelpo::station
