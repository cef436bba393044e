/*
 * Holds an instant as seconds since the start of year 1 plus nanoseconds, together with a zone and
 * an optional monotonic reading. It converts that instant to and from text, JSON, XML, BSON and a
 * fixed 15-byte binary form. Unix seconds are moved to and from the internal origin with wrapping
 * addition, and floorDiv and floorMod keep nanoseconds within 0 to 999999999 even for negative
 * inputs. Every encoder starts from Time(), which turns the zero value into the Unix epoch in the
 * local zone. Local offsets come from the C library's TZ rules at the instant in question.
 */
#include "timestamp/timestamp.hpp"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>

namespace kelpo::timestamp {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kNanosPerMilli = 1'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

// Instants span the whole int64 range; moving between the year-1 and the Unix origin wraps
// (two's complement) instead of overflowing, so a Unix count always comes back unchanged.
std::int64_t wrapAdd(std::int64_t a, std::int64_t b) {
    // Unsigned addition is defined to wrap, so the value cast back is the two's complement sum.
    // Adding kUnixToInternal and then subtracting it returns any start value exactly.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
std::int64_t unixFromInstant(std::int64_t seconds) { return wrapAdd(seconds, -Timestamp::kUnixToInternal); }
std::int64_t instantFromUnix(std::int64_t unixSeconds) { return wrapAdd(unixSeconds, Timestamp::kUnixToInternal); }

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    // C++ division truncates toward zero, so one is subtracted when there is a remainder and the
    // signs differ; for example, floorDiv(-1, 86400) is -1, not 0.
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
std::int64_t floorMod(std::int64_t a, std::int64_t b) {
    const std::int64_t r = a % b;
    // The result takes the divisor's sign; for example, floorMod(-1, 86400) is 86399.
    return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
}

sys::Error timestampError(std::string message) { return sys::Error{std::move(message), 0}; }

// Input shown inside an error: bounded, control bytes escaped.
std::string quoted(std::string_view text) {
    constexpr std::size_t kShown = 40;
    std::string out = "\"";
    // Only the first 40 bytes are shown; longer input is followed by "...".
    for (const char c : text.substr(0, kShown)) {
        const auto u = static_cast<unsigned char>(c);
        // Quotes and backslashes are escaped as well, so the shown text cannot close the
        // surrounding quotes; a tab, for example, shows as \x09.
        if (u < 0x20 || u == 0x7f || c == '"' || c == '\\') {
            constexpr char kHex[] = "0123456789abcdef";
            out += "\\x";
            out += kHex[u >> 4];
            out += kHex[u & 0xf];
        } else {
            out += c;
        }
    }
    if (text.size() > kShown) out += "...";
    out += '"';
    return out;
}

// A signed decimal integer: optional sign, at least one digit, nothing else.
sys::Result<std::int64_t> parseInt64(std::string_view op, std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        i = 1;
    }
    // A lone sign, or empty text, has no digit.
    if (i == text.size()) return timestampError(std::string(op) + ": parse " + quoted(text) + ": invalid syntax");
    // The negative limit is 2^63, one more than the positive limit, so the most negative int64
    // still parses.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : static_cast<std::uint64_t>(kInt64Max);
    std::uint64_t magnitude = 0;
    bool overflow = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') {
            return timestampError(std::string(op) + ": parse " + quoted(text) + ": invalid syntax");
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // magnitude*10+digit exceeds limit exactly when magnitude exceeds (limit-digit)/10, so
        // this is tested before multiplying and nothing wraps. Later bytes are still scanned, so a
        // non-digit after an overflow reports invalid syntax rather than out of range.
        if (!overflow && magnitude > (limit - digit) / 10) overflow = true;
        if (!overflow) magnitude = magnitude * 10 + digit;
    }
    if (overflow) return timestampError(std::string(op) + ": parse " + quoted(text) + ": value out of range");
    if (!negative) return static_cast<std::int64_t>(magnitude);
    return static_cast<std::int64_t>(0 - magnitude);  // wraps to kInt64Min for 2^63
}

struct LocalZoneInfo {
    std::int32_t offset = 0;
    std::string abbreviation;
};

