#pragma once

#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sys/error.hpp"
#include "platform/web/clock.hpp"
#include "station/passphrase_gate.hpp"
#include "station/sessions.hpp"
#include "station/storage/user_store.hpp"

namespace kelpo::station {

// Logins by badge and PIN, and the sessions they open. A PIN check is an Argon2id
// verification holding 64 MiB for a moment, so checks pass the same gate as the supervisor
// passphrase's: a few at once, and five wrong PINs lock out both the user's name and the
// client's address for a time that doubles with each further one.
class Logins {
public:
    Logins(UserStore& users, const web::Clock& clock, Sessions::Options sessions,
           PassphraseGate::Options gate = PassphraseGate::Options{});

    struct Outcome {
        enum class Kind {
            accepted,
            refused,    // no such user, disabled, or the wrong PIN: the client is not told which
            busy,       // too many checks at once: retryAfter seconds
            lockedOut,  // too many wrong PINs for the name or from the address: retryAfter seconds
            failed,     // the users could not be read: error
        };
        Kind kind = Kind::refused;
        std::time_t retryAfter = 0;
        std::string user;                        // accepted: the user's name as stored
        UserRole role = UserRole::operatorRole;  // accepted
        Sessions::Opened opened;                 // accepted by login()
        sys::Error error;                        // failed
    };
    // address: the peer's own (never a forwarded one, which the client chooses).
    Outcome login(const std::string& name, std::string_view pin, const std::string& address);
    // The same check as a login (the same gate and lock-outs) without opening a session: a
    // user's consent typed on another user's page (a supervisor's override).
    Outcome confirm(const std::string& name, std::string_view pin, const std::string& address);

    // The session of a request's token, its user read again: nothing when there is none, it
    // has expired, or its user is disabled or gone (every session of theirs then ends). The
    // role is the user's role now.
    sys::Result<std::optional<Sessions::Session>> current(std::string_view token);
    // Ends a session (logout).
    bool logout(std::string_view token) { return sessions_.close(token); }
    [[nodiscard]] std::time_t idle() const noexcept { return sessions_.idle(); }

private:
    bool verify(const std::string& hash, std::string_view pin);

    UserStore& users_;
    const web::Clock& clock_;
    Sessions sessions_;
    PassphraseGate gate_;
    // A hash no PIN opens, checked for names without a user, so a wrong name costs as long
    // as a wrong PIN and the answer's time does not tell which names exist.
    std::once_flag decoyMade_;
    std::string decoy_;
};

}  // namespace kelpo::station
