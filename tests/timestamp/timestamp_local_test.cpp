// Behaviour that depends on the C library's local zone, run under three TZ settings:
// a zone with summer time, one with a half-hour offset, and UTC itself.
#include <gtest/gtest.h>
#include <time.h>

#include <array>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "timestamp/timestamp.hpp"
#include "timestamp/tz_scope.hpp"

namespace kelpo::timestamp {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One row per TZ setting. Each text/minutes pair is the String() text and the offset in minutes
// east of UTC that EncodeBinary writes at that instant, e.g. 120 for Berlin at the summer instant
// and -210 for St Johns at the epoch.
struct LocalZone {
    const char* tz;
    // 2001-09-09 01:46:40 UTC (Unix 1000000000) in this zone.
    const char* summerText;
    // Minutes east of UTC, negative to the west: -150 is St Johns' -0230.
    std::int16_t summerMinutes;
    // The Unix epoch in this zone.
    const char* epochText;
    std::int16_t epochMinutes;
    // 1874, before standard time: local mean time with seconds in its offset, except in UTC.
    bool encodesLocalMeanTime;
};

// gtest calls this to print the parameter in failure messages and test listings, showing the zone
// name instead of raw bytes.
void PrintTo(const LocalZone& zone, std::ostream* out) { *out << zone.tz; }

class TimestampLocalTest : public ::testing::TestWithParam<LocalZone> {
protected:
    void SetUp() override {
        // Without the zone file the C library silently uses UTC, so every expectation below would
        // fail for the wrong reason; stopping here names the real cause.
        ASSERT_TRUE(testing::zoneDataPresent(GetParam().tz)) << GetParam().tz << ": zone data missing (tzdata)";
    }
    // A member, so TZ is set when the fixture is constructed, before SetUp and the test body, and
    // restored when it is destroyed after the test.
    testing::TzScope tz_{GetParam().tz};
};

// Builds the expected EncodeBinary output: a leading 0x01 byte, eight big-endian bytes of seconds
// counted from year 1, four zero bytes, then the offset in minutes as a big-endian 16-bit
// two's-complement value.
Bytes binaryForm(std::uint64_t secondsSinceYear1, std::int16_t offsetMinutes) {
    Bytes out{0x01};
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(secondsSinceYear1 >> shift));
    out.insert(out.end(), {0, 0, 0, 0});
    // The cast wraps negative offsets modulo 65536, so -150 becomes 0xFF6A and the UTC marker -1
    // becomes 0xFFFF.
    const auto offset = static_cast<std::uint16_t>(offsetMinutes);
    out.push_back(static_cast<std::uint8_t>(offset >> 8));
    out.push_back(static_cast<std::uint8_t>(offset & 0xff));
    return out;
}

// kUnixToInternal is the internal seconds count at the Unix epoch, so adding it turns Unix
// 1000000000 into the seconds-from-year-1 count that the binary form carries.
constexpr std::uint64_t kSummerSeconds = 1'000'000'000 + Timestamp::kUnixToInternal;
constexpr std::uint64_t kEpochSeconds = Timestamp::kUnixToInternal;

// The default value is instant zero in UTC, yet every accessor checked here reports it as the Unix
// epoch, with String and the binary offset following the local zone.
TEST_P(TimestampLocalTest, ZeroValueStandsForTheEpochInTheLocalZone) {
    const LocalZone& z = GetParam();
    const Timestamp zero;
    EXPECT_EQ(zero.Time(), Timestamp::fromUnix(0, 0, Zone::local()));
    EXPECT_EQ(zero.Unix(), 0);
    EXPECT_EQ(zero.ToMili(), 0);
    EXPECT_EQ(zero.MarshalJSON(), "0");
    EXPECT_EQ(zero.String(), z.epochText);
    EXPECT_EQ(zero.GetBSON(), (BsonDateTime{0x09, 0}));

    const auto encoded = zero.EncodeBinary();
    ASSERT_TRUE(encoded.ok()) << encoded.error().message;
    // The encoded offset is the local offset at the epoch: 60 in Berlin, -210 in St Johns, 0 in
    // UTC.
    EXPECT_EQ(Bytes(encoded->begin(), encoded->end()), binaryForm(kEpochSeconds, z.epochMinutes));

    // Instant zero counts as zero in any zone.
    EXPECT_EQ(Timestamp::fromInstant(0, 0, Zone::fixed(3600, "X")).String(), z.epochText);
}

