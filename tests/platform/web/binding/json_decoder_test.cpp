/*
 * Tests decodeJson, which binds one string field of a top-level JSON object into out. Each table
 * row runs through the shared DecoderCases fixture, and Binds adds the rule that a failing decode
 * leaves out untouched. The tables cover key matching, duplicate keys, top-level shapes, field
 * types, malformed input, data after the value, text decoding and skipped values. Separate tests
 * cover the nesting bound and the wording of the error.
 */
#include "platform/web/binding/json_decoder.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/web/binding/decoder_cases.hpp"

namespace kelpo::web {
namespace {

using namespace decoder_cases;

// Instantiates the shared fixture with decodeJson as the decoder under test.
class JsonCases : public DecoderCases<decodeJson> {};

// expectBinds already compares out with the expected field. This adds that a failed decode never
// writes out, even when a good value came before the error.
TEST_P(JsonCases, Binds) {
    const std::string out = expectBinds();
    if (!GetParam().ok) {
        EXPECT_EQ(out, kUntouched) << "a failed binding must not touch the field";
    }
}

std::string str(const char* s) { return s; }

// A key matches the field's name or its JSON key, ignoring ASCII case, after JSON escapes are
// decoded. A non-ASCII character that some case folding maps to s is no match, and only top-level
// keys count.
INSTANTIATE_TEST_SUITE_P(
    KeysAndCase, JsonCases,
    ::testing::Values(Case{"lower", R"({"sn":"77"})", true, "77"}, Case{"exact", R"({"SN":"77"})", true, "77"},
                      Case{"mixed", R"({"Sn":"77"})", true, "77"}, Case{"mixed2", R"({"sN":"77"})", true, "77"},
                      Case{"escapedKey", R"({"\u0053n":"5"})", true, "5"},
                      Case{"nonAsciiFoldIsNoMatch", "{\"\xC5\xBFn\":\"1\"}", true, std::nullopt},
                      Case{"otherKeysIgnored", R"({"a":"1","snx":"2","s":"3"})", true, std::nullopt},
                      Case{"nestedKeyIsNotTheField", R"({"x":{"sn":"1"}})", true, std::nullopt},
                      Case{"emptyString", R"({"sn":""})", true, ""},
                      Case{"whitespace", " \t\r\n{ \"sn\" : \"7\" }", true, "7"}));

// Among matching keys the last one with a string value wins, whatever its case. A later null keeps
// the earlier value, and the exact spelling in FieldSpec gets no priority.
INSTANTIATE_TEST_SUITE_P(Duplicates, JsonCases,
                         ::testing::Values(Case{"lastWins", R"({"sn":"1","sn":"2"})", true, "2"},
                                           Case{"lastWinsWhateverItsCase", R"({"SN":"1","sn":"2"})", true, "2"},
                                           Case{"exactDoesNotBeatLater", R"({"sn":"1","SN":"2","Sn":"3"})", true, "3"},
                                           Case{"laterNullKeepsEarlier", R"({"sn":"1","SN":null})", true, "1"},
                                           Case{"nullThenString", R"({"sn":null,"sn":"4"})", true, "4"}));

// A top-level null or an object without the field succeeds without writing. Every other top-level
// value fails, and so does an empty or blank body or a leading byte order mark.
INSTANTIATE_TEST_SUITE_P(
    TopLevel, JsonCases,
    ::testing::Values(Case{"nullBindsNothing", "null", true, std::nullopt},
                      Case{"fieldNull", R"({"sn":null})", true, std::nullopt},
                      Case{"emptyObject", "{}", true, std::nullopt}, Case{"empty", "", false, std::nullopt},
                      Case{"blank", "  \n", false, std::nullopt}, Case{"array", "[1]", false, std::nullopt},
                      Case{"string", R"("sn")", false, std::nullopt}, Case{"number", "5", false, std::nullopt},
                      Case{"bool", "true", false, std::nullopt},
                      Case{"byteOrderMark", "\xEF\xBB\xBF{\"sn\":\"1\"}", false, std::nullopt}));

// The field must be a string or null. Any other type fails, even after a valid string for the same
// key, and out stays untouched.
INSTANTIATE_TEST_SUITE_P(FieldTypes, JsonCases,
                         ::testing::Values(Case{"number", R"({"sn":5})", false, std::nullopt},
                                           Case{"float", R"({"sn":5.5})", false, std::nullopt},
                                           Case{"bool", R"({"sn":false})", false, std::nullopt},
                                           Case{"object", R"({"sn":{"a":"1"}})", false, std::nullopt},
                                           Case{"array", R"({"sn":["1"]})", false, std::nullopt},
                                           Case{"wrongTypeAfterGoodValue", R"({"sn":"1","sn":2})", false, std::nullopt},
                                           Case{"hugeNumber", R"({"sn":1e400})", false, std::nullopt}));

// A syntax error fails the whole decode, even when it lies in a value that is otherwise ignored.
INSTANTIATE_TEST_SUITE_P(Malformed, JsonCases,
                         ::testing::Values(Case{"truncatedObject", R"({"sn":"77")", false, std::nullopt},
                                           Case{"truncatedString", R"({"sn":"77)", false, std::nullopt},
                                           Case{"missingColon", R"({"sn" "77"})", false, std::nullopt},
                                           Case{"trailingComma", R"({"sn":"77",})", false, std::nullopt},
                                           Case{"singleQuotes", R"({'sn':'77'})", false, std::nullopt},
                                           Case{"comment", R"({/*c*/"sn":"77"})", false, std::nullopt},
                                           Case{"badEscape", R"({"sn":"\q"})", false, std::nullopt},
                                           Case{"controlCharacter", str("{\"sn\":\"a\nb\"}"), false, std::nullopt},
                                           Case{"badNumberInIgnoredKey", R"({"x":01,"sn":"1"})", false, std::nullopt},
                                           Case{"errorInIgnoredValue", R"({"x":[1,],"sn":"1"})", false, std::nullopt}));

// Decoding stops after the first complete top-level value, so whatever follows, even invalid
// bytes, never affects the result.
INSTANTIATE_TEST_SUITE_P(WhatFollowsTheValue, JsonCases,
                         ::testing::Values(Case{"garbage", R"({"sn":"1"}xyz)", true, "1"},
                                           Case{"secondValue", R"({"sn":"1"}{"sn":"2"})", true, "1"},
                                           Case{"brokenSecondValue", "{\"sn\":\"1\"}{\"sn\":\xff", true, "1"},
                                           Case{"afterNull", "null garbage", true, std::nullopt}));

// Each invalid UTF-8 byte becomes one replacement character, so the truncated two-byte sequence
// gives two. Escapes are decoded, and a valid surrogate pair joins into one character. A lone or
// mismatched surrogate becomes a replacement, and the escape after it is read afresh. A key with a
// bad byte is not sn.
INSTANTIATE_TEST_SUITE_P(
    Text, JsonCases,
    ::testing::Values(
        Case{"utf8Kept", "{\"sn\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\"}", true, "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        Case{"invalidByte",
             "{\"sn\":\"a\xFF"
             "b\"}",
             true,
             "a\xEF\xBF\xBD"
             "b"},
        Case{"truncatedSequenceOnePerByte", "{\"sn\":\"\xE2\x82x\"}", true, "\xEF\xBF\xBD\xEF\xBF\xBDx"},
        Case{"encodedSurrogate", "{\"sn\":\"\xED\xA0\x80\"}", true, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        Case{"overlong", "{\"sn\":\"\xC0\xAF\"}", true, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        Case{"invalidInKey", "{\"s\xFFn\":\"1\",\"sn\":\"2\"}", true, "2"},
        Case{"escapes", R"({"sn":"a\"\\\/\b\f\n\r\t\u0041"})", true, "a\"\\/\b\f\n\r\tA"},
        Case{"surrogatePair", R"({"sn":"\ud83d\ude00"})", true, "\xF0\x9F\x98\x80"},
        Case{"loneHighSurrogate", R"({"sn":"\ud800"})", true, "\xEF\xBF\xBD"},
        Case{"loneLowSurrogate", R"({"sn":"\udc00A"})", true,
             "\xEF\xBF\xBD"
             "A"},
        Case{"highThenNonLow", R"({"sn":"\ud800\u0041"})", true,
             "\xEF\xBF\xBD"
             "A"},
        Case{"highThenHighThenLow", R"({"sn":"\ud800\ud83d\ude00"})", true, "\xEF\xBF\xBD\xF0\x9F\x98\x80"}));

// Values under other keys are skipped without converting their numbers, so huge, tiny or very long
// numbers pass, and an sn nested inside them does not bind.
INSTANTIATE_TEST_SUITE_P(
    IgnoredValues, JsonCases,
    ::testing::Values(Case{"nested", R"({"x":{"a":[1,{"b":null,"sn":5}],"c":true},"sn":"7"})", true, "7"},
                      Case{"hugeNumber", R"({"x":1e400,"y":-1E+999,"sn":"7"})", true, "7"},
                      Case{"longInteger", R"({"x":123456789012345678901234567890,"sn":"7"})", true, "7"},
                      Case{"tinyNumber", R"({"x":1e-400,"sn":"7"})", true, "7"},
                      Case{"numbersInsideStringsUntouched", R"({"sn":"1e400"})", true, "1e400"}));

// For example, nested(2) gives {"x":[[]],"sn":"7"}: the value of x holds depth arrays, one inside
// the next, within the top-level object.
std::string nested(std::size_t depth) {
    return R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"sn":"7"})";
}

