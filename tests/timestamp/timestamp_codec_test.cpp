// XML, BSON and 15-byte forms for UTC and fixed zones, and the readers' all-or-nothing rule.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "timestamp/timestamp.hpp"
#include "timestamp/tz_scope.hpp"

namespace kelpo::timestamp {
namespace {

using Bytes = std::vector<std::uint8_t>;

class TimestampCodecTest : public ::testing::Test {
protected:
    // The zone data check runs after the tz_ member below has already been constructed with
    // Europe/Berlin; the DecodeBinary test compares a decoded offset against Berlin's, so the
    // tests depend on that zone being loadable.
    void SetUp() override { ASSERT_TRUE(testing::zoneDataPresent("Europe/Berlin")) << "zone data missing (tzdata)"; }
    testing::TzScope tz_{"Europe/Berlin"};
};

// format_raw prints with no indentation or newlines, so the output can be compared against
// one-line expected strings.
std::string serialize(const pugi::xml_node& node) {
    std::ostringstream out;
    node.print(out, "", pugi::format_raw);
    return out.str();
}

// Parse failure is only an EXPECT, so the test goes on; document_element is then a null node,
// which the reader under test has to reject.
pugi::xml_node parseInto(pugi::xml_document& doc, const char* xml) {
    const pugi::xml_parse_result res = doc.load_string(xml);
    EXPECT_TRUE(res) << xml << ": " << res.description();
    return doc.document_element();
}

// Copies the fixed array into a vector so it compares directly with the Bytes column of the cases.
Bytes bytesOf(const std::array<std::uint8_t, kBinarySize>& a) { return Bytes(a.begin(), a.end()); }

// --- XML ---

TEST_F(TimestampCodecTest, MarshalXmlWritesTheStartElementWithUnixSecondsAsText) {
    // Each case names the start element to write and the exact serialized result, so attribute
    // order and escaping are checked together.
    struct Case {
        const char* name;
        Timestamp value;
        XmlStart start;
        const char* xml;
    };
    const Case cases[] = {
        {"attributes kept in order and escaped",
         Timestamp::fromUnix(1'000'000'000, 999, Zone::utc()),
         {"time", {{"unit", "s"}, {"note", "a<b&\"c\""}}},
         "<time unit=\"s\" note=\"a&lt;b&amp;&quot;c&quot;\">1000000000</time>"},
        {"zero value", Timestamp{}, {"t", {}}, "<t>0</t>"},
        {"negative",
         Timestamp::fromUnix(-1, 500'000'000, Zone::fixed(3600, "CET")),
         {"ns:when", {}},
         "<ns:when>-1</ns:when>"},
    };
    // MarshalXML appends a new element under root, which is why the written element is
    // root.first_child() and not root itself.
    for (const Case& c : cases) {
        pugi::xml_document doc;
        pugi::xml_node root = doc.append_child("root");
        const sys::Status st = c.value.MarshalXML(root, c.start);
        ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().message;
        EXPECT_EQ(serialize(root.first_child()), c.xml) << c.name;
        // Reading the name and attributes back must give the same XmlStart, so writing and
        // xmlStartOf agree on attribute order.
        EXPECT_EQ(xmlStartOf(root.first_child()), c.start) << c.name;
    }
}

TEST_F(TimestampCodecTest, MarshalXmlFailsWithoutTouchingTheDocument) {
    struct Case {
        const char* name;
        XmlStart start;
    };
    // Each case is an element or attribute name that XML cannot hold, or a value with a NUL byte;
    // all of them must fail before anything is appended.
    const Case cases[] = {
        {"empty name", {"", {}}},
        {"name starts with a digit", {"1t", {}}},
        {"blank in name", {"a b", {}}},
        {"markup in name", {"a><b", {}}},
        {"empty attribute name", {"t", {{"", "v"}}}},
        {"attribute name with a quote", {"t", {{"a\"", "v"}}}},
        {"NUL in attribute value", {"t", {{"a", std::string("x\0y", 3)}}}},
    };
    const Timestamp value = Timestamp::fromUnix(1'000'000'000, 0, Zone::utc());
    for (const Case& c : cases) {
        pugi::xml_document doc;
        pugi::xml_node root = doc.append_child("root");
        const sys::Status st = value.MarshalXML(root, c.start);
        EXPECT_FALSE(st.ok()) << c.name;
        // Errors name the method that failed; the test only checks that the text "MarshalXML"
        // appears in the message.
        EXPECT_NE(st.error().message.find("MarshalXML"), std::string::npos) << st.error().message;
        // "<root/>" proves that a failing call left no half-written child behind.
        EXPECT_EQ(serialize(doc), "<root/>") << c.name;
    }

    // A null node and a text node cannot take a child element, so both are refused; the text
    // node's document prints unchanged as "<root>x</root>".
    EXPECT_FALSE(value.MarshalXML(pugi::xml_node(), XmlStart{"t", {}}).ok());
    pugi::xml_document doc;
    pugi::xml_node text = doc.append_child("root").append_child(pugi::node_pcdata);
    text.set_value("x");
    EXPECT_FALSE(value.MarshalXML(text, XmlStart{"t", {}}).ok());
    EXPECT_EQ(serialize(doc), "<root>x</root>");
}

// Content is always read as seconds: a 13-digit value is not taken as milliseconds. CDATA and text
// around a comment are joined ("12" then "34" gives 1234), and text inside a nested element is
// skipped.
TEST_F(TimestampCodecTest, UnmarshalXmlCountsSecondsWhateverTheLength) {
    struct Case {
        const char* xml;
        std::int64_t unix;
    };
    const Case cases[] = {
        {"<t>1000000000</t>", 1'000'000'000},
        {"<t>1000000000000</t>", 1'000'000'000'000},  // no millisecond rule
        {"<t unit=\"s\">-1000000000</t>", -1'000'000'000},
        {"<t>+5</t>", 5},
        // The last second a value holds, and the first: the whole int64 range of the year-1 count.
        {"<t>9223371974719179007</t>", std::numeric_limits<std::int64_t>::max() - Timestamp::kUnixToInternal},
        {"<t>-9223372036854775808</t>", std::numeric_limits<std::int64_t>::min()},
        {"<t><![CDATA[12]]>34</t>", 1234},
        {"<t>1<!-- note -->2</t>", 12},
        {"<t>7<x>9</x></t>", 7},  // nested elements are not content
    };
    for (const Case& c : cases) {
        pugi::xml_document doc;
        const pugi::xml_node element = parseInto(doc, c.xml);
        Timestamp t = Timestamp::fromUnix(3, 3, Zone::utc());
        const sys::Status st = t.UnmarshalXML(element, xmlStartOf(element));
        ASSERT_TRUE(st.ok()) << c.xml << ": " << st.error().message;
        EXPECT_EQ(t, Timestamp::fromUnix(c.unix, 0, Zone::local())) << c.xml;
        EXPECT_EQ(t.Unix(), c.unix) << c.xml;
    }
}

// Blanks on either side, fractions, exponents, letters, empty content and a nested-only element
// are all refused. 9223372036854775808 is one past int64 max. 9223371974719179008 is one past the
// largest value accepted in the test above.
TEST_F(TimestampCodecTest, UnmarshalXmlRejectsContentThatIsNotAnInteger) {
    const char* const cases[] = {
        "<t/>",
        "<t></t>",
        "<t> 1</t>",
        "<t>1 </t>",
        "<t>1.5</t>",
        "<t>1e3</t>",
        "<t>abc</t>",
        "<t>9223372036854775808</t>",
        "<t><x>1</x></t>",
        // Past the last instant a value holds: the count would wrap to a time before year 1.
        "<t>9223371974719179008</t>",
        "<t>9223372036854775807</t>",
        "<t>+9223372036854775807</t>",
    };
    const Timestamp before = Timestamp::fromUnix(11, 22, Zone::fixed(-600, "")).withMonotonic(33);
    for (const char* xml : cases) {
        pugi::xml_document doc;
        const pugi::xml_node element = parseInto(doc, xml);
        Timestamp t = before;
        const sys::Status st = t.UnmarshalXML(element, xmlStartOf(element));
        EXPECT_FALSE(st.ok()) << xml;
        // Errors carry the element name in angle brackets, here "<t>".
        EXPECT_NE(st.error().message.find("<t>"), std::string::npos) << st.error().message;
        EXPECT_EQ(t, before) << xml;
    }
}

// The extremes that are read print their own years, never a wrapped one.
TEST_F(TimestampCodecTest, UnmarshalXmlExtremesPrintTheirYears) {
    struct Case {
        const char* xml;
        const char* text;
    };
    const Case cases[] = {
        {"<t>9223371974719179007</t>", "292277024627-12-06 15:30:07 +0000 UTC"},
        {"<t>-9223372036854775808</t>", "-292277022657-01-27 08:29:52 +0000 UTC"},
    };
    for (const Case& c : cases) {
        pugi::xml_document doc;
        const pugi::xml_node element = parseInto(doc, c.xml);
        Timestamp t;
        ASSERT_TRUE(t.UnmarshalXML(element, xmlStartOf(element)).ok()) << c.xml;
        // The extremes are printed from seconds() through fromInstant in UTC, so the check covers
        // the stored count, not the Unix conversion.
        EXPECT_EQ(Timestamp::fromInstant(t.seconds(), 0, Zone::utc()).String(), c.text) << c.xml;
    }
}

// The reader needs an element node: a null node, the text child and the document node itself are
// each refused, and t stays equal to before.
TEST_F(TimestampCodecTest, UnmarshalXmlNeedsAnElement) {
    pugi::xml_document doc;
    const pugi::xml_node element = parseInto(doc, "<t>5</t>");
    const Timestamp before = Timestamp::fromUnix(1, 0, Zone::utc());
    Timestamp t = before;
    EXPECT_FALSE(t.UnmarshalXML(pugi::xml_node(), XmlStart{"t", {}}).ok());
    EXPECT_FALSE(t.UnmarshalXML(element.first_child(), XmlStart{"t", {}}).ok());  // the text node
    EXPECT_FALSE(t.UnmarshalXML(doc, XmlStart{"t", {}}).ok());
    EXPECT_EQ(t, before);
}

// Only the Unix second survives the round trip; the 123 ns and the CEST zone are dropped, as the
// reader sets 0 nanoseconds and the local zone.
TEST_F(TimestampCodecTest, XmlRoundTripKeepsTheUnixSecond) {
    for (const std::int64_t unix : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1'000'000'000'000}}) {
        const Timestamp original = Timestamp::fromUnix(unix, 123, Zone::fixed(7200, "CEST"));
        pugi::xml_document doc;
        ASSERT_TRUE(original.MarshalXML(doc, XmlStart{"when", {{"k", "v"}}}).ok());
        Timestamp back;
        const pugi::xml_node element = doc.document_element();
        ASSERT_TRUE(back.UnmarshalXML(element, xmlStartOf(element)).ok());
        EXPECT_EQ(back.Unix(), unix);
    }
}

// --- BSON ---

TEST_F(TimestampCodecTest, GetBsonGivesAUtcDatetimeOfFlooredMilliseconds) {
    // bytes holds the eight value bytes of the BSON datetime, the int64 millisecond count in
    // little-endian order.
    struct Case {
        const char* name;
        Timestamp value;
        std::int64_t millis;
        std::array<std::uint8_t, 8> bytes;
    };
    // Millis are floored, not truncated toward zero: -1 s plus 998.5 ms is -1.5 ms, which floors
    // to -2, written little-endian as 0xfe followed by seven 0xff.
    const Case cases[] = {
        {"zero value is the epoch", Timestamp{}, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"sub-millisecond digits dropped",
         Timestamp::fromUnix(1'000'000'000, 123'456'789, Zone::utc()),
         1'000'000'000'123,
         {0x7b, 0x10, 0xa5, 0xd4, 0xe8, 0, 0, 0}},
        {"zone does not matter",
         Timestamp::fromUnix(1'000'000'000, 123'456'789, Zone::fixed(-9000, "NDT")),
         1'000'000'000'123,
         {0x7b, 0x10, 0xa5, 0xd4, 0xe8, 0, 0, 0}},
        {"before the epoch rounds down",
         Timestamp::fromUnix(-1, 998'500'000, Zone::utc()),
         -2,
         {0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
    };
    for (const Case& c : cases) {
        const BsonDateTime b = c.value.GetBSON();
        // 0x09 is the BSON UTC datetime type.
        EXPECT_EQ(b.type, 0x09) << c.name;
        EXPECT_EQ(b.millis, c.millis) << c.name;
        EXPECT_EQ(b.valueBytes(), c.bytes) << c.name;
    }
}

TEST_F(TimestampCodecTest, SetBsonReadsDatetimeAndNull) {
    struct Case {
        const char* name;
        std::uint8_t type;
        Bytes value;
        Timestamp expected;
    };
    // Eight 0xff bytes are -1 ms, read as -1 s plus 999'000'000 ns in UTC. The year-1 datetime and
    // BSON null (0x0A, no bytes) both give the zero value Timestamp{}.
    const Case cases[] = {
        {"datetime",
         0x09,
         {0x7b, 0x10, 0xa5, 0xd4, 0xe8, 0, 0, 0},
         Timestamp::fromUnix(1'000'000'000, 123'000'000, Zone::utc())},
        {"one millisecond before the epoch",
         0x09,
         {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
         Timestamp::fromUnix(-1, 999'000'000, Zone::utc())},
        // -62135596800000 ms: 0001-01-01 00:00:00 UTC
        {"datetime of year 1 is the zero value", 0x09, {0x00, 0x28, 0xd3, 0xed, 0x7c, 0xc7, 0xff, 0xff}, Timestamp{}},
        {"null is the zero value", 0x0A, {}, Timestamp{}},
    };
    for (const Case& c : cases) {
        // The target has a zone, nanoseconds and a monotonic reading set, so each expected value
        // shows what SetBSON replaces.
        Timestamp t = Timestamp::fromUnix(9, 9, Zone::fixed(60, "X")).withMonotonic(9);
        const sys::Status st = t.SetBSON(c.type, c.value);
        ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().message;
        EXPECT_EQ(t, c.expected) << c.name;
    }
}

TEST_F(TimestampCodecTest, SetBsonReadsBackWhatGetBsonGave) {
    // The values include 0, negative seconds and the year-1 second -62'135'596'800. Each comes
    // back truncated to 987 ms and in UTC, since BSON keeps milliseconds and no zone.
    for (const std::int64_t unix : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1'000'000'000},
                                    std::int64_t{-62'135'596'800}, std::int64_t{253'402'300'799}}) {
        const Timestamp original = Timestamp::fromUnix(unix, 987'654'321, Zone::fixed(3600, "CET"));
        const BsonDateTime b = original.GetBSON();
        const auto bytes = b.valueBytes();
        Timestamp back;
        ASSERT_TRUE(back.SetBSON(b.type, bytes).ok());
        EXPECT_EQ(back, Timestamp::fromUnix(unix, 987'000'000, Zone::utc())) << unix;
    }
}

TEST_F(TimestampCodecTest, SetBsonRejectsOtherTypesAndWrongLengths) {
    struct Case {
        const char* name;
        std::uint8_t type;
        Bytes value;
    };
    // Any type other than datetime or null is refused, as is a datetime that is not exactly 8
    // bytes or a null that carries bytes.
    const Case cases[] = {
        {"string", 0x02, {2, 0, 0, 0, 'a', 0}},
        {"int64", 0x12, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"timestamp", 0x11, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"short datetime", 0x09, {0, 0, 0, 0, 0, 0, 0}},
        {"long datetime", 0x09, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"empty datetime", 0x09, {}},
        {"null with bytes", 0x0A, {0}},
    };
    const Timestamp before = Timestamp::fromUnix(44, 55, Zone::fixed(120, "")).withMonotonic(66);
    for (const Case& c : cases) {
        Timestamp t = before;
        const sys::Status st = t.SetBSON(c.type, c.value);
        EXPECT_FALSE(st.ok()) << c.name;
        EXPECT_NE(st.error().message.find("SetBSON"), std::string::npos) << st.error().message;
        EXPECT_EQ(t, before) << c.name;
    }
}

// --- 15-byte form ---

TEST_F(TimestampCodecTest, EncodeBinaryLaysOutVersionSecondsNanosAndOffsetMinutes) {
    // The 15 bytes are: a version byte 1, then 8 bytes of seconds, then 4 bytes of nanoseconds and
    // 2 bytes of offset in minutes. The 0x01020304 case shows the nanoseconds are written most
    // significant byte first.
    struct Case {
        const char* name;
        Timestamp value;
        Bytes bytes;
    };
    // UTC is marked with offset 0xffff, while a fixed zone at offset 0 writes 0x0000. For -9000 s:
    // -150 minutes gives 0xff6a. For the year-1 cases, fromInstant(-1) writes all-0xff seconds, so
    // the field holds the internal count and not Unix seconds.
    const Case cases[] = {
        {"utc",
         Timestamp::fromUnix(1'000'000'000, 0, Zone::utc()),
         {0x01, 0x00, 0x00, 0x00, 0x0e, 0xb3, 0x2c, 0xc1, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff}},
        {"nanoseconds",
         Timestamp::fromUnix(1'000'000'000, 0x01020304, Zone::utc()),
         {0x01, 0x00, 0x00, 0x00, 0x0e, 0xb3, 0x2c, 0xc1, 0x00, 0x01, 0x02, 0x03, 0x04, 0xff, 0xff}},
        {"fixed east",
         Timestamp::fromUnix(1'000'000'000, 0, Zone::fixed(3600, "CET")),
         {0x01, 0x00, 0x00, 0x00, 0x0e, 0xb3, 0x2c, 0xc1, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3c}},
        {"fixed west, half hour",
         Timestamp::fromUnix(1'000'000'000, 0, Zone::fixed(-9000, "NDT")),
         {0x01, 0x00, 0x00, 0x00, 0x0e, 0xb3, 0x2c, 0xc1, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0x6a}},
        {"fixed zero offset is not utc",
         Timestamp::fromUnix(1'000'000'000, 0, Zone::fixed(0, "")),
         {0x01, 0x00, 0x00, 0x00, 0x0e, 0xb3, 0x2c, 0xc1, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"largest offset",
         Timestamp::fromUnix(1'000'000'000, 0, Zone::fixed(32767 * 60, "")),
         {0x01, 0x00, 0x00, 0x00, 0x0e, 0xb3, 0x2c, 0xc1, 0x00, 0x00, 0x00, 0x00, 0x00, 0x7f, 0xff}},
        {"smallest offset",
         Timestamp::fromUnix(1'000'000'000, 0, Zone::fixed(-32768 * 60, "")),
         {0x01, 0x00, 0x00, 0x00, 0x0e, 0xb3, 0x2c, 0xc1, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00}},
        {"before year 1",
         Timestamp::fromInstant(-1, 0, Zone::utc()),
         {0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff}},
        {"first instant",
         Timestamp::fromInstant(std::numeric_limits<std::int64_t>::min(), 999'999'999, Zone::utc()),
         {0x01, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3b, 0x9a, 0xc9, 0xff, 0xff, 0xff}},
    };
    for (const Case& c : cases) {
        const auto encoded = c.value.EncodeBinary();
        ASSERT_TRUE(encoded.ok()) << c.name << ": " << encoded.error().message;
        EXPECT_EQ(bytesOf(encoded.value()), c.bytes) << c.name;
    }
}

TEST_F(TimestampCodecTest, EncodeBinaryRejectsOffsetsItCannotCarry) {
    // 30, 90 and -3208 seconds are not whole minutes. -60 is -1 minute, whose 16-bit form 0xffff
    // is the UTC marker. 32768 and -32769 minutes fall just outside the 16-bit range that the
    // largest and smallest offset cases reach.
    for (const std::int32_t offset : {-60, 30, 90, -3208, 32768 * 60, -32769 * 60}) {
        const auto encoded = Timestamp::fromUnix(1'000'000'000, 0, Zone::fixed(offset, "")).EncodeBinary();
        ASSERT_FALSE(encoded.ok()) << offset;
        EXPECT_NE(encoded.error().message.find("EncodeBinary"), std::string::npos);
    }
}

TEST_F(TimestampCodecTest, DecodeBinaryReadsUtcAndFixedZones) {
    Timestamp t;
    const Bytes utc = {0x01, 0x00, 0x00, 0x00, 0x0e, 0xb3, 0x2c, 0xc1, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff};
    ASSERT_TRUE(t.DecodeBinary(utc).ok());
    EXPECT_EQ(t, Timestamp::fromUnix(1'000'000'000, 0, Zone::utc()));

    // -150 minutes is not Berlin's offset in September 2001: a fixed zone without a name.
    const Bytes west = {0x01, 0x00, 0x00, 0x00, 0x0e, 0xb3, 0x2c, 0xc1, 0x00, 0x00, 0x00, 0x07, 0x00, 0xff, 0x6a};
    ASSERT_TRUE(t.DecodeBinary(west).ok());
    // Nanoseconds 0x0700 are 1792, printed as .000001792. The -150 minutes become a fixed zone
    // with no name, which String() shows as the offset "-0230" a second time.
    EXPECT_EQ(t, Timestamp::fromUnix(1'000'000'000, 0x0700, Zone::fixed(-9000, "")));
    EXPECT_EQ(t.String(), "2001-09-08 23:16:40.000001792 -0230 -0230");
}

TEST_F(TimestampCodecTest, BinaryRoundTripKeepsInstantAndOffsetButNotTheName) {
    // 5*3600 + 45*60 is 20700 s, or 345 minutes, a whole number of minutes, so encoding succeeds.
    // Only the name "NPT" is lost on the way back.
    const Timestamp named = Timestamp::fromUnix(-123'456'789, 42, Zone::fixed(5 * 3600 + 45 * 60, "NPT"));
    const auto encoded = named.EncodeBinary();
    ASSERT_TRUE(encoded.ok());
    Timestamp back;
    ASSERT_TRUE(back.DecodeBinary(encoded.value()).ok());
    EXPECT_EQ(back, Timestamp::fromUnix(-123'456'789, 42, Zone::fixed(5 * 3600 + 45 * 60, "")));
}

TEST_F(TimestampCodecTest, DecodeBinaryRejectsMalformedInput) {
    auto valid = [] {
        return Bytes{0x01, 0x00, 0x00, 0x00, 0x0e, 0xb3, 0x2c, 0xc1, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff};
    };
    struct Case {
        const char* name;
        Bytes bytes;
    };
    // The cases are built from one valid form by changing a single byte or the length, so each one
    // fails for exactly one reason: version, size or nanoseconds.
    std::vector<Case> cases = {{"empty", {}}, {"version only", {0x01}}};
    Bytes v2 = valid();
    v2[0] = 2;
    cases.push_back({"version 2", v2});
    Bytes v0 = valid();
    v0[0] = 0;
    cases.push_back({"version 0", v0});
    Bytes shortForm = valid();
    shortForm.pop_back();
    cases.push_back({"14 bytes", shortForm});
    Bytes longForm = valid();
    longForm.push_back(0);
    cases.push_back({"16 bytes", longForm});
    // Bytes 9 to 12 become 0x3b9aca00; the comment above gives that value as one billion, which is
    // one past the largest nanosecond value.
    Bytes billion = valid();  // nanoseconds 1000000000
    billion[9] = 0x3b;
    billion[10] = 0x9a;
    billion[11] = 0xca;
    billion[12] = 0x00;
    cases.push_back({"nanoseconds past the second", billion});
    // 0xff in the top nanosecond byte makes the field negative if it is read as a signed 32-bit
    // number, and too large if it is read as unsigned; either way it is refused.
    Bytes negativeNanos = valid();
    negativeNanos[9] = 0xff;
    cases.push_back({"nanoseconds with the top bit set", negativeNanos});

    const Timestamp before = Timestamp::fromUnix(31, 41, Zone::fixed(5400, "")).withMonotonic(59);
    for (const Case& c : cases) {
        Timestamp t = before;
        const sys::Status st = t.DecodeBinary(c.bytes);
        EXPECT_FALSE(st.ok()) << c.name;
        EXPECT_NE(st.error().message.find("DecodeBinary"), std::string::npos) << st.error().message;
        // Every rejected input leaves the whole value, monotonic reading included, equal to
        // before, so the reader is all-or-nothing.
        EXPECT_EQ(t, before) << c.name;
    }
}

}  // namespace
}  // namespace kelpo::timestamp
