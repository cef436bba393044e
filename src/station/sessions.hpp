#pragma once

#include <cstddef>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/web/clock.hpp"
#include "station/access.hpp"

namespace kelpo::station {

// The sessions of logged-in users, kept in the server's memory: a restart logs everyone
// out, which a station survives (a badge scan and a PIN), while a table would cost a write
// on every request to keep the idle time and would keep live secrets in the database. Each
// request still reads the user's row, so a user disabled anywhere (another station, the
// user command) loses their sessions at once.
class Sessions {
public:
    struct Options {
        std::time_t idle = 12 * 3600;  // seconds without a request that end a session
        std::size_t max = 10000;       // sessions kept; when full, the one idle longest ends
    };

    struct Session {
        std::string user;
        UserRole role = UserRole::operatorRole;
        std::string csrf;  // what every write sends back in X-CSRF-Token
        std::time_t lastSeen = 0;
    };

    struct Opened {
        std::string token;  // the cookie's value; the table keeps only its hash
        Session session;
    };

    Sessions(const web::Clock& clock, Options options) : clock_(clock), options_(options) {}
    Sessions(const Sessions&) = delete;
    Sessions& operator=(const Sessions&) = delete;

    // A new session for the user, with fresh random token and CSRF token.
    Opened open(const std::string& user, UserRole role);
    // The session of the token, its idle time started again; nothing when there is none or it
    // has been idle too long (it then ends).
    std::optional<Session> find(std::string_view token);
    // Ends the session of the token (logout); false when there was none.
    bool close(std::string_view token);
    // Ends every session of the user (disabled); how many ended.
    std::size_t closeUser(const std::string& user);
    [[nodiscard]] std::size_t size() const;
    [[nodiscard]] std::time_t idle() const noexcept { return options_.idle; }

private:
    static std::string keyOf(std::string_view token);
    void sweep(std::time_t now);

    const web::Clock& clock_;
    const Options options_;
    mutable std::mutex mu_;
    std::map<std::string, Session> byKey_;  // hash of the token -> session
    std::time_t lastSweep_ = 0;
};

// The name of the session cookie.
inline constexpr std::string_view kSessionCookie = "kelpo_session";

// The value of one cookie in a Cookie header ("a=1; kelpo_session=...; b=2"); empty when
// absent.
std::string_view cookieValue(std::string_view header, std::string_view name);

// Equal texts, compared in time that does not depend on where they differ.
bool sameSecret(std::string_view a, std::string_view b);

}  // namespace kelpo::station
