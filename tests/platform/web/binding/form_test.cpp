/*
 * Tests the form binding helpers: query parsing, checking and parsing of media types, and reading
 * a body up to a size limit. Every query case runs through both firstQueryValue and parseQuery, so
 * both must accept and reject the same input and report the same first sn. Media types are checked
 * against valid and invalid tables, and two tests look at the parsed type and parameters. The body
 * tests vary the chunk size of a StringSource, so the limit and read errors must not depend on how
 * the body arrives.
 */
#include "platform/web/binding/form.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/web/binding/body_sources.hpp"

namespace kelpo::web {
namespace {

using testing::StringSource;

// One row of the query table; sn is compared only when ok says parsing succeeds.
struct QueryCase {
    const char* label;
    std::string query;
    bool ok;
    std::optional<std::string> sn;  // the first value of "sn"
};

// Lets gtest print a case by its label instead of its raw bytes.
void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.label; }

class QueryCases : public ::testing::TestWithParam<QueryCase> {};

// Both entry points follow one set of rules.
TEST_P(QueryCases, FirstValueOfSn) {
    const QueryCase& c = GetParam();
    auto first = firstQueryValue(c.query, "sn");
    auto all = parseQuery(c.query);
    ASSERT_EQ(first.ok(), c.ok);
    ASSERT_EQ(all.ok(), c.ok);
    if (!c.ok) return;
    EXPECT_EQ(*first, c.sn);
    // first() gives a pointer that is null when the key is absent; turning it into an optional
    // lets both results be compared with the same sn.
    const std::string* viaAll = all->first("sn");
    EXPECT_EQ(viaAll ? std::optional<std::string>(*viaAll) : std::nullopt, c.sn);
}

// A key matches only after decoding, so the escaped %73n matches while SN and s+n do not. A key
// with no equals sign gets an empty value. Any malformed escape or a semicolon fails the whole
// query, even one that comes after sn.
INSTANTIATE_TEST_SUITE_P(
    Query, QueryCases,
    ::testing::Values(
        QueryCase{"plain", "sn=5", true, "5"}, QueryCase{"keyCaseMatters", "SN=5", true, std::nullopt},
        QueryCase{"plusAndPercent", "sn=a+b%20c%2Bd", true, "a b c+d"}, QueryCase{"escapedKey", "%73n=9", true, "9"},
        QueryCase{"plusInKey", "s+n=1&sn=2", true, "2"}, QueryCase{"emptyValue", "sn=", true, ""},
        QueryCase{"noEquals", "sn", true, ""}, QueryCase{"firstOfSeveral", "sn=1&x=0&sn=2", true, "1"},
        QueryCase{"emptyPairs", "&&sn=3&", true, "3"}, QueryCase{"equalsInValue", "sn=1=2", true, "1=2"},
        QueryCase{"rawBytes", "sn=%FF%00", true, std::string("\xFF\0", 2)}, QueryCase{"empty", "", true, std::nullopt},
        QueryCase{"badEscape", "a%zz", false, std::nullopt}, QueryCase{"shortEscape", "sn=%4", false, std::nullopt},
        QueryCase{"escapeAtEnd", "sn=1%", false, std::nullopt},
        QueryCase{"badEscapeAfterTheValue", "sn=1&x=%G0", false, std::nullopt},
        QueryCase{"badEscapeInKey", "s%n=1", false, std::nullopt}, QueryCase{"semicolon", "a;b", false, std::nullopt},
        QueryCase{"semicolonAfterTheValue", "sn=1&a=b;c", false, std::nullopt}));

// parseQuery keeps every pair in input order, duplicates included, and first() returns the
// earliest pair with that key.
TEST(Query, KeepsOrderAndEveryValue) {
    auto values = parseQuery("a=1&b=2&a=3&c");
    ASSERT_TRUE(values.ok());
    const std::vector<std::pair<std::string, std::string>> want{{"a", "1"}, {"b", "2"}, {"a", "3"}, {"c", ""}};
    EXPECT_EQ(values->entries(), want);
    ASSERT_NE(values->first("a"), nullptr);
    EXPECT_EQ(*values->first("a"), "1");
    EXPECT_EQ(values->first("d"), nullptr);
}

// The error message must quote the bad escape itself.
TEST(Query, ErrorNamesTheEscape) {
    auto values = parseQuery("a%zz");
    ASSERT_FALSE(values.ok());
    EXPECT_NE(values.error().message.find("%zz"), std::string::npos) << values.error().message;
}

struct MediaCase {
    const char* label;
    std::string value;
    bool ok;
};

void PrintTo(const MediaCase& c, std::ostream* os) { *os << c.label; }

class MediaTypeCases : public ::testing::TestWithParam<MediaCase> {};

TEST_P(MediaTypeCases, WellFormed) {
    const MediaCase& c = GetParam();
    const sys::Status st = checkMediaType(c.value);
    EXPECT_EQ(st.ok(), c.ok) << (st.ok() ? "" : st.error().message);
}

// Valid forms include a bare type with no slash, blanks around separators and around the equals
// sign, a trailing semicolon, and one parameter repeated with the same value.
INSTANTIATE_TEST_SUITE_P(Valid, MediaTypeCases,
                         ::testing::Values(MediaCase{"plain", "application/json", true},
                                           MediaCase{"charset", "application/json; charset=utf-8", true},
                                           MediaCase{"quotedValue", "a/b;c=\"x\"", true},
                                           MediaCase{"emptyQuotedValue", "a/b; c=\"\"", true},
                                           MediaCase{"spacesAround", "  text/plain ;  charset = utf-8  ", true},
                                           MediaCase{"trailingSemicolon", "a/b;", true},
                                           MediaCase{"singleToken", "text", true},
                                           MediaCase{"upperCase", "Application/JSON", true},
                                           MediaCase{"sameParameterTwice", "a/b; c=1; c=1", true},
                                           MediaCase{"extendedParameter", "a/b; title*=UTF-8''%c2%a3", true}));

// A repeated parameter with a different value fails, while identical repeats pass. The last row is
// expected to succeed because braces and these symbols are token characters, which makes the input
// a single-token type.
INSTANTIATE_TEST_SUITE_P(
    Invalid, MediaTypeCases,
    ::testing::Values(MediaCase{"noSubtype", "text/", false}, MediaCase{"parameterWithoutValue", "a/b; c", false},
                      MediaCase{"emptyValue", "a/b; c=", false}, MediaCase{"unterminatedQuote", "a/b; c=\"x", false},
                      MediaCase{"lineEndInQuote", "a/b; c=\"x\ry\"", false}, MediaCase{"noType", "/b", false},
                      MediaCase{"empty", "", false}, MediaCase{"spaceInType", "a b/c", false},
                      MediaCase{"twoSlashes", "a/b/c", false}, MediaCase{"garbageAfterSubtype", "a/b c", false},
                      MediaCase{"differentValuesTwice", "a/b; c=1; c=2", false},
                      MediaCase{"twoSemicolons", "a/b; ;", false}, MediaCase{"nonAscii", "a/\xC3\xA9", false},
                      MediaCase{"garbage", "<html>", false}, MediaCase{"bracesAreTokenCharacters", "}{%$", true}));

// Expects a lowercased type and lowercased parameter names, so Boundary is absent. Backslash
// escapes in quoted values must be resolved, the name*= value percent-decoded, and the pieces f*0
// and f*1* joined in order.
TEST(MediaType, GivesLowerCaseTypeAndDecodedParameters) {
    auto mt = parseMediaType(
        "Multipart/Form-Data; Boundary=\"a b\\\"c\"; path=\"C:\\dev\"; name*=UTF-8''%73n; "
        "f*0=\"ab\"; f*1*=%63d");
    ASSERT_TRUE(mt.ok()) << mt.error().message;
    EXPECT_EQ(mt->type, "multipart/form-data");
    const auto param = [&](const char* name) {
        const std::string* v = mt->param(name);
        return v ? *v : std::string("<absent>");
    };
    EXPECT_EQ(param("boundary"), "a b\"c");
    EXPECT_EQ(param("path"), "C:\\dev");  // a backslash before an ordinary character stays
    EXPECT_EQ(param("name"), "sn");
    EXPECT_EQ(param("f"), "abcd");
    EXPECT_EQ(param("Boundary"), "<absent>");
}

// When both filename and filename* are present, the extended value wins.
TEST(MediaType, ExtendedValueReplacesPlainOne) {
    auto mt = parseMediaType("form-data; filename=\"a.txt\"; filename*=utf-8''b%20c.txt");
    ASSERT_TRUE(mt.ok());
    ASSERT_NE(mt->param("filename"), nullptr);
    EXPECT_EQ(*mt->param("filename"), "b c.txt");
}

// Chunks of 1, 3 and 1 MiB bytes show that a body of exactly the 100-byte limit is accepted
// however the source splits it.
TEST(ReadBodyLimited, ReadsUpToTheLimit) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
        StringSource src(std::string(100, 'x'), chunk);
        auto body = readBodyLimited(src, 100);
        ASSERT_TRUE(body.ok()) << chunk;
        EXPECT_EQ(body->size(), 100u);
    }
}

// With 1000 bytes on offer and a limit of 100, reading must stop at byte 101, the first one that
// proves the body too large; served() counts the bytes pulled from the source.
TEST(ReadBodyLimited, OneByteMoreIsTooLargeAndReadingStopsThere) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
        StringSource src(std::string(1000, 'x'), chunk);
        auto body = readBodyLimited(src, 100);
        ASSERT_FALSE(body.ok());
        EXPECT_NE(body.error().message.find("too large"), std::string::npos);
        EXPECT_EQ(src.served(), 101u) << chunk;
    }
}

// The source serves 10-byte reads and fails at offset 25. The reads cover 0 to 10 and 10 to 20,
// and the third would reach 30, so it fails. Its code, 104, must reach the caller unchanged.
TEST(ReadBodyLimited, ReadErrorIsPassedOn) {
    StringSource src(std::string(50, 'x'), 10, 25);
    auto body = readBodyLimited(src, kMaxUrlEncodedBodyBytes);
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error().code, 104);
}

}  // namespace
}  // namespace kelpo::web
