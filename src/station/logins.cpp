/*
 * Checks a user's passphrase and manages the sessions that follow. login runs confirm and opens a
 * session only when it is accepted. confirm rate-limits through the gate, keyed by both address
 * and user name, then looks up the user. It verifies against the stored hash, or against a decoy
 * hash when the user is missing or disabled, so every lookup that succeeds costs one hash
 * verification. current turns a token back into its session and checks the user again each time it
 * is called.
 */
#include "station/logins.hpp"

#include <sodium.h>

#include "station/supervisor.hpp"

namespace kelpo::station {

Logins::Logins(UserStore& users, const web::Clock& clock, Sessions::Options sessions, PassphraseGate::Options gate)
    : users_(users), clock_(clock), sessions_(clock, sessions), gate_(gate) {}

bool Logins::verify(const std::string& hash, std::string_view pin) {
    // If sodium cannot be set up, every passphrase is refused.
    if (sodium_init() < 0) return false;
    return crypto_pwhash_str_verify(hash.c_str(), pin.data(), pin.size()) == 0;
}

Logins::Outcome Logins::login(const std::string& name, std::string_view pin, const std::string& address) {
    Outcome out = confirm(name, pin, address);
    if (out.kind == Outcome::Kind::accepted) out.opened = sessions_.open(out.user, out.role);
    return out;
}

Logins::Outcome Logins::confirm(const std::string& name, std::string_view pin, const std::string& address) {
    Outcome out;
    // The name is counted as given (bounded by the request's rules), so guessing at one
    // user locks that user out from every address.
    auto entered = gate_.enter({"address " + address, "user " + name}, clock_);
    if (const auto* wait = std::get_if<PassphraseGate::Wait>(&entered)) {
        out.kind = wait->lockedOut ? Outcome::Kind::lockedOut : Outcome::Kind::busy;
        out.retryAfter = wait->seconds;
        return out;
    }
    auto& turn = std::get<PassphraseGate::Turn>(entered);
    auto user = users_.find(name);
    if (!user) {
        out.kind = Outcome::Kind::failed;
        out.error = user.error();
        // The turn gets no result, so the gate does not count a storage failure as a wrong guess.
        return out;  // the turn ends uncounted
    }
    // call_once makes the decoy only once, even when several request threads arrive together.
    std::call_once(decoyMade_, [this] {
        unsigned char random[32];
        randombytes_buf(random, sizeof random);
        auto made = hashPassphrase(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
        decoy_ = made ? made.value() : std::string();
    });
    const bool usable = user.value() && !user.value()->disabledAt;
    // The usable check comes after verify, so the hash work runs whether or not the user can log
    // in.
    const bool right = verify(usable ? user.value()->secretHash : decoy_, pin) && usable;
    turn.result(right);
    if (!right) return out;
    out.kind = Outcome::Kind::accepted;
    out.user = user.value()->name;
    out.role = user.value()->role;
    return out;
}

sys::Result<std::optional<Sessions::Session>> Logins::current(std::string_view token) {
    auto session = sessions_.find(token);
    if (!session) return std::optional<Sessions::Session>();
    auto user = users_.find(session->user);
    if (!user) return user.error();
    if (!user.value() || user.value()->disabledAt) {
        // A removed or disabled user loses all their sessions at the first request that notices
        // it.
        sessions_.closeUser(session->user);
        return std::optional<Sessions::Session>();
    }
    // The role is refreshed from the store, so a role change applies to sessions that are already
    // open.
    session->role = user.value()->role;
    return session;
}

}  // namespace kelpo::station
