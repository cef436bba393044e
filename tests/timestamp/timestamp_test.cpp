// Value model, Time/Unix/ToMili, String and the JSON form, for UTC and fixed zones.
// TZ is pinned to a zone far from UTC so that any accidental use of the local zone shows.
#include "timestamp/timestamp.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdio>
#include <limits>
#include <string>

#include "timestamp/tz_scope.hpp"

namespace kelpo::timestamp {
namespace {

// The edges of the internal seconds range, used to probe wrapping and saturation.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

class TimestampTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(testing::zoneDataPresent("Europe/Berlin")) << "zone data missing (tzdata)"; }
    // Set for every test in this file and restored afterwards. A result that wrongly used the
    // local zone would be off by an hour or two.
    testing::TzScope tz_{"Europe/Berlin"};
};

// isZero looks only at seconds and nanoseconds, so any zone on instant zero still counts as zero,
// while one extra nanosecond does not.
TEST_F(TimestampTest, ZeroValueIsInstantZeroInUtcWhateverTheZone) {
    const Timestamp zero;
    EXPECT_TRUE(zero.isZero());
    EXPECT_EQ(zero.seconds(), 0);
    EXPECT_EQ(zero.nanoseconds(), 0);
    EXPECT_EQ(zero.zone().kind(), Zone::Kind::Utc);
    EXPECT_FALSE(zero.monotonic().has_value());

    EXPECT_TRUE(Timestamp::fromInstant(0, 0, Zone::fixed(3600, "X")).isZero());
    EXPECT_TRUE(Timestamp::fromInstant(0, 0, Zone::local()).isZero());
    EXPECT_FALSE(Timestamp::fromInstant(0, 1, Zone::utc()).isZero());
    // The Unix epoch is not the zero value.
    EXPECT_FALSE(Timestamp::fromUnix(0, 0, Zone::utc()).isZero());
}

