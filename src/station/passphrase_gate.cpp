#include "station/passphrase_gate.hpp"

#include <algorithm>

namespace kelpo::station {
namespace {

// How often addresses past forgetAfter are dropped (seconds), besides when the table is full.
constexpr std::time_t kSweepEvery = 60;

}  // namespace

PassphraseGate::Turn::~Turn() {
    if (gate_ != nullptr) gate_->leave(keys_, clock_->now(), false, false);
}

void PassphraseGate::Turn::result(bool accepted) {
    if (gate_ != nullptr) std::exchange(gate_, nullptr)->leave(keys_, clock_->now(), accepted, true);
}

std::variant<PassphraseGate::Turn, PassphraseGate::Wait> PassphraseGate::enter(std::vector<std::string> keys,
                                                                               const web::Clock& clock) {
    const std::time_t now = clock.now();
    std::lock_guard lock(mu_);
    std::time_t wait = 0;
    for (const std::string& key : keys) {
        if (const auto found = entries_.find(key); found != entries_.end() && found->second.lockedUntil > now) {
            wait = std::max(wait, found->second.lockedUntil - now);
        }
    }
    // A clock set back never makes a wait longer than the longest lock-out.
    if (wait > 0) return Wait{std::min(wait, options_.maxLockout), true};
    if (running_ >= options_.concurrent) return Wait{1, false};
    ++running_;
    return Turn(*this, std::move(keys), clock);
}

void PassphraseGate::leave(const std::vector<std::string>& keys, std::time_t now, bool accepted, bool counted) {
    std::lock_guard lock(mu_);
    --running_;
    if (!counted) return;
    if (accepted) {
        for (const std::string& key : keys) entries_.erase(key);
        return;
    }
    if (now - lastSweep_ >= kSweepEvery || now < lastSweep_) {
        sweep(now);
        lastSweep_ = now;
    }
    for (const std::string& key : keys) count(key, now);
}

void PassphraseGate::count(const std::string& key, std::time_t now) {
    auto found = entries_.find(key);
    if (found == entries_.end()) {
        if (entries_.size() >= options_.maxAddresses) makeRoom(now);
        found = entries_.emplace(key, Entry{}).first;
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
