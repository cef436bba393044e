#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/web/clock.hpp"

namespace kelpo::station {

// What stands before a passphrase check. Each check holds 64 MiB for a moment (Argon2id),
// so only a few run at once; the next few wait their turn for a short while, in order of
// arrival, those of names and addresses without wrong guesses first (so a crowd of guessers
// cannot starve the one right login of every place), and the rest are told to come back; and an address that keeps
// guessing wrong is locked out for a time that doubles with each further wrong guess. Time is
// the station's clock, handed in with each check (a handler's ctx.clock()), so lock-outs run
// on the clock that dates everything else and a test moves it.
class PassphraseGate {
public:
    struct Options {
        std::size_t concurrent = 2;                   // checks at once
        std::size_t waiting = 64;                     // checks that wait for a place (each holds a connection's thread)
        std::chrono::milliseconds longestWait{5000};  // then the check is told to come back
        int failuresBeforeLockout = 5;                // wrong guesses an address may make freely
        std::time_t firstLockout = 1;                 // seconds; doubled for each wrong guess after one
        std::time_t maxLockout = 60;                  // seconds
        std::size_t maxAddresses = 4096;
        std::time_t forgetAfter = 900;  // seconds without a wrong guess: the address starts afresh
    };

    // Told to wait: the seconds to say in Retry-After.
    struct Wait {
        std::time_t seconds = 1;
        bool lockedOut = false;  // false: only too many checks at once
    };

    // A check allowed to run; its place is given back when it ends.
    class Turn {
    public:
        Turn(Turn&& other) noexcept
            : gate_(std::exchange(other.gate_, nullptr)), keys_(std::move(other.keys_)), clock_(other.clock_) {}
        Turn& operator=(Turn&&) = delete;
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn();
        // The outcome of the check: a right passphrase clears its keys, a wrong one counts
        // against each.
        void result(bool accepted);

    private:
        friend class PassphraseGate;
        Turn(PassphraseGate& gate, std::vector<std::string> keys, const web::Clock& clock)
            : gate_(&gate), keys_(std::move(keys)), clock_(&clock) {}
        PassphraseGate* gate_;
        std::vector<std::string> keys_;
        const web::Clock* clock_;
    };

    PassphraseGate() : PassphraseGate(Options{}) {}
    explicit PassphraseGate(Options options) : options_(options) {}
    PassphraseGate(const PassphraseGate&) = delete;
    PassphraseGate& operator=(const PassphraseGate&) = delete;

    // address: the client's own address (never a forwarded one, which the client chooses);
    // clock: the station's, which the turn also reads when it ends. It outlives the turn.
    std::variant<Turn, Wait> enter(const std::string& address, const web::Clock& clock) {
        return enter(std::vector<std::string>{address}, clock);
    }
    // A check counted against several keys at once (a login: the user's name and the client's
    // address): refused while any of them is locked out, the longest wait told.
    std::variant<Turn, Wait> enter(std::vector<std::string> keys, const web::Clock& clock);

    // Addresses remembered now (wrong guesses or a lock-out).
    [[nodiscard]] std::size_t addresses() const;
    // Checks waiting for a place now.
    [[nodiscard]] std::size_t waiting() const;

private:
    // A check waiting for a place; given one (granted) by a check that ends. A check none of
    // whose keys has guessed wrong lately (clean) goes ahead of those that have: guessers then
    // hold up each other, not the user who knows their PIN.
    struct Waiter {
        bool clean = true;
        bool granted = false;
    };

    struct Entry {
        int failures = 0;
        int lockouts = 0;
        std::time_t lockedUntil = 0;
        std::time_t lastFailure = 0;
    };

    // The longest lock-out among the keys now (0: none).
    [[nodiscard]] std::time_t lockedFor(const std::vector<std::string>& keys, std::time_t now) const;
    // Whether no key has a wrong guess counted; mu_ held.
    [[nodiscard]] bool clean(const std::vector<std::string>& keys) const;
    // Gives free places to the longest waiting checks; mu_ held.
    void handOn();
    void leave(const std::vector<std::string>& keys, std::time_t now, bool accepted, bool counted);
    void count(const std::string& key, std::time_t now);
    void sweep(std::time_t now);
    void makeRoom(std::time_t now);

    const Options options_;
    mutable std::mutex mu_;
    std::size_t running_ = 0;
    std::deque<Waiter*> queue_;
    std::condition_variable placeFreed_;
    std::map<std::string, Entry> entries_;
    std::time_t lastSweep_ = 0;
};

// The host part of "host:port" or "[v6]:port": the address a lock-out is kept for.
std::string hostOf(std::string_view remote);

}  // namespace kelpo::station