// Nanoseconds are normalised into [0, 1e9) and the overflow is moved into seconds: 10 s + 2.5e9 ns
// becomes 12 s + 5e8 ns, and 10 s - 1 ns becomes 9 s + 999999999 ns.
TEST_F(TimestampTest, ConstructorsCarryNanosecondsIntoSeconds) {
    const Timestamp a = Timestamp::fromUnix(10, 2'500'000'000, Zone::utc());
    EXPECT_EQ(a.Unix(), 12);
    EXPECT_EQ(a.nanoseconds(), 500'000'000);
    const Timestamp b = Timestamp::fromUnix(10, -1, Zone::utc());
    EXPECT_EQ(b.Unix(), 9);
    EXPECT_EQ(b.nanoseconds(), 999'999'999);
    // Unix 0 is stored as kUnixToInternal seconds from instant zero.
    EXPECT_EQ(Timestamp::fromUnix(0, 0, Zone::utc()).seconds(), Timestamp::kUnixToInternal);
}

TEST_F(TimestampTest, TimeGivesNonZeroValuesUnchanged) {
    // The value carries an odd zone and a monotonic reading, to show that Time() keeps both when
    // the value is not zero.
    const Timestamp t = Timestamp::fromUnix(1'000'000'000, 7, Zone::fixed(-9000, "NDT")).withMonotonic(42);
    EXPECT_EQ(t.Time(), t);
}

// Input Unix seconds and nanoseconds, followed by the expected Unix() and ToMili() results.
struct UnixCase {
    const char* name;
    std::int64_t unixSeconds;
    std::int64_t nanos;
    std::int64_t unix;
    std::int64_t mili;
};

// Nanoseconds are never negative, so Unix() is the floor. ToMili counts toward zero instead: -1 s
// + 998500000 ns is -1.5 ms, which becomes -1, and -1 s + 999999999 ns is -1 ns, which becomes 0.
TEST_F(TimestampTest, UnixFloorsAndToMiliTruncatesTowardZero) {
    const UnixCase cases[] = {
        {"epoch", 0, 0, 0, 0},
        {"1.5 ms before the epoch", -1, 998'500'000, -1, -1},
        {"half a second before the epoch", -1, 500'000'000, -1, -500},
        {"one nanosecond before the epoch", -1, 999'999'999, -1, 0},
        {"1.5 s before the epoch", -2, 500'000'000, -2, -1500},
        {"one second before the epoch", -1, 0, -1, -1000},
        {"1.5 ms after the epoch", 0, 1'500'000, 0, 1},
        {"with all nine digits", 1'000'000'000, 123'456'789, 1'000'000'000, 1'000'000'000'123},
        // Past the nanosecond range of int64 the millisecond count is still exact...
        {"year 318857", 10'000'000'000'000, 999'000'000, 10'000'000'000'000, 10'000'000'000'000'999},
        {"far before year 1", -10'000'000'000'000, 1'000'000, -10'000'000'000'000, -9'999'999'999'999'999},
        // ...and saturates where it no longer fits.
        {"milliseconds overflow", kMax / 1000 + 1, 0, kMax / 1000 + 1, kMax},
        {"milliseconds underflow", kMin / 1000 - 1, 5, kMin / 1000 - 1, kMin},
    };
    for (const UnixCase& c : cases) {
        // The two trailing overflow rows give ToMili saturating at kMax or kMin once seconds times
        // 1000 no longer fits in int64.
        const Timestamp t = Timestamp::fromUnix(c.unixSeconds, c.nanos, Zone::utc());
        EXPECT_EQ(t.Unix(), c.unix) << c.name;
        EXPECT_EQ(t.ToMili(), c.mili) << c.name;
        // The zone does not move the instant.
        EXPECT_EQ(Timestamp::fromUnix(c.unixSeconds, c.nanos, Zone::fixed(-12600, "")).ToMili(), c.mili) << c.name;
    }
}

TEST_F(TimestampTest, UnixOfAnyInstantMapsBackToTheSameInstant) {
    // Instants span all of int64, so the Unix count wraps rather than overflows at the ends.
    for (const std::int64_t unix : {kMax, kMin, kMax - Timestamp::kUnixToInternal, std::int64_t{-1}}) {
        // fromUnix adds kUnixToInternal and Unix subtracts it, so even kMax, which wraps on the
        // way in, comes back unchanged.
        EXPECT_EQ(Timestamp::fromUnix(unix, 0, Zone::utc()).Unix(), unix) << unix;
    }
    // The largest internal instant maps to the largest Unix value that does not wrap.
    EXPECT_EQ(Timestamp::fromInstant(kMax, 0, Zone::utc()).Unix(), kMax - Timestamp::kUnixToInternal);
}

struct StringCase {
    const char* name;
    Timestamp value;
    const char* text;
};

// The form is date, time, an optional fraction with trailing zeros dropped, a ±hhmm offset, then
// the zone name or the offset again, and an optional monotonic reading with a sign and nine
// digits. An offset of 3208 s moves the clock by 53 min 28 s but prints as +0053.
TEST_F(TimestampTest, StringUsesTheDefaultTextForm) {
    const StringCase cases[] = {
        {"utc", Timestamp::fromUnix(1'000'000'000, 0, Zone::utc()), "2001-09-09 01:46:40 +0000 UTC"},
        {"named fixed zone", Timestamp::fromUnix(1'000'000'000, 0, Zone::fixed(7200, "CEST")),
         "2001-09-09 03:46:40 +0200 CEST"},
        {"unnamed fixed zone shows the offset twice", Timestamp::fromUnix(1'000'000'000, 0, Zone::fixed(-9000, "")),
         "2001-09-08 23:16:40 -0230 -0230"},
        {"seconds of an offset are not shown", Timestamp::fromUnix(0, 0, Zone::fixed(3208, "LMT")),
         "1970-01-01 00:53:28 +0053 LMT"},
        {"offset crosses midnight backward", Timestamp::fromUnix(0, 0, Zone::fixed(-3600, "")),
         "1969-12-31 23:00:00 -0100 -0100"},
        {"half second", Timestamp::fromUnix(1'000'000'000, 500'000'000, Zone::utc()),
         "2001-09-09 01:46:40.5 +0000 UTC"},
        {"one nanosecond", Timestamp::fromUnix(1'000'000'000, 1, Zone::utc()),
         "2001-09-09 01:46:40.000000001 +0000 UTC"},
        {"trailing zeros dropped", Timestamp::fromUnix(1'000'000'000, 123'456'780, Zone::utc()),
         "2001-09-09 01:46:40.12345678 +0000 UTC"},
        {"fraction before the epoch", Timestamp::fromUnix(-1, 500'000'000, Zone::utc()),
         "1969-12-31 23:59:59.5 +0000 UTC"},
        {"leap day", Timestamp::fromUnix(951'782'400, 0, Zone::utc()), "2000-02-29 00:00:00 +0000 UTC"},
        {"2100 is no leap year", Timestamp::fromUnix(4'107'456'000 + 86'400, 0, Zone::utc()),
         "2100-03-01 00:00:00 +0000 UTC"},
        {"first second of year 1", Timestamp::fromInstant(1, 0, Zone::utc()), "0001-01-01 00:00:01 +0000 UTC"},
        {"before year 1", Timestamp::fromInstant(-1, 0, Zone::utc()), "0000-12-31 23:59:59 +0000 UTC"},
        {"year 0 is a leap year", Timestamp::fromInstant(-366 * 86'400, 0, Zone::utc()),
         "0000-01-01 00:00:00 +0000 UTC"},
        {"negative year", Timestamp::fromInstant(-367 * 86'400, 0, Zone::utc()), "-0001-12-31 00:00:00 +0000 UTC"},
        {"five-digit year", Timestamp::fromUnix(253'402'300'800, 0, Zone::utc()), "10000-01-01 00:00:00 +0000 UTC"},
        {"last instant", Timestamp::fromInstant(kMax, 0, Zone::utc()), "292277024627-12-06 15:30:07 +0000 UTC"},
        {"first instant", Timestamp::fromInstant(kMin, 0, Zone::utc()), "-292277024626-01-27 08:29:52 +0000 UTC"},
        {"monotonic reading", Timestamp::fromUnix(1'000'000'000, 0, Zone::utc()).withMonotonic(1'234'567),
         "2001-09-09 01:46:40 +0000 UTC m=+0.001234567"},
        {"zero monotonic reading", Timestamp::fromUnix(1'000'000'000, 0, Zone::utc()).withMonotonic(0),
         "2001-09-09 01:46:40 +0000 UTC m=+0.000000000"},
        {"negative monotonic reading", Timestamp::fromUnix(1'000'000'000, 0, Zone::utc()).withMonotonic(-1'500'000'000),
         "2001-09-09 01:46:40 +0000 UTC m=-1.500000000"},
        {"extreme monotonic reading", Timestamp::fromUnix(1'000'000'000, 0, Zone::utc()).withMonotonic(kMin),
         "2001-09-09 01:46:40 +0000 UTC m=-9223372036.854775808"},
    };
    for (const StringCase& c : cases) EXPECT_EQ(c.value.String(), c.text) << c.name;
}

TEST_F(TimestampTest, StringDateAgreesWithTheCLibraryAcrossTheCalendar) {
    // The loop passes Unix values beyond 32 bits to gmtime_r.
    if (sizeof(time_t) < 8) GTEST_SKIP() << "needs 64-bit time_t";
    // From year 1 to past year 9999 in steps that land on every time of day and leap pattern.
    // Instant 0 itself is the zero value, which stands for the epoch.
    constexpr std::int64_t kFirst = -Timestamp::kUnixToInternal + 1;
    // The start of year 10000 plus 400 leap-year lengths, so the range runs well past four-digit
    // years.
    constexpr std::int64_t kLast = 253'402'300'800 + 400LL * 366 * 86'400;
    // 10283377 s is 119 days plus 1777 s, so each step moves the time of day by 1777 s as well as
    // moving the date.
    constexpr std::int64_t kStep = 7'777'777 + 86'400 * 29;
    for (std::int64_t unix = kFirst; unix < kLast; unix += kStep) {
        const auto when = static_cast<time_t>(unix);
        struct tm parts {};
        ASSERT_NE(::gmtime_r(&when, &parts), nullptr);
        char expected[64];
        // tm_year counts from 1900 and tm_mon from 0. %04d zero-pads years below 1000, matching
        // String's four-digit years.
        std::snprintf(expected, sizeof expected, "%04d-%02d-%02d %02d:%02d:%02d +0000 UTC", parts.tm_year + 1900,
                      parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
        // ASSERT stops at the first mismatch instead of reporting thousands of them.
        ASSERT_EQ(Timestamp::fromUnix(unix, 0, Zone::utc()).String(), expected) << unix;
    }
}

// The output is Unix() in decimal: the fraction is floored away, the zone is ignored, and the zero
// value gives "0" because it stands for the epoch.
TEST_F(TimestampTest, MarshalJsonIsTheBareUnixNumber) {
    const StringCase cases[] = {
        {"zero value", Timestamp{}, "0"},
        {"fraction dropped", Timestamp::fromUnix(1'000'000'000, 999'999'999, Zone::utc()), "1000000000"},
        {"floored before the epoch", Timestamp::fromUnix(-1, 500'000'000, Zone::utc()), "-1"},
        {"fixed zone", Timestamp::fromUnix(1'000'000'000, 0, Zone::fixed(7200, "CEST")), "1000000000"},
        {"largest", Timestamp::fromUnix(kMax, 0, Zone::utc()), "9223372036854775807"},
        {"smallest", Timestamp::fromUnix(kMin, 0, Zone::utc()), "-9223372036854775808"},
    };
    for (const StringCase& c : cases) EXPECT_EQ(c.value.MarshalJSON(), c.text) << c.name;
}

struct JsonReadCase {
    const char* text;
    std::int64_t unix;
};

// Text of up to ten bytes, sign included, is read as seconds. Longer text is read as milliseconds
// and divided toward zero, so "-1000000000" (eleven bytes) yields -1000000 s.
TEST_F(TimestampTest, UnmarshalJsonCountsSecondsUpToTenBytesAndMillisecondsBeyond) {
    const JsonReadCase cases[] = {
        {"1000000000", 1'000'000'000},
        {"1000000000000", 1'000'000'000},
        {"1000000000999", 1'000'000'000},
        {"1000000000500", 1'000'000'000},
        {"9999999999", 9'999'999'999},
        {"-999999999", -999'999'999},
        {"-1000000000", -1'000'000},  // eleven bytes with the sign
        {"+1000000000", 1'000'000},
        {"+999999999", 999'999'999},
        {"-0000001500", -1},  // truncated toward zero, not floored
        {"0", 0},
        {"-0", 0},
        {"007", 7},
        {"9223372036854775807", 9'223'372'036'854'775},
        {"-9223372036854775808", -9'223'372'036'854'775},
    };
    for (const JsonReadCase& c : cases) {
        // Starting from a non-default zone, nanoseconds and reading shows that a successful read
        // replaces all of them with a whole-second UTC value.
        Timestamp t = Timestamp::fromUnix(5, 5, Zone::fixed(60, "X")).withMonotonic(5);
        const sys::Status st = t.UnmarshalJSON(c.text);
        ASSERT_TRUE(st.ok()) << c.text << ": " << st.error().message;
        EXPECT_EQ(t, Timestamp::fromUnix(c.unix, 0, Zone::utc())) << c.text;
    }
}

TEST_F(TimestampTest, UnmarshalJsonReadsTheSameInstantAsTheLongForm) {
    Timestamp seconds;
    Timestamp millis;
    ASSERT_TRUE(seconds.UnmarshalJSON("1000000000").ok());
    ASSERT_TRUE(millis.UnmarshalJSON("1000000000000").ok());
    EXPECT_EQ(seconds, millis);
    EXPECT_EQ(seconds.String(), "2001-09-09 01:46:40 +0000 UTC");

    Timestamp negative;
    ASSERT_TRUE(negative.UnmarshalJSON("-1000000000").ok());
    // The eleven-byte text is read as -1000000 s, which is 11 days 13:46:40 before the epoch.
    EXPECT_EQ(negative.String(), "1969-12-20 10:13:20 +0000 UTC");
}

TEST_F(TimestampTest, UnmarshalJsonRejectsAnythingButAnInteger) {
    const char* const cases[] = {
        "\"1000000000\"",
        "1.5",
        "1e9",
        "1E9",
        "1.0",
        "null",
        "true",
        "",
        "+",
        "-",
        "--1",
        "+-1",
        " 1",
        "1 ",
        "1\n",
        "0x10",
        "1_000",
        "[1]",
        "\xd9\xa1",  // an Arabic-Indic digit
        "9223372036854775808",
        "-9223372036854775809",
        "99999999999999999999",
    };
    // A failed read must leave every part of this value untouched, and its message must name
    // UnmarshalJSON.
    const Timestamp before = Timestamp::fromUnix(77, 88, Zone::fixed(600, "TEN")).withMonotonic(99);
    for (const char* text : cases) {
        Timestamp t = before;
        const sys::Status st = t.UnmarshalJSON(text);
        EXPECT_FALSE(st.ok()) << text;
        EXPECT_NE(st.error().message.find("UnmarshalJSON"), std::string::npos) << st.error().message;
        EXPECT_EQ(t, before) << text;
    }
    // A NUL inside the text is not the end of the number.
    Timestamp t = before;
    // The explicit length keeps the NUL in the input, so a parser that stopped at NUL would
    // wrongly accept "12".
    EXPECT_FALSE(t.UnmarshalJSON(std::string_view("12\0", 3)).ok());
    EXPECT_EQ(t, before);
}

TEST_F(TimestampTest, ParseErrorsTellSyntaxFromRange) {
    Timestamp t;
    EXPECT_NE(t.UnmarshalJSON("1.5").error().message.find("invalid syntax"), std::string::npos);
    // One past int64 max is well formed but too big, so the message must say it is out of range
    // rather than bad syntax.
    EXPECT_NE(t.UnmarshalJSON("9223372036854775808").error().message.find("out of range"), std::string::npos);
    // Long input is cut short in the message.
    const std::string longText(10'000, 'x');
    // A 10000-byte input must still give an error message shorter than 200 bytes.
    EXPECT_LT(t.UnmarshalJSON(longText).error().message.size(), 200U);
}

}  // namespace
}  // namespace kelpo::timestamp
