#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sys/error.hpp"
#include "platform/web/clock.hpp"
#include "station/passphrase_gate.hpp"

namespace kelpo::station {

// The supervisor passphrase guards edits of the limit sets and finalizing a unit that did
// not pass. The station keeps only a salted hash of it (libsodium's crypto_pwhash_str,
// Argon2id), never the passphrase itself.
class Supervisor {
public:
    Supervisor() = default;
    explicit Supervisor(std::string hash) : hash_(std::move(hash)), gate_(std::make_unique<PassphraseGate>()) {}

    // KELPO_STATION_SUPERVISOR_HASH, or KELPO_STATION_SUPERVISOR_HASH_FILE (owner-only file);
    // neither set: no supervisor, and every guarded change is refused.
    static sys::Result<Supervisor> fromEnvironment();

    [[nodiscard]] bool configured() const noexcept { return !hash_.empty(); }
    // Constant-time in the passphrase's content (libsodium's verify).
    [[nodiscard]] bool accepts(std::string_view passphrase) const;

    struct Check {
        enum class Outcome {
            accepted,
            refused,
            busy,       // too many checks at once: retryAfter seconds
            lockedOut,  // too many wrong guesses from the address: retryAfter seconds
        };
        Outcome outcome = Outcome::refused;
        std::time_t retryAfter = 0;
    };
    // accepts() behind the gate: bounded checks at once, and lock-outs per client address on
    // the station's clock (the request's ctx.clock()).
    [[nodiscard]] Check check(std::string_view passphrase, const std::string& address, const web::Clock& clock) const;

private:
    std::string hash_;
    // Shared by every request thread; the pointer keeps Supervisor movable.
    std::unique_ptr<PassphraseGate> gate_;
};

// A new hash of the passphrase (fresh salt each time); an error only when libsodium
// cannot start or runs out of memory.
sys::Result<std::string> hashPassphrase(std::string_view passphrase);

// Whether the text is a hash this station can check against.
bool looksLikeHash(std::string_view text);

// Longest passphrase or PIN taken: a line a person types, not a file.
inline constexpr std::size_t kMaxSecret = 1024;

// A secret read as one line from standard input (the line end dropped); wiped when dropped.
struct SecretLine {
    std::string text;
    bool read = false;  // false: standard input ended before a line end
    SecretLine() = default;
    SecretLine(const SecretLine&) = delete;
    SecretLine& operator=(const SecretLine&) = delete;
    ~SecretLine();
};
// Reads it; typed at a terminal, the prompt goes to standard error and the typing is not shown.
void readSecretLine(const char* prompt, SecretLine& out);

// kelpo-station --hash-passphrase: reads the passphrase from standard input (one line),
// prints its hash; the exit status.
int hashPassphraseCommand();

}  // namespace kelpo::station