// Counting the object, kMaxJsonDepth - 1 arrays put the innermost one at exactly kMaxJsonDepth
// levels.
TEST(JsonDepth, IgnoredValuesMayNestToTheBound) {
    std::string out;
    // The object itself is one level.
    ASSERT_TRUE(decodeJson(nested(kMaxJsonDepth - 1), kSN, out).ok());
    EXPECT_EQ(out, "7");
}

// One level past the bound fails, and so do a million unclosed brackets or braces. In every case
// out stays untouched.
TEST(JsonDepth, DeeperFailsCleanly) {
    std::string out = kUntouched;
    EXPECT_FALSE(decodeJson(nested(kMaxJsonDepth), kSN, out).ok());
    EXPECT_FALSE(decodeJson(std::string(1'000'000, '['), kSN, out).ok());
    EXPECT_FALSE(decodeJson("{\"x\":" + std::string(1'000'000, '{'), kSN, out).ok());
    EXPECT_EQ(out, kUntouched);
}

// The error for a wrong field type must mention JSON, so that the message names the body's format.
TEST(JsonErrors, NameTheBody) {
    std::string out;
    const sys::Status st = decodeJson(R"({"sn":5})", kSN, out);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message.find("JSON"), std::string::npos) << st.error().message;
}

}  // namespace
}  // namespace kelpo::web
