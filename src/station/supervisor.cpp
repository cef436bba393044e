/*
 * Hashes and checks the supervisor passphrase in libsodium's Argon2id string format, and loads the
 * stored hash at start-up. fromEnvironment takes the hash from exactly one of three sources: an
 * inline variable, a file named by a variable, or a credential file. With no source it returns a
 * Supervisor that has neither hash nor gate. check runs accepts behind the PassphraseGate, and the
 * gate's Turn must be told the result so that wrong guesses count toward a lock-out. The
 * command-line helpers read one secret line from standard input, with echo off at a terminal, and
 * print a fresh hash.
 */
#include "station/supervisor.hpp"

#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>

#include "station/settings.hpp"

namespace kelpo::station {
namespace {

sys::Status startSodium() {
    // sodium_init returns a negative value only on failure; it may be called again once started,
    // which is why each entry point calls startSodium.
    if (sodium_init() < 0) return sys::Error{"libsodium cannot start", 0};
    return {};
}

}  // namespace

bool looksLikeHash(std::string_view text) {
    // The hash must fit libsodium's output buffer together with its NUL, so text of
    // crypto_pwhash_STRBYTES bytes or more is refused. The prefix admits only the Argon2id form
    // that crypto_pwhash_str writes.
    return text.size() < crypto_pwhash_STRBYTES && text.substr(0, 10) == "$argon2id$";
}

sys::Result<std::string> hashPassphrase(std::string_view passphrase) {
    if (auto st = startSodium(); !st) return st.error();
    char out[crypto_pwhash_STRBYTES];
    // The interactive limits are recorded inside the hash string, so verifying later uses whatever
    // limits a given hash was made with.
    if (crypto_pwhash_str(out, passphrase.data(), passphrase.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
        return sys::Error{"the passphrase could not be hashed (out of memory)", 0};
    }
    return std::string(out);
}

bool Supervisor::accepts(std::string_view passphrase) const {
    // Without a hash nothing is accepted. An empty or over-long passphrase is refused before any
    // Argon2 work is spent on it.
    if (hash_.empty() || passphrase.empty() || passphrase.size() > kMaxSecret) return false;
    if (!startSodium()) return false;
    return crypto_pwhash_str_verify(hash_.c_str(), passphrase.data(), passphrase.size()) == 0;
}

Supervisor::Check Supervisor::check(std::string_view passphrase, const std::string& address,
                                    const web::Clock& clock) const {
    // A default Supervisor has no gate, so every check is refused and nothing is counted.
    if (!gate_) return {Check::Outcome::refused, 0};
    auto entered = gate_->enter(address, clock);
    if (const auto* wait = std::get_if<PassphraseGate::Wait>(&entered)) {
        // The gate answered Wait instead of a turn, so accepts is not run at all; retryAfter
        // carries the gate's seconds.
        return {wait->lockedOut ? Check::Outcome::lockedOut : Check::Outcome::busy, wait->seconds};
    }
    auto& turn = std::get<PassphraseGate::Turn>(entered);
    const bool ok = accepts(passphrase);
    // Reporting the outcome back to the turn is what lets the gate count wrong guesses per
    // address.
    turn.result(ok);
    return {ok ? Check::Outcome::accepted : Check::Outcome::refused, 0};
}

sys::Result<Supervisor> Supervisor::fromEnvironment() {
    const char* inlineHash = std::getenv("KELPO_STATION_SUPERVISOR_HASH");
    const char* fileSetting = std::getenv("KELPO_STATION_SUPERVISOR_HASH_FILE");
    const bool hasInline = inlineHash != nullptr && *inlineHash != '\0';
    const bool hasFileSetting = fileSetting != nullptr && *fileSetting != '\0';
    // The unit passes it as a systemd credential (LoadCredential=supervisor-hash:...).
    const auto credential = credentialFile("supervisor-hash");
    // The sources are counted: for example, the inline variable plus the credential gives 2 and an
    // error, so no source silently wins.
    if (int(hasInline) + int(hasFileSetting) + int(credential.has_value()) > 1) {
        return sys::Error{
            "set one of KELPO_STATION_SUPERVISOR_HASH, KELPO_STATION_SUPERVISOR_HASH_FILE and the "
            "credential \"supervisor-hash\", not more",
            0};
    }
    std::string hash;
    // Names the source in the error below; it keeps the inline variable's name for the hasInline
    // branch.
    std::string which = "KELPO_STATION_SUPERVISOR_HASH";
    if (hasInline) {
        hash = inlineHash;
    } else if (hasFileSetting || credential) {
        which = hasFileSetting ? "KELPO_STATION_SUPERVISOR_HASH_FILE" : "the credential \"supervisor-hash\"";
        // The 4096 bound caps how much is read from the file; readSecretFile decides any other
        // failure.
        auto text = readSecretFile(which, hasFileSetting ? std::string(fileSetting) : *credential, 4096);
        if (!text) return text.error();
        hash = text.value();
    } else {
        // No source at all gives an unconfigured Supervisor, not an error.
        return Supervisor{};
    }
    // Checked after reading, so a raw passphrase or a garbled value in the setting stops start-up
    // instead of making every later check fail.
    if (!looksLikeHash(hash)) {
        return sys::Error{which + " is not a passphrase hash (make one with kelpo-station --hash-passphrase)", 0};
    }
    return Supervisor{std::move(hash)};
}

void readSecretLine(const char* prompt, SecretLine& out) {
    // Typed at a terminal, the secret is not shown.
    termios saved{};
    // Echo is switched off only when standard input is a terminal whose attributes could be read;
    // piped input is read as it comes.
    const bool terminal = ::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        std::fprintf(stderr, "%s: ", prompt);
    }
    // getline fails only when it extracts no character, so read is false only on input that ended
    // before anything came.
    out.read = static_cast<bool>(std::getline(std::cin, out.text));
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fprintf(stderr, "\n");
    }
    // Drops the carriage return of a CRLF line end so it does not become part of the secret.
    if (!out.text.empty() && out.text.back() == '\r') out.text.pop_back();
}

// Zeroes the bytes in the string's current buffer before the string frees it.
SecretLine::~SecretLine() { sodium_memzero(text.data(), text.size()); }

int hashPassphraseCommand() {
    SecretLine secret;
    readSecretLine("supervisor passphrase", secret);
    std::string& line = secret.text;
    // Input that ended with nothing read is a usage error with status 2; an empty typed line falls
    // through to the length check below, which also returns 2.
    if (!secret.read && line.empty()) {
        std::fprintf(stderr, "kelpo-station --hash-passphrase: type the passphrase on standard input\n");
        return 2;
    }
    if (line.empty() || line.size() > kMaxSecret) {
        std::fprintf(stderr, "kelpo-station --hash-passphrase: the passphrase must be 1 to %zu bytes\n", kMaxSecret);
        return 2;
    }
    auto hash = hashPassphrase(line);
    if (!hash) {
        std::fprintf(stderr, "kelpo-station --hash-passphrase: %s\n", hash.error().message.c_str());
        return 1;
    }
    // Only the hash goes to standard output, while the prompt went to standard error, so the
    // output can be captured as it is.
    std::printf("%s\n", hash.value().c_str());
    return 0;
}

}  // namespace kelpo::station