// The C library's local zone (TZ) at a Unix second. Instants the C library cannot convert
// (outside time_t, or years beyond int) take the rule of the nearest one it can.
LocalZoneInfo localZoneAt(std::int64_t unixSeconds) {
    constexpr std::int64_t kYearsLimit = std::int64_t{1} << 55;  // well inside tm_year
    const std::int64_t lo = std::max<std::int64_t>(-kYearsLimit, std::numeric_limits<time_t>::min());
    const std::int64_t hi = std::min<std::int64_t>(kYearsLimit, std::numeric_limits<time_t>::max());
    const auto when = static_cast<time_t>(std::clamp(unixSeconds, lo, hi));
    struct tm parts {};
    // If localtime_r still fails, the offset is 0 and the name is "UTC".
    if (::localtime_r(&when, &parts) == nullptr) return LocalZoneInfo{0, "UTC"};
    // tm_gmtoff and tm_zone are the offset and abbreviation in force at that very instant, so
    // daylight saving is applied per instant.
    return LocalZoneInfo{static_cast<std::int32_t>(parts.tm_gmtoff),
                         parts.tm_zone != nullptr ? std::string(parts.tm_zone) : std::string()};
}

void appendPadded(std::string& out, std::uint64_t value, int width) {
    char digits[24];
    const auto res = std::to_chars(std::begin(digits), std::end(digits), value);
    const auto length = static_cast<int>(res.ptr - digits);
    // Zeros pad on the left up to width, and longer numbers are never cut; for example, 12345 at
    // width 4 stays 12345.
    for (int i = length; i < width; ++i) out += '0';
    out.append(digits, res.ptr);
}

