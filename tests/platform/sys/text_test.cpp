// The ASCII text helpers: no locale, no byte above 0x7f touched.
#include "platform/sys/text.hpp"

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

namespace kelpo::sys {
namespace {

// Declared with the printf format attribute so the compiler checks each call's arguments against
// the format string. The definition packs the variadic arguments into a va_list and passes them to
// formatText.
std::string format(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* f, ...) {
    std::va_list args;
    va_start(args, f);
    std::string s = formatText(f, args);
    va_end(args);
    return s;
}

TEST(Text, CaseFoldingTouchesOnlyAsciiLetters) {
    // The bytes @ [ ` { sit just before A, just after Z, just before a and just after z, so a
    // letter range that is off by one would change one of them.
    EXPECT_EQ(lowerAscii("Content-TYPE: X\xc3\x89z@[`{"), "content-type: x\xc3\x89z@[`{");
    EXPECT_TRUE(equalsIgnoringCase("Transfer-Encoding", "transfer-encoding"));
    EXPECT_FALSE(equalsIgnoringCase("Host", "Hos"));
    EXPECT_FALSE(equalsIgnoringCase("\xc3\x89", "\xc3\xa9"));  // É and é differ outside ASCII
    EXPECT_FALSE(equalsIgnoringCase("@", "`"));                // one bit apart, not letters
}

TEST(Text, TrimBlanksTakesSpacesAndTabsOnly) {
    EXPECT_EQ(trimBlanks(" \t a b \t"), "a b");
    // Carriage returns and line feeds are not blanks, so this input is expected back unchanged.
    EXPECT_EQ(trimBlanks("\r\nx\n"), "\r\nx\n");
    EXPECT_EQ(trimBlanks(" \t "), "");
}

TEST(Text, HexDigitsOfEitherCase) {
    EXPECT_EQ(hexValue('0'), 0);
    EXPECT_EQ(hexValue('9'), 9);
    EXPECT_EQ(hexValue('a'), 10);
    EXPECT_EQ(hexValue('F'), 15);
    EXPECT_EQ(hexValue('g'), -1);
    EXPECT_EQ(hexValue('/'), -1);
}

TEST(Text, FormatTextOfAnyLength) {
    EXPECT_EQ(format("%s=%d", "n", 42), "n=42");
    EXPECT_EQ(format("%s", ""), "");
    // A 100000-byte argument checks that the whole output comes back, however long it is.
    const std::string big(100000, 'x');
    EXPECT_EQ(format("<%s>", big.c_str()), "<" + big + ">");
}

}  // namespace
}  // namespace kelpo::sys
