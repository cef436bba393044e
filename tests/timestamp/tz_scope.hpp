#pragma once

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace kelpo::testing {

// Whether the zone database holds tz. Without it the C library quietly falls back to UTC.
inline bool zoneDataPresent(const std::string& tz) {
    return ::access(("/usr/share/zoneinfo/" + tz).c_str(), R_OK) == 0;
}

// Sets TZ for the C library's local zone and restores the previous setting on exit.
class TzScope {
public:
    explicit TzScope(const char* tz) {
        if (const char* old = ::getenv("TZ")) saved_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~TzScope() {
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    TzScope(const TzScope&) = delete;
    TzScope& operator=(const TzScope&) = delete;

private:
    std::optional<std::string> saved_;
};

}  // namespace kelpo::testing
