/*
 * Keeps sessions in memory in a map from a hash of each token to its session, with every map
 * access under mu_. open stores a new session with a random token and CSRF token, evicting the
 * session seen least recently while the table is full. find ends a session idle too long and
 * otherwise restarts its idle time.
 */
#include "station/sessions.hpp"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>

namespace kelpo::station {
namespace {

// How often idle sessions are dropped (seconds), besides when the table is full.
constexpr std::time_t kSweepEvery = 60;
// 32 random bytes give 43 URL-safe base64 characters without padding; the length macro also counts
// the terminating NUL.
constexpr std::size_t kTokenBytes = 32;

std::string randomText() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
    unsigned char bytes[kTokenBytes];
    randombytes_buf(bytes, sizeof bytes);
    char text[sodium_base64_ENCODED_LEN(kTokenBytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
    sodium_bin2base64(text, sizeof text, bytes, sizeof bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    sodium_memzero(bytes, sizeof bytes);
    return text;
}

}  // namespace

// The map holds only libsodium's generic hash of each token, never the cookie value; every lookup
// hashes the presented token the same way.
std::string Sessions::keyOf(std::string_view token) {
    unsigned char hash[crypto_generichash_BYTES];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(token.data()), token.size(), nullptr,
                       0);
    return std::string(reinterpret_cast<const char*>(hash), sizeof hash);
}

Sessions::Opened Sessions::open(const std::string& user, UserRole role) {
    Opened o{randomText(), Session{user, role, randomText(), clock_.now()}};
    const std::string key = keyOf(o.token);
    std::lock_guard lock(mu_);
    sweep(o.session.lastSeen);
    // A linear scan for the oldest lastSeen, repeated until there is room for the new session.
    while (byKey_.size() >= options_.max) {
        const auto oldest = std::min_element(byKey_.begin(), byKey_.end(), [](const auto& a, const auto& b) {
            return a.second.lastSeen < b.second.lastSeen;
        });
        byKey_.erase(oldest);
    }
    byKey_.emplace(key, o.session);
    return o;
}

std::optional<Sessions::Session> Sessions::find(std::string_view token) {
    if (token.empty()) return std::nullopt;
    const std::string key = keyOf(token);
    const std::time_t now = clock_.now();
    std::lock_guard lock(mu_);
    const auto found = byKey_.find(key);
    if (found == byKey_.end()) return std::nullopt;
    // A clock set back counts as no time passed.
    if (now - found->second.lastSeen >= options_.idle) {
        byKey_.erase(found);
        return std::nullopt;
    }
    // max keeps lastSeen from moving back with the clock; the caller gets a copy.
    found->second.lastSeen = std::max(found->second.lastSeen, now);
    return found->second;
}

bool Sessions::close(std::string_view token) {
    const std::string key = keyOf(token);
    std::lock_guard lock(mu_);
    return byKey_.erase(key) > 0;
}

std::size_t Sessions::closeUser(const std::string& user) {
    std::lock_guard lock(mu_);
    return std::erase_if(byKey_, [&](const auto& kv) { return kv.second.user == user; });
}

std::size_t Sessions::size() const {
    std::lock_guard lock(mu_);
    return byKey_.size();
}

void Sessions::sweep(std::time_t now) {
    // The scan runs only after 60 s have passed, when the clock went back, or when the table is
    // full.
    if (now - lastSweep_ < kSweepEvery && now >= lastSweep_ && byKey_.size() < options_.max) return;
    lastSweep_ = now;
    std::erase_if(byKey_, [&](const auto& kv) { return now - kv.second.lastSeen >= options_.idle; });
}

// The name must be followed by '=' at once: "a=1; kelpo_session=xyz" gives "xyz" for
// kelpo_session, and a longer cookie name that starts with it does not match.
std::string_view cookieValue(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        const auto semi = std::min(header.find(';'), header.size());
        std::string_view pair = header.substr(0, semi);
        header.remove_prefix(std::min(semi + 1, header.size()));
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        if (pair.size() > name.size() && pair.substr(0, name.size()) == name && pair[name.size()] == '=') {
            return pair.substr(name.size() + 1);
        }
    }
    return {};
}

bool sameSecret(std::string_view a, std::string_view b) {
    // Empty input never matches, not even another empty text.
    if (a.size() != b.size() || a.empty()) return false;
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kelpo::station