TEST_P(TimestampLocalTest, JsonReadIsUtcAndXmlReadIsLocal) {
    const LocalZone& z = GetParam();
    Timestamp fromJson;
    // The same ten-digit number is read through both paths, so any difference comes from the zone
    // each reader assigns.
    ASSERT_TRUE(fromJson.UnmarshalJSON("1000000000").ok());
    Timestamp fromXml;
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string("<t>1000000000</t>"));
    ASSERT_TRUE(fromXml.UnmarshalXML(doc.document_element(), XmlStart{"t", {}}).ok());

    EXPECT_EQ(fromJson.Unix(), fromXml.Unix());
    EXPECT_EQ(fromJson.MarshalJSON(), fromXml.MarshalJSON());
    EXPECT_EQ(fromJson.zone().kind(), Zone::Kind::Utc);
    EXPECT_EQ(fromXml.zone().kind(), Zone::Kind::Local);
    EXPECT_EQ(fromJson.String(), "2001-09-09 01:46:40 +0000 UTC");
    EXPECT_EQ(fromXml.String(), z.summerText);

    const auto jsonBytes = fromJson.EncodeBinary();
    const auto xmlBytes = fromXml.EncodeBinary();
    ASSERT_TRUE(jsonBytes.ok());
    ASSERT_TRUE(xmlBytes.ok());
    // A UTC zone is written with offset -1, not 0, so it stays distinct from a local zone that
    // happens to be at +0000. In the UTC row, this line and the next differ only in those last two
    // bytes.
    EXPECT_EQ(Bytes(jsonBytes->begin(), jsonBytes->end()), binaryForm(kSummerSeconds, -1));
    EXPECT_EQ(Bytes(xmlBytes->begin(), xmlBytes->end()), binaryForm(kSummerSeconds, z.summerMinutes));
}

