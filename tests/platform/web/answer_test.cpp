/*
 * Checks encodeAnswer and appendJsonString. Keys must come out sorted by raw bytes, with no
 * spaces. A value that has MarshalJSON must be inserted as its own text. Strings must be quoted
 * with escapes for HTML-sensitive characters and the line and paragraph separators, and invalid
 * UTF-8 must be replaced.
 */
#include "platform/web/answer.hpp"

#include <gtest/gtest.h>

namespace kelpo::web {
namespace {

// Any type with a MarshalJSON method returning text; the test expects that text written as is,
// without quotes.
struct Marshals {
    std::string MarshalJSON() const { return "1000000000"; }
};

TEST(EncodeAnswer, KeysInByteOrderCompactValues) {
    EXPECT_EQ(encodeAnswer({{"status", "OK"}, {"sn", "100116001"}}), R"({"sn":"100116001","status":"OK"})");
    EXPECT_EQ(encodeAnswer({{"wifi", -45}, {"status", "OK"}}), R"({"status":"OK","wifi":-45})");
    EXPECT_EQ(encodeAnswer({{"time", Marshals{}}}), R"({"time":1000000000})");
    // Byte order puts B (0x42) first, then _ (0x5f), then b (0x62), then the bytes above 0x7f.
    EXPECT_EQ(encodeAnswer({{"b", 1}, {"B", 2}, {"_", 3}, {"\xc3\xa9", 4}}),
              "{\"B\":2,\"_\":3,\"b\":1,\"\xc3\xa9\":4}");
    EXPECT_EQ(encodeAnswer({}), "{}");
}

TEST(EncodeAnswer, EscapesTexts) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", R"("plain")"},
        {"q\"b\\", R"("q\"b\\")"},
        {"\n\r\t", R"("\n\r\t")"},
        {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
        {"<a href='x'>&", R"("\u003ca href='x'\u003e\u0026")"},
        {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
        {"\xff", R"("\ufffd")"},
        {"a\xc3", R"("a\ufffd")"},                              // truncated sequence
        {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
        {"\x7f", "\"\x7f\""},
        {"run one \xc3\xa9 run two\nrun<three", "\"run one \xc3\xa9 run two\\nrun\\u003cthree\""},
    };
    for (const auto& c : cases) {
        std::string out;
        appendJsonString(out, c.in);
        EXPECT_EQ(out, c.out) << c.in;
    }
}

}  // namespace
}  // namespace kelpo::web
