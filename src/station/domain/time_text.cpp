/*
 * Converts between RFC 3339 text and microseconds since the Unix epoch, all in UTC. Parsing checks
 * every calendar field, then folds the optional fraction and the offset into one UTC instant.
 * Formatting splits an instant into a civil date and a time of day, rounding down, so instants
 * before 1970 still land on the right day. The date conversions start each year in March, which
 * puts the leap day last and makes every 400-year era exactly 146097 days.
 */
#include "station/domain/time_text.hpp"

#include <chrono>
#include <cstdio>

namespace kelpo::station {
namespace {

constexpr Micros kMicrosPerSecond = 1'000'000;
constexpr Micros kMicrosPerHour = 3600 * kMicrosPerSecond;
constexpr Micros kMicrosPerDay = 24 * kMicrosPerHour;

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as months of the previous year. Example 2000-03-01: era 5, yoe 0,
    // doy 0, so the result is 5*146097 - 719468 = 11017 days.
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of daysFromCivil: adding 719468 makes day 0 fall on 0000-03-01, then the era, the year
// of the era, the day of the year and a March-based month are taken off in turn.
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2 ? 1 : 0;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(std::int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Reads exactly n decimal digits starting at at, with no sign allowed; false when the text is too
// short or any of those characters is not a digit.
bool digits(std::string_view s, std::size_t at, std::size_t n, unsigned& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return true;
}

void split(Micros t, std::int64_t& y, unsigned& mo, unsigned& d, Micros& inDay) {
    // Integer division truncates toward zero, so a negative remainder is moved into the previous
    // day: t = -1 gives days -1 and inDay 86399999999, that is 1969-12-31T23:59:59.999999.
    std::int64_t days = t / kMicrosPerDay;
    inDay = t % kMicrosPerDay;
    if (inDay < 0) {
        inDay += kMicrosPerDay;
        --days;
    }
    civilFromDays(days, y, mo, d);
}

}  // namespace

std::optional<Micros> parseRfc3339(std::string_view s) {
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
        !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
        !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
        return std::nullopt;
    }
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 ||
        second > 59) {
        return std::nullopt;
    }
    // Fraction digits are weighted from 100000 downward; after six digits the scale reaches 0, so
    // later digits add nothing. A bare dot or more than nine digits is refused. Example ".25"
    // gives 250000.
    std::size_t at = 19;
    Micros fraction = 0;
    if (at < s.size() && s[at] == '.') {
        ++at;
        const std::size_t start = at;
        Micros scale = 100000;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
            fraction += (s[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        if (at == start || at - start > 9) return std::nullopt;
    }
    if (at >= s.size()) return std::nullopt;
    Micros offset = 0;
    if (s[at] == 'Z' || s[at] == 'z') {
        ++at;
    } else if (s[at] == '+' || s[at] == '-') {
        unsigned oh = 0, om = 0;
        if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(s, at + 4, 2, om) ||
            oh > 23 || om > 59) {
            return std::nullopt;
        }
        // The offset is how far local time runs ahead of UTC, so it is subtracted: 10:00+01:00
        // becomes 09:00Z.
        offset = (static_cast<Micros>(oh) * 60 + om) * 60 * kMicrosPerSecond;
        if (s[at] == '-') offset = -offset;
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != s.size()) return std::nullopt;
    const Micros local = daysFromCivil(year, month, day) * kMicrosPerDay +
                         ((static_cast<Micros>(hour) * 60 + minute) * 60 + second) * kMicrosPerSecond + fraction;
    return local - offset;
}

std::string formatMillis(Micros t) {
    std::int64_t y = 0;
    unsigned mo = 0, d = 0;
    Micros inDay = 0;
    split(t, y, mo, d, inDay);
    const Micros secs = inDay / kMicrosPerSecond;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", static_cast<long long>(y), mo, d,
                  static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                  static_cast<long long>(secs % 60), static_cast<long long>(inDay % kMicrosPerSecond / 1000));
    return buf;
}

Micros hourOf(Micros t) {
    // Rounds down for negative t too: t = -1 first gives 0, which lies above t, so the result is
    // -3600000000.
    Micros h = t / kMicrosPerHour * kMicrosPerHour;
    if (h > t) h -= kMicrosPerHour;
    return h;
}

std::string formatHour(Micros t) {
    std::int64_t y = 0;
    unsigned mo = 0, d = 0;
    Micros inDay = 0;
    split(hourOf(t), y, mo, d, inDay);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:00:00Z", static_cast<long long>(y), mo, d,
                  static_cast<long long>(inDay / kMicrosPerHour));
    return buf;
}

}  // namespace kelpo::station
