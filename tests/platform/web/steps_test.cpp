#include "platform/web/steps.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kelpo::web {
namespace {
using std::chrono::nanoseconds;

std::string formatLogLine(const LogLineView& parts, bool colour) {
    std::string line;
    appendLogLine(line, parts, colour);
    return line;
}

TEST(FormatLatency, UnitsAndTrailingZeros) {
    struct Case {
        std::int64_t ns;
        const char* text;
    } cases[] = {
        {0, "0s"},
        {1, "1ns"},
        {999, "999ns"},
        {1000, "1µs"},
        {1500, "1.5µs"},
        {12345, "12.345µs"},
        {1000000, "1ms"},
        {1234567, "1.234567ms"},
        {1000000000, "1s"},
        {1500000000, "1.5s"},
        {62500000000, "1m2.5s"},
        {60000000000, "1m0s"},
        {3600000000000, "1h0m0s"},
        {3723000000001, "1h2m3.000000001s"},
        {-1500, "-1.5µs"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatLatency(nanoseconds(c.ns)), c.text) << c.ns;
    }
}

TEST(FormatLogLine, PiecesAndColours) {
    LogLineView p;
    p.time = "2026/12/16 - 23:40:01";
    p.status = 404;
    p.latency = nanoseconds(12345);
    p.clientIP = "127.0.0.1";
    p.method = "GET";
    p.path = "/a%b";
    p.hasQuery = true;
    p.rawQuery = "x=%41";
    EXPECT_EQ(formatLogLine(p, false),
              "[KELPO] 2026/12/16 - 23:40:01 | 404 |      12.345µs |       127.0.0.1 | GET      /a%b?x=%41\n");
    EXPECT_EQ(formatLogLine(p, true),
              "[KELPO] 2026/12/16 - 23:40:01 |\033[90;43m 404 \033[0m|      12.345µs |       127.0.0.1 |"
              "\033[97;44m GET     \033[0m /a%b?x=%41\n");

    struct Colour {
        int status;
        const char* method;
        const char* statusSeq;
        const char* methodSeq;
    } colours[] = {
        {200, "POST", "\033[97;42m", "\033[97;46m"},   {301, "PUT", "\033[90;47m", "\033[90;43m"},
        {500, "DELETE", "\033[97;41m", "\033[97;41m"}, {100, "PATCH", "\033[97;41m", "\033[97;42m"},
        {204, "HEAD", "\033[97;42m", "\033[97;45m"},   {204, "OPTIONS", "\033[97;42m", "\033[90;47m"},
        {200, "BREW", "\033[97;42m", "\033[0m"},
    };
    for (const auto& c : colours) {
        p.status = c.status;
        p.method = c.method;
        p.hasQuery = false;
        p.errors = "Error #01: write: broken pipe\n";
        const std::string line = formatLogLine(p, true);
        EXPECT_NE(line.find(std::string("|") + c.statusSeq + " " + std::to_string(c.status) + " \033[0m|"),
                  std::string::npos)
            << line;
        EXPECT_NE(line.find(std::string("|") + c.methodSeq + " "), std::string::npos) << line;
        EXPECT_TRUE(line.ends_with(" /a%b\nError #01: write: broken pipe\n")) << line;
    }
}

// Widths count terminal columns, not bytes: every line of the log puts its vertical bars in
// the same columns whatever the unit of its latency or the characters of its client address
// and method.
TEST(FormatLogLine, PaddedPiecesAreAlignedOnATerminal) {
    struct Case {
        std::int64_t ns;
        std::string clientIP;
        std::string method;
    } cases[] = {
        {999, "127.0.0.1", "GET"},        {1500, "127.0.0.1", "GET"},  // "µ" is two bytes, one column
        {12345, "127.0.0.1", "GET"},      {999999, "10.0.0.1", "POST"}, {1234567, "127.0.0.1", "GET"},
        {1500000000, "127.0.0.1", "GET"}, {1500, "µ.µ.µ.µ", "GET"},  // two-byte characters in the address
        {1500, "127.0.0.1", "ÉCRIRE"},                               // a method of two-byte letters
    };
    LogLineView p;
    p.time = "2026/12/16 - 23:40:01";
    p.status = 200;
    p.path = "/p";
    for (const auto& c : cases) {
        p.latency = nanoseconds(c.ns);
        p.clientIP = c.clientIP;
        p.method = c.method;
        const std::string line = formatLogLine(p, false);
        // The column of each vertical bar and of the path, counting characters (every byte
        // that does not continue a UTF-8 sequence begins one).
        std::vector<std::size_t> marks;
        std::size_t column = 0;
        for (std::size_t i = 0; i < line.size(); ++i) {
            const bool continues = (static_cast<unsigned char>(line[i]) & 0xC0u) == 0x80u;
            if (continues) continue;
            if (line[i] == '|' || line.compare(i, 2, "/p") == 0) marks.push_back(column);
            ++column;
        }
        EXPECT_EQ(marks, (std::vector<std::size_t>{30, 36, 52, 70, 81})) << line;
    }

    // Wide characters take two columns, combining marks none, a stray byte one.
    p.latency = nanoseconds(999);
    p.method = "GET";
    struct Address {
        std::string text;
        std::size_t pad;
    } addresses[] = {{"节点", 11}, {"e\u0301", 14}, {"\xff\xfe", 13}};
    for (const auto& a : addresses) {
        p.clientIP = a.text;
        EXPECT_EQ(formatLogLine(p, false), "[KELPO] 2026/12/16 - 23:40:01 | 200 |         999ns | " +
                                               std::string(a.pad, ' ') + a.text + " | GET      /p\n");
    }
}

TEST(DisplayColumns, CharactersAsATerminalShowsThem) {
    struct Case {
        std::string text;
        std::size_t columns;
    } cases[] = {
        {"", 0},
        {"12.345µs", 8},
        {"\u00b5\u00b5", 2},
        {"节点", 4},
        {"e\u0301", 1},
        {"a\u200bb", 2},
        {"\xf0\x9f\x8d\xb0", 2},  // an emoji
        {"\xff", 1},
        {"\xc3", 1},  // a sequence cut short
        {"\xc3(", 2},
        {"\xe0\x80\x80", 3},      // overlong: three invalid bytes
        {"\xed\xa0\x80", 3},      // a surrogate
        {"\xf4\x90\x80\x80", 4},  // past U+10FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(displayColumns(c.text), c.columns) << c.text;
    }
}

// Fields wider than their columns push the rest along; the part before the path is cut at
// 255 bytes, as the request log has always done.
TEST(FormatLogLine, WideFieldsAndLongLeadingPart) {
    LogLineView p;
    p.time = "2026/12/16 - 23:40:01";
    p.path = "/p";
    struct Case {
        int status;
        std::int64_t ns;
        std::string clientIP;
        std::string method;
        std::string want;
    } cases[] = {
        {1000, 3723000000001, "2001:db8::1234:5678:9abc", "PROPFIND",
         "[KELPO] 2026/12/16 - 23:40:01 | 1000 | 1h2m3.000000001s | 2001:db8::1234:5678:9abc | PROPFIND  /p\n"},
        {7, 999, "", "", "[KELPO] 2026/12/16 - 23:40:01 |   7 |         999ns |                 |          /p\n"},
    };
    for (const auto& c : cases) {
        p.status = c.status;
        p.latency = nanoseconds(c.ns);
        p.clientIP = c.clientIP;
        p.method = c.method;
        EXPECT_EQ(formatLogLine(p, false), c.want);
    }

    p.status = 200;
    p.latency = nanoseconds(1500);
    p.method = "GET";
    const std::string wideIP(300, 'a');
    p.clientIP = wideIP;
    const std::string lead = "[KELPO] 2026/12/16 - 23:40:01 | 200 |         1.5µs | " + wideIP + " | GET      ";
    EXPECT_EQ(formatLogLine(p, false), lead.substr(0, 255) + "/p\n");
    const std::string colouredLead = "[KELPO] 2026/12/16 - 23:40:01 |\033[97;42m 200 \033[0m|         1.5µs | " +
                                     wideIP + " |\033[97;44m GET     \033[0m ";
    p.hasQuery = true;
    p.rawQuery = "";
    EXPECT_EQ(formatLogLine(p, true), colouredLead.substr(0, 255) + "/p?\n");
}

TEST(Cors, HeaderValues) {
    const CorsHeaders& h = corsHeaders();
    EXPECT_EQ(h.allowMethods, "GET,POST,OPTIONS");
    EXPECT_EQ(h.allowHeaders, "Origin,Content-Type,X-Requested-With");
    EXPECT_EQ(h.exposeHeaders, "Content-Length");
    EXPECT_EQ(h.maxAge, "43200");
}

}  // namespace
}  // namespace kelpo::web