TEST_P(TimestampLocalTest, EncodeBinaryTakesTheLocalOffsetAtTheInstant) {
    const LocalZone& z = GetParam();
    const auto epoch = Timestamp::fromUnix(0, 0, Zone::local()).EncodeBinary();
    ASSERT_TRUE(epoch.ok());
    EXPECT_EQ(Bytes(epoch->begin(), epoch->end()), binaryForm(kEpochSeconds, z.epochMinutes));

    // Unix -3000000000 falls in 1874. Encoding is expected to fail where the local offset then had
    // a seconds part, which the whole-minute field cannot carry, and to succeed in UTC.
    const auto lmt = Timestamp::fromUnix(-3'000'000'000, 0, Zone::local()).EncodeBinary();
    EXPECT_EQ(lmt.ok(), z.encodesLocalMeanTime);
}

// Decoding picks the zone from the offset: -1 gives UTC, the local offset at that instant gives
// the local zone, and any other value gives an unnamed fixed zone of that many minutes.
TEST_P(TimestampLocalTest, DecodeBinaryTakesTheLocalZoneOnlyWhenTheOffsetMatchesAtTheInstant) {
    const LocalZone& z = GetParam();
    Timestamp t;
    ASSERT_TRUE(t.DecodeBinary(binaryForm(kSummerSeconds, z.summerMinutes)).ok());
    EXPECT_EQ(t, Timestamp::fromUnix(1'000'000'000, 0, Zone::local()));
    EXPECT_EQ(t.String(), z.summerText);

    ASSERT_TRUE(t.DecodeBinary(binaryForm(kSummerSeconds, -1)).ok());
    EXPECT_EQ(t.zone().kind(), Zone::Kind::Utc);

    // Adding 60 guarantees an offset the local zone does not have at this instant. Berlin gets
    // 180, which should decode to Zone::fixed(10800, "").
    const auto other = static_cast<std::int16_t>(z.summerMinutes + 60);
    ASSERT_TRUE(t.DecodeBinary(binaryForm(kSummerSeconds, other)).ok());
    EXPECT_EQ(t.zone(), Zone::fixed(other * 60, ""));

    // The epoch offset matches at the epoch; at the summer instant it matches only without summer time.
    ASSERT_TRUE(t.DecodeBinary(binaryForm(kEpochSeconds, z.epochMinutes)).ok());
    EXPECT_EQ(t.zone(), Zone::local());
    ASSERT_TRUE(t.DecodeBinary(binaryForm(kSummerSeconds, z.epochMinutes)).ok());
    // Berlin has 60 at the epoch and 120 in summer, so its branch expects fixed(3600, ""). In UTC
    // both are 0, so it expects the local zone.
    if (z.epochMinutes == z.summerMinutes) {
        EXPECT_EQ(t.zone(), Zone::local());
    } else {
        EXPECT_EQ(t.zone(), Zone::fixed(z.epochMinutes * 60, ""));
    }
}

TEST_P(TimestampLocalTest, NowIsLocalWithAMonotonicReadingThatTheBinaryFormDrops) {
    const time_t before = ::time(nullptr);
    const Timestamp first = Timestamp::Now();
    const Timestamp second = Timestamp::Now();
    const time_t after = ::time(nullptr);

    EXPECT_EQ(first.zone(), Zone::local());
    // Two time() reads bracket the calls, so the whole-second Unix value must fall between them.
    EXPECT_GE(first.Unix(), before);
    EXPECT_LE(first.Unix(), after);
    ASSERT_TRUE(first.monotonic().has_value());
    ASSERT_TRUE(second.monotonic().has_value());
    EXPECT_GE(*first.monotonic(), 0);
    // Two successive Now calls must not go backwards on the monotonic reading.
    EXPECT_GE(*second.monotonic(), *first.monotonic());

    const std::string text = first.String();
    const std::string withoutReading = first.withMonotonic(std::nullopt).String();
    // rfind with position 0 matches only at the start, so the text with the reading must begin
    // with the text without it.
    ASSERT_EQ(text.rfind(withoutReading, 0), 0U) << text;
    // The suffix must be " m=+" followed by whole seconds and exactly nine fraction digits.
    EXPECT_TRUE(std::regex_match(text.substr(withoutReading.size()), std::regex(R"( m=\+[0-9]+\.[0-9]{9})"))) << text;

    const auto encoded = first.EncodeBinary();
    ASSERT_TRUE(encoded.ok()) << encoded.error().message;
    Timestamp back;
    ASSERT_TRUE(back.DecodeBinary(encoded.value()).ok());
    // Decoding keeps the instant and zone but not the monotonic reading, which the binary form
    // does not carry.
    EXPECT_EQ(back, first.withMonotonic(std::nullopt));
    EXPECT_EQ(back.String(), withoutReading);
    EXPECT_EQ(back.String().find(" m="), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Zones, TimestampLocalTest,
                         ::testing::Values(LocalZone{"Europe/Berlin", "2001-09-09 03:46:40 +0200 CEST", 120,
                                                     "1970-01-01 01:00:00 +0100 CET", 60, false},
                                           LocalZone{"America/St_Johns", "2001-09-08 23:16:40 -0230 NDT", -150,
                                                     "1969-12-31 20:30:00 -0330 NST", -210, false},
                                           LocalZone{"UTC", "2001-09-09 01:46:40 +0000 UTC", 0,
                                                     "1970-01-01 00:00:00 +0000 UTC", 0, true}),
                         [](const ::testing::TestParamInfo<LocalZone>& param) {
                             // gtest accepts only letters, digits and underscores in parameter
                             // names, so "Europe/Berlin" becomes "Europe_Berlin".
                             std::string name = param.param.tz;
                             for (char& c : name) {
                                 if (c == '/') c = '_';
                             }
                             return name;
                         });

}  // namespace
}  // namespace kelpo::timestamp
