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

std::time_t PassphraseGate::lockedFor(const std::vector<std::string>& keys, std::time_t now) const {
    std::time_t wait = 0;
    for (const std::string& key : keys) {
        if (const auto found = entries_.find(key); found != entries_.end() && found->second.lockedUntil > now) {
            wait = std::max(wait, found->second.lockedUntil - now);
        }
    }
    // A clock set back never makes a wait longer than the longest lock-out.
    return std::min(wait, options_.maxLockout);
}

std::variant<PassphraseGate::Turn, PassphraseGate::Wait> PassphraseGate::enter(std::vector<std::string> keys,
                                                                               const web::Clock& clock) {
    std::unique_lock lock(mu_);
    if (const std::time_t wait = lockedFor(keys, clock.now()); wait > 0) return Wait{wait, true};
    if (running_ < options_.concurrent && queue_.empty()) {
        ++running_;
        return Turn(*this, std::move(keys), clock);
    }
    if (queue_.size() >= options_.waiting || options_.longestWait.count() <= 0) return Wait{1, false};
    // In line behind the checks that came first; an ending check hands its place on.
    Waiter me;
    me.clean = clean(keys);
    queue_.push_back(&me);
    if (!placeFreed_.wait_for(lock, options_.longestWait, [&me] { return me.granted; })) {
        std::erase(queue_, &me);
        return Wait{1, false};
    }
    // Wrong guesses that ended while this one waited may have locked its keys out.
    if (const std::time_t wait = lockedFor(keys, clock.now()); wait > 0) {
        --running_;
        handOn();
        return Wait{wait, true};
    }
    return Turn(*this, std::move(keys), clock);
}

bool PassphraseGate::clean(const std::vector<std::string>& keys) const {
    return std::none_of(keys.begin(), keys.end(), [this](const std::string& key) { return entries_.contains(key); });
}

void PassphraseGate::handOn() {
    bool handed = false;
    while (running_ < options_.concurrent && !queue_.empty()) {
        auto next = std::find_if(queue_.begin(), queue_.end(), [](const Waiter* w) { return w->clean; });
        if (next == queue_.end()) next = queue_.begin();
        (*next)->granted = true;
        queue_.erase(next);
        ++running_;
        handed = true;
    }
    if (handed) placeFreed_.notify_all();
}

void PassphraseGate::leave(const std::vector<std::string>& keys, std::time_t now, bool accepted, bool counted) {
    std::lock_guard lock(mu_);
    // The outcome is counted before the place is handed on, so a waiting guess at a key
    // this one locked out is told so.
    if (counted && accepted) {
        for (const std::string& key : keys) entries_.erase(key);
    } else if (counted) {
        if (now - lastSweep_ >= kSweepEvery || now < lastSweep_) {
            sweep(now);
            lastSweep_ = now;
        }
        for (const std::string& key : keys) count(key, now);
    }
    --running_;
    handOn();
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

std::size_t PassphraseGate::waiting() const {
    std::lock_guard lock(mu_);
    return queue_.size();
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