std::uint64_t magnitudeOf(std::int64_t v) {
    // Negating in unsigned arithmetic also handles the most negative value, whose magnitude does
    // not fit in int64.
    return v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

// "+hhmm" / "-hhmm"; seconds of an offset are not shown.
void appendOffset(std::string& out, std::int32_t offset) {
    out += offset < 0 ? '-' : '+';
    const std::uint64_t a = magnitudeOf(offset);
    // For example, offset -19800 gives -0530; any leftover seconds are dropped.
    appendPadded(out, a / 3600, 2);
    appendPadded(out, a / 60 % 60, 2);
}

struct Civil {
    std::int64_t year;
    int month, day, hour, minute, second;
};

// Proleptic Gregorian calendar from day counts, valid over the whole int64 range of seconds.
Civil civilFrom(std::int64_t seconds, std::int32_t offset) {
    std::int64_t days = floorDiv(seconds, kSecondsPerDay);
    // The offset is added to the second of the day, never to the raw seconds, so it cannot
    // overflow even at the int64 limits; any carry moves the day count instead.
    std::int64_t secondOfDay = floorMod(seconds, kSecondsPerDay) + offset;
    days += floorDiv(secondOfDay, kSecondsPerDay);
    secondOfDay = floorMod(secondOfDay, kSecondsPerDay);

    // Count from 0000-03-01 so that the leap day ends each 400-year era's year.
    const std::int64_t z = days + 306;
    // This is floor division by 146097, the number of days in 400 years, and it also holds for
    // negative z.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t dayOfEra = z - era * 146097;
    // Corrects for leap days so every day of an era maps to a year 0 to 399. Day 1460, the leap
    // day ending the first four-year cycle, stays in yearOfEra 3.
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // mp counts months from March, 0 to 11, and 153 days span five months of that March-based
    // year. For example, seconds 0 gives z 306, mp 10, month 1, day 1, year 1.
    const std::int64_t mp = (5 * dayOfYear + 2) / 153;
    const auto day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February belong to the next calendar year, because the counted year starts in
    // March.
    const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    const auto sod = static_cast<int>(secondOfDay);
    return Civil{year, month, day, sod / 3600, sod / 60 % 60, sod % 60};
}

// Time() in milliseconds since the epoch: exact, rounded as asked, saturated at the int64 limits.
std::int64_t millisTruncated(std::int64_t unixSeconds, std::int32_t nanos) {
    std::int64_t whole = 0;
    std::int64_t result = 0;
    // With non-negative seconds or no fraction, the result is seconds*1000 plus the whole
    // milliseconds of the fraction.
    if (unixSeconds >= 0 || nanos == 0) {
        if (__builtin_mul_overflow(unixSeconds, 1000, &whole)) return unixSeconds < 0 ? kInt64Min : kInt64Max;
        if (__builtin_add_overflow(whole, nanos / kNanosPerMilli, &result)) return kInt64Max;
        return result;
    }
    // Negative with a fraction: the fraction counts toward the epoch, so truncate its complement.
    if (__builtin_mul_overflow(unixSeconds + 1, 1000, &whole)) return kInt64Min;
    if (__builtin_sub_overflow(whole, (kNanosPerSecond - nanos) / kNanosPerMilli, &result)) return kInt64Min;
    return result;
}

std::int64_t millisFloored(std::int64_t unixSeconds, std::int32_t nanos) {
    std::int64_t whole = 0;
    std::int64_t result = 0;
    // nanos is never negative here, so adding its whole milliseconds floors the result; -2 s plus
    // 0.5005 s gives -1500.
    if (__builtin_mul_overflow(unixSeconds, 1000, &whole)) return unixSeconds < 0 ? kInt64Min : kInt64Max;
    if (__builtin_add_overflow(whole, nanos / kNanosPerMilli, &result)) return kInt64Max;
    return result;
}

std::int64_t clockNanos(clockid_t clock) {
    struct timespec ts {};
    ::clock_gettime(clock, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec;
}

// Monotonic readings count from here; taken while the program loads.
const std::int64_t kProcessStart = clockNanos(CLOCK_MONOTONIC);

}  // namespace

XmlStart xmlStartOf(pugi::xml_node element) {
    XmlStart start{element.name(), {}};
    for (const pugi::xml_attribute a : element.attributes()) start.attributes.push_back({a.name(), a.value()});
    return start;
}

std::array<std::uint8_t, 8> BsonDateTime::valueBytes() const {
    // Lowest byte first, the little-endian int64 that a BSON datetime holds.
    std::array<std::uint8_t, 8> out{};
    auto v = static_cast<std::uint64_t>(millis);
    for (auto& b : out) {
        b = static_cast<std::uint8_t>(v & 0xff);
        v >>= 8;
    }
    return out;
}

Timestamp Timestamp::fromInstant(std::int64_t secondsSinceYear1, std::int64_t nanos, Zone zone) {
    Timestamp t;
    // Nanoseconds outside 0 to 999999999 carry into the seconds; for example, nanos -1 gives
    // seconds minus 1 and nanos 999999999.
    t.seconds_ = wrapAdd(secondsSinceYear1, floorDiv(nanos, kNanosPerSecond));
    t.nanos_ = static_cast<std::int32_t>(floorMod(nanos, kNanosPerSecond));
    t.zone_ = std::move(zone);
    return t;
}

Timestamp Timestamp::fromUnix(std::int64_t unixSeconds, std::int64_t nanos, Zone zone) {
    return fromInstant(instantFromUnix(unixSeconds), nanos, std::move(zone));
}

Timestamp Timestamp::Now() {
    struct timespec wall {};
    ::clock_gettime(CLOCK_REALTIME, &wall);
    const std::int64_t mono = clockNanos(CLOCK_MONOTONIC);
    Timestamp t = fromUnix(static_cast<std::int64_t>(wall.tv_sec), wall.tv_nsec, Zone::local());
    // The monotonic reading is stored as nanoseconds counted from kProcessStart.
    t.mono_ = mono - kProcessStart;
    return t;
}

Timestamp Timestamp::withMonotonic(std::optional<std::int64_t> reading) const {
    Timestamp t = *this;
    // nullopt removes the reading; only the copy changes.
    t.mono_ = reading;
    return t;
}

std::int32_t Timestamp::offsetSeconds() const {
    switch (zone_.kind()) {
        case Zone::Kind::Utc:
            return 0;
        case Zone::Kind::Local:
            // The local offset depends on the instant, so the rule in force at seconds_ is used.
            return localZoneAt(unixFromInstant(seconds_)).offset;
        case Zone::Kind::Fixed:
            return zone_.offset();
    }
    return 0;
}

Timestamp Timestamp::Time() const {
    if (isZero()) return fromUnix(0, 0, Zone::local());
    return *this;
}

std::int64_t Timestamp::Unix() const { return unixFromInstant(Time().seconds_); }

std::int64_t Timestamp::ToMili() const {
    const Timestamp t = Time();
    // Truncates toward zero, while GetBSON floors; the two differ only for times before the epoch
    // that have a fraction.
    return millisTruncated(unixFromInstant(t.seconds_), t.nanos_);
}

std::string Timestamp::String() const {
    const Timestamp t = Time();
    std::int32_t offset = 0;
    std::string abbreviation;
    switch (t.zone_.kind()) {
        case Zone::Kind::Utc:
            abbreviation = "UTC";
            break;
        case Zone::Kind::Local: {
            LocalZoneInfo info = localZoneAt(unixFromInstant(t.seconds_));
            offset = info.offset;
            abbreviation = std::move(info.abbreviation);
            break;
        }
        case Zone::Kind::Fixed:
            offset = t.zone_.offset();
            abbreviation = t.zone_.name();
            break;
    }
    // The civil fields come from the internal seconds and the offset kept apart, as civilFrom adds
    // the offset only to the second of the day.
    const Civil c = civilFrom(t.seconds_, offset);

    std::string out;
    out.reserve(64);
    // Years before 1 print with a minus sign and at least four digits: year -5 shows as -0005 and
    // year 0 as 0000.
    if (c.year < 0) out += '-';
    appendPadded(out, magnitudeOf(c.year), 4);
    out += '-';
    appendPadded(out, static_cast<std::uint64_t>(c.month), 2);
    out += '-';
    appendPadded(out, static_cast<std::uint64_t>(c.day), 2);
    out += ' ';
    appendPadded(out, static_cast<std::uint64_t>(c.hour), 2);
    out += ':';
    appendPadded(out, static_cast<std::uint64_t>(c.minute), 2);
    out += ':';
    appendPadded(out, static_cast<std::uint64_t>(c.second), 2);
    if (t.nanos_ != 0) {
        std::string fraction;
        appendPadded(fraction, static_cast<std::uint64_t>(t.nanos_), 9);
        // Trailing zeros are dropped, so 500000000 ns prints as .5; a zero fraction prints nothing
        // at all.
        fraction.erase(fraction.find_last_not_of('0') + 1);
        out += '.';
        out += fraction;
    }
    out += ' ';
    appendOffset(out, offset);
    out += ' ';
    // A zone with no abbreviation, such as an unnamed fixed zone, shows its offset in that place
    // too, for example +0530 +0530.
    if (abbreviation.empty()) {
        appendOffset(out, offset);
    } else {
        out += abbreviation;
    }
    if (t.mono_) {
        out += " m=";
        out += *t.mono_ < 0 ? '-' : '+';
        const std::uint64_t m = magnitudeOf(*t.mono_);
        // Whole seconds, then nine fraction digits; for example, 1500000000 ns prints as
        // m=+1.500000000.
        appendPadded(out, m / kNanosPerSecond, 1);
        out += '.';
        appendPadded(out, m % kNanosPerSecond, 9);
    }
    return out;
}

std::string Timestamp::MarshalJSON() const {
    char digits[24];
    // The JSON form is whole Unix seconds only, so nanoseconds, zone and monotonic reading are
    // lost.
    const auto res = std::to_chars(std::begin(digits), std::end(digits), Unix());
    return std::string(digits, res.ptr);
}

sys::Status Timestamp::UnmarshalJSON(std::string_view text) {
    auto parsed = parseInt64("UnmarshalJSON", text);
    if (!parsed) return parsed.error();
    std::int64_t seconds = *parsed;
    // Ten characters hold every second count up to the year 2286; longer numbers are milliseconds.
    constexpr std::size_t kMillisLength = 11;
    // Length includes any sign. 1700000000000 has 13 characters and becomes 1700000000 seconds,
    // and "-1234567890" with its sign also has 11 characters, so it is read as milliseconds; the
    // division truncates toward zero.
    if (text.size() >= kMillisLength) seconds /= 1000;
    *this = fromUnix(seconds, 0, Zone::utc());
    return {};
}

namespace {

bool isXmlNameStart(unsigned char c) {
    // Bytes of 0x80 or more pass, so UTF-8 names are admitted without being decoded.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
}
bool isXmlNameChar(unsigned char c) { return isXmlNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }
bool isXmlName(std::string_view name) {
    if (name.empty() || !isXmlNameStart(static_cast<unsigned char>(name[0]))) return false;
    return std::all_of(name.begin(), name.end(), [](char c) { return isXmlNameChar(static_cast<unsigned char>(c)); });
}

}  // namespace

sys::Status Timestamp::MarshalXML(pugi::xml_node parent, const XmlStart& start) const {
    // Everything is checked before the document is touched, so a failure leaves no partial element.
    if (!isXmlName(start.name)) return timestampError("MarshalXML: invalid element name " + quoted(start.name));
    for (const XmlAttribute& a : start.attributes) {
        if (!isXmlName(a.name)) {
            return timestampError("MarshalXML <" + start.name + ">: invalid attribute name " + quoted(a.name));
        }
        // set_value takes a C string, which would end at a NUL byte.
        if (a.value.find('\0') != std::string::npos) {
            return timestampError("MarshalXML <" + start.name + ">: attribute " + a.name + " holds a NUL byte");
        }
    }
    if (!parent) return timestampError("MarshalXML <" + start.name + ">: no parent node");
    pugi::xml_node element = parent.append_child(start.name.c_str());
    if (!element) return timestampError("MarshalXML <" + start.name + ">: parent node cannot hold an element");
    for (const XmlAttribute& a : start.attributes) element.append_attribute(a.name.c_str()).set_value(a.value.c_str());
    // The element's text is the JSON form, whole Unix seconds.
    element.append_child(pugi::node_pcdata).set_value(MarshalJSON().c_str());
    return {};
}

sys::Status Timestamp::UnmarshalXML(pugi::xml_node element, const XmlStart& start) {
    if (element.type() != pugi::node_element) {
        return timestampError("UnmarshalXML <" + start.name + ">: decoder is not at an element");
    }
    // Character data directly inside the element; nested elements and comments are not content.
    std::string text;
    for (const pugi::xml_node child : element.children()) {
        // Text pieces are joined in order, so "12<!--x-->34" gives 1234. Surrounding whitespace is
        // kept and makes parseInt64 report invalid syntax.
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
    }
    const std::string op = "UnmarshalXML <" + start.name + ">";
    auto parsed = parseInt64(op, text);
    if (!parsed) return parsed.error();
    // Seconds past the last instant the year-1 count holds would wrap to a time long before
    // the epoch; they are refused, as the JSON reader refuses what it cannot hold.
    if (*parsed > kInt64Max - kUnixToInternal) {
        return timestampError(op + ": parse " + quoted(text) + ": value out of range");
    }
    *this = fromUnix(*parsed, 0, Zone::local());
    return {};
}

BsonDateTime Timestamp::GetBSON() const {
    const Timestamp t = Time();
    // Floors toward negative infinity, as the BSON datetime counts milliseconds.
    return BsonDateTime{BsonDateTime::kType, millisFloored(unixFromInstant(t.seconds_), t.nanos_)};
}

sys::Status Timestamp::SetBSON(std::uint8_t type, std::span<const std::uint8_t> value) {
    if (type == kBsonNull) {
        // A null element carries no value bytes and resets the timestamp to the zero value.
        if (!value.empty()) {
            return timestampError("SetBSON: null element with " + std::to_string(value.size()) + " value bytes");
        }
        *this = Timestamp{};
        return {};
    }
    if (type != BsonDateTime::kType) {
        char hex[8];
        // Written in hex without leading zeros, for example 0x2.
        const auto res = std::to_chars(std::begin(hex), std::end(hex), type, 16);
        return timestampError("SetBSON: cannot read BSON element type 0x" + std::string(hex, res.ptr) +
                              " into a timestamp");
    }
    if (value.size() != 8) {
        return timestampError("SetBSON: datetime needs 8 value bytes, got " + std::to_string(value.size()));
    }
    std::uint64_t raw = 0;
    // Bytes are read last first, which undoes the little-endian order that valueBytes writes.
    for (std::size_t i = 8; i-- > 0;) raw = (raw << 8) | value[i];
    const auto millis = static_cast<std::int64_t>(raw);
    *this = fromUnix(floorDiv(millis, 1000), floorMod(millis, 1000) * kNanosPerMilli, Zone::utc());
    return {};
}

sys::Result<std::array<std::uint8_t, kBinarySize>> Timestamp::EncodeBinary() const {
    const Timestamp t = Time();
    // Offsets are stored as whole minutes in an int16, with -1 reserved for the UTC zone.
    std::int16_t offsetMinutes = -1;  // the UTC zone
    if (t.zone_.kind() != Zone::Kind::Utc) {
        const std::int32_t offset = t.offsetSeconds();
        if (offset % 60 != 0) return timestampError("EncodeBinary: zone offset has fractional minute");
        const std::int32_t minutes = offset / 60;
        // -1 belongs to UTC, so a real offset of -1 minute is refused, along with any offset
        // beyond the int16 range.
        if (minutes < -32768 || minutes == -1 || minutes > 32767) {
            return timestampError("EncodeBinary: unexpected zone offset");
        }
        offsetMinutes = static_cast<std::int16_t>(minutes);
    }
    std::array<std::uint8_t, kBinarySize> out{};
    out[0] = 1;  // version
    // Big-endian layout: bytes 1 to 8 hold the internal seconds (not Unix seconds), bytes 9 to 12
    // the nanoseconds, and bytes 13 and 14 the offset in minutes.
    const auto seconds = static_cast<std::uint64_t>(t.seconds_);
    for (std::size_t i = 0; i < 8; ++i) out[1 + i] = static_cast<std::uint8_t>(seconds >> (56 - 8 * i));
    const auto nanos = static_cast<std::uint32_t>(t.nanos_);
    for (std::size_t i = 0; i < 4; ++i) out[9 + i] = static_cast<std::uint8_t>(nanos >> (24 - 8 * i));
    const auto offset = static_cast<std::uint16_t>(offsetMinutes);
    out[13] = static_cast<std::uint8_t>(offset >> 8);
    out[14] = static_cast<std::uint8_t>(offset & 0xff);
    return out;
}

sys::Status Timestamp::DecodeBinary(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return timestampError("DecodeBinary: no data");
    // The version byte is checked before the length, so a different version is reported as such
    // whatever its size.
    if (bytes[0] != 1) return timestampError("DecodeBinary: unsupported version " + std::to_string(bytes[0]));
    if (bytes.size() != kBinarySize) {
        return timestampError("DecodeBinary: invalid length " + std::to_string(bytes.size()));
    }
    std::uint64_t seconds = 0;
    for (std::size_t i = 1; i <= 8; ++i) seconds = (seconds << 8) | bytes[i];
    std::uint32_t nanos = 0;
    for (std::size_t i = 9; i <= 12; ++i) nanos = (nanos << 8) | bytes[i];
    if (nanos >= kNanosPerSecond) return timestampError("DecodeBinary: nanoseconds out of range");
    // The cast to int16 restores the sign, so bytes ff ff read back as -1, the UTC marker.
    const auto offsetMinutes = static_cast<std::int16_t>((bytes[13] << 8) | bytes[14]);

    const auto instant = static_cast<std::int64_t>(seconds);
    Zone zone;
    if (offsetMinutes != -1) {
        const std::int32_t offset = offsetMinutes * 60;
        // An offset equal to the local zone's at that instant decodes as the local zone, and any
        // other as an unnamed fixed zone. The marker -1 leaves the zone default-constructed.
        zone = offset == localZoneAt(unixFromInstant(instant)).offset ? Zone::local() : Zone::fixed(offset, {});
    }
    *this = fromInstant(instant, nanos, std::move(zone));
    return {};
}

}  // namespace kelpo::timestamp
