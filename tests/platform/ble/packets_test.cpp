/*
 * Checks the HCI packet codec and the advertising report pipeline. It covers encoding commands,
 * parsing events and command complete and command status parameters, walking LE advertising
 * reports and finding the local name in advertising data. It also covers ReportAssembler, which
 * joins held advertisements with their scan responses. Small helpers build packets byte by byte,
 * and malformed and random inputs check that the parsers refuse bad data without reading past the
 * end. The assembler tests drive an injected clock to check that held reports are bounded by count
 * and by age.
 */
#include "platform/ble/packets.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/ble/advertisement.hpp"

namespace kelpo::ble::hci {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends one byte at a time (GCC 12 misreads range inserts into small vectors).
void append(Bytes& to, const Bytes& from) {
    for (const std::uint8_t b : from) {
        to.push_back(b);
    }
}

// A command is laid out as the type byte 0x01, the opcode with its low byte first, one length byte
// and then the parameters. A reset with no parameters is four bytes long and has length 0.
TEST(EncodeCommand, TypeOpcodeLittleEndianLengthParams) {
    const Bytes params{0x01, 0x10, 0x00, 0x10, 0x00, 0x00, 0x00};
    EXPECT_EQ(encodeCommand(kOpLeSetScanParameters, params),
              (Bytes{0x01, 0x0B, 0x20, 0x07, 0x01, 0x10, 0x00, 0x10, 0x00, 0x00, 0x00}));
    EXPECT_EQ(encodeCommand(kOpReset, {}), (Bytes{0x01, 0x03, 0x0C, 0x00}));
}

// An event is accepted only when its first byte is 0x04 and its length byte equals exactly the
// number of bytes after the three-byte header. A length short of the packet is refused just as one
// beyond it is.
TEST(ParseEvent, AcceptsOnlyAnEventWhoseLengthMatches) {
    struct Case {
        const char* name;
        Bytes packet;
        bool ok;
    };
    const Case cases[] = {
        {"command complete", {0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}, true},
        {"empty parameters", {0x04, 0x10, 0x00}, true},
        {"empty packet", {}, false},
        {"type only", {0x04}, false},
        {"no length", {0x04, 0x0E}, false},
        {"length beyond the packet", {0x04, 0x0E, 0x05, 0x01, 0x03, 0x0C, 0x00}, false},
        {"length short of the packet", {0x04, 0x0E, 0x03, 0x01, 0x03, 0x0C, 0x00}, false},
        {"ACL data packet", {0x02, 0x00, 0x20, 0x00}, false},
        {"command packet", {0x01, 0x03, 0x0C, 0x00}, false},
    };
    for (const Case& c : cases) {
        const auto event = parseEvent(c.packet);
        EXPECT_EQ(event.has_value(), c.ok) << c.name;
        // Packets of three bytes or fewer are skipped here, so the empty parameters case is
        // checked only for being accepted.
        if (event && c.packet.size() > 3) {
            EXPECT_EQ(event->code, c.packet[1]) << c.name;
            EXPECT_EQ(event->params.size(), c.packet.size() - 3) << c.name;
        }
    }
}

TEST(ParseCommandEvents, FieldsAndTruncation) {
    // Command complete parameters are the packet count, the opcode in little-endian order, and
    // whatever is left as return parameters. Two bytes are too few to hold the opcode.
    const Bytes complete{0x05, 0x0C, 0x20, 0x0C};
    const auto cc = parseCommandComplete(complete);
    ASSERT_TRUE(cc);
    EXPECT_EQ(cc->numPackets, 5);
    EXPECT_EQ(cc->opcode, kOpLeSetScanEnable);
    EXPECT_EQ(cc->returnParams.size(), 1U);
    EXPECT_EQ(cc->returnParams[0], 0x0C);
    EXPECT_FALSE(parseCommandComplete(Bytes{0x01, 0x03}));

    // Command status puts the status first, then the packet count and the opcode, so 0x0D 0x20
    // reads as 0x200D. Three bytes are one short.
    const Bytes status{0x12, 0x01, 0x0D, 0x20};
    const auto cs = parseCommandStatus(status);
    ASSERT_TRUE(cs);
    EXPECT_EQ(cs->status, 0x12);
    EXPECT_EQ(cs->numPackets, 1);
    EXPECT_EQ(cs->opcode, 0x200D);
    EXPECT_FALSE(parseCommandStatus(Bytes{0x00, 0x01, 0x0D}));
}

// Parameters of an LE Meta advertising report event: subevent, count, reports.
Bytes report(std::uint8_t type, Bytes wireAddress, const Bytes& data, std::uint8_t rssi) {
    // Builds a single report: its type, an address type fixed at 1, the six address bytes as
    // given, a data length byte, the data and one signal-strength byte. That is 10 bytes plus the
    // data; the callers put the subevent and count in front.
    Bytes r{type, 0x01};
    append(r, wireAddress);
    r.push_back(static_cast<std::uint8_t>(data.size()));
    append(r, data);
    r.push_back(rssi);
    return r;
}

TEST(ParseAdvertisingReports, ReportsOneAfterAnother) {
    Bytes params{kLeAdvertisingReport, 2};
    const Bytes first = report(kAdvNonconnInd, {0xA8, 0x48, 0x17, 0x48, 0xB6, 0xC2}, {0x02, 0x01, 0x06}, 0xC3);
    const Bytes second = report(kScanRsp, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, {}, 0x7F);
    append(params, first);
    append(params, second);

    // The second report starts right after the first report's signal-strength byte, so reports are
    // walked one after another by their data lengths.
    const auto reports = parseAdvertisingReports(params);
    ASSERT_TRUE(reports);
    ASSERT_EQ(reports->size(), 2U);
    EXPECT_EQ((*reports)[0].eventType, kAdvNonconnInd);
    EXPECT_EQ((*reports)[0].addressType, 1);
    // The address bytes as sent are printed in reverse order, with the last byte first.
    EXPECT_EQ(addressText((*reports)[0].address), "C2:B6:48:17:48:A8");
    EXPECT_EQ((*reports)[0].data, (Bytes{0x02, 0x01, 0x06}));
    // The signal-strength byte is signed: 0xC3 is 195, and 195 minus 256 gives -61, while 0x7F
    // stays 127.
    EXPECT_EQ((*reports)[0].rssi, -61);
    EXPECT_EQ(addressText((*reports)[1].address), "06:05:04:03:02:01");
    EXPECT_TRUE((*reports)[1].data.empty());
    EXPECT_EQ((*reports)[1].rssi, 127);
}

TEST(ParseAdvertisingReports, MalformedEventsGiveNothing) {
    const Bytes good = report(kAdvInd, {1, 2, 3, 4, 5, 6}, {0x02, 0x01, 0x06}, 0xC0);
    auto with = [](Bytes head, const Bytes& tail) {
        append(head, tail);
        return head;
    };
    Bytes missingRssi = with({kLeAdvertisingReport, 1}, good);
    missingRssi.pop_back();
    // A well-framed report whose 32 data bytes exceed the size allowed for one report must still
    // be refused.
    const Bytes longData = with({kLeAdvertisingReport, 1}, report(kAdvInd, {1, 2, 3, 4, 5, 6}, Bytes(32, 0), 0));
    Bytes lengthPastEnd = with({kLeAdvertisingReport, 1}, good);
    // Index 10 is the data length byte: the subevent and count take 2 bytes, and the type, address
    // type and six address bytes take 8 more. A length of 30 claims far more than the 3 data bytes
    // and the signal byte that follow.
    lengthPastEnd[2 + 8] = 30;

    struct Case {
        const char* name;
        Bytes params;
    };
    const Case cases[] = {
        {"empty", {}},
        {"subevent only", {kLeAdvertisingReport}},
        {"other subevent", with({0x01, 1}, good)},
        {"count beyond the reports", with({kLeAdvertisingReport, 2}, good)},
        {"truncated address", {kLeAdvertisingReport, 1, kAdvInd, 0, 1, 2, 3}},
        {"missing signal strength", missingRssi},
        {"data longer than a legacy report allows", longData},
        {"data length past the end", lengthPastEnd},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(parseAdvertisingReports(c.params).has_value()) << c.name;
    }
    // No reports at all is well formed.
    EXPECT_TRUE(parseAdvertisingReports(Bytes{kLeAdvertisingReport, 0}).value().empty());
}

TEST(ParseAdvertisingReports, ArbitraryBytesNeverReadPastTheEvent) {
    // A fixed seed makes every run feed the same 20000 inputs of 0 to 300 bytes, so any failure
    // can be repeated.
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> size(0, 300);
    int parsed = 0;
    for (int i = 0; i < 20000; ++i) {
        Bytes params(static_cast<std::size_t>(size(random)));
        for (auto& b : params) {
            b = static_cast<std::uint8_t>(byte(random));
        }
        // On even rounds the header is forced to the advertising subevent with a count of 0 to 3.
        // This lets the walk get past the header often enough for some inputs to parse.
        if (i % 2 == 0 && params.size() >= 2) {
            params[0] = kLeAdvertisingReport;  // make the report walk likely
            params[1] = static_cast<std::uint8_t>(params[1] % 4);
        }
        if (const auto reports = parseAdvertisingReports(params)) {
            ++parsed;
            // Each accepted report used at least its 10 fixed bytes plus its data after the 2-byte
            // header, so this sum must not exceed the input size.
            std::size_t bytes = 2;
            for (const auto& r : *reports) {
                EXPECT_LE(r.data.size(), kMaxAdvertisingData);
                bytes += 10 + r.data.size();
            }
            EXPECT_LE(bytes, params.size());
        }
        (void)localName(params);
        (void)parseEvent(params);
    }
    // A parsed count above zero proves that some inputs got through, so the bounds checks inside
    // the loop actually ran.
    EXPECT_GT(parsed, 0);
}

TEST(LocalName, LastShortenedOrCompleteNameWins) {
    // Builds one AD structure: a length byte that counts the type byte and the text, then the
    // type, then the text with no terminator.
    auto ad = [](std::uint8_t type, const std::string& text) {
        Bytes b{static_cast<std::uint8_t>(text.size() + 1), type};
        append(b, Bytes(text.begin(), text.end()));
        return b;
    };
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes all;
        for (const Bytes& p : parts) {
            append(all, p);
        }
        return all;
    };
    const Bytes flags{0x02, 0x01, 0x06};
    struct Case {
        const char* name;
        Bytes data;
        std::optional<std::string> expected;
    };
    // A zero length byte ends the walk, so a name after it is never seen. A structure whose length
    // runs past the end is ignored, but a name before it still counts.
    const Case cases[] = {
        {"no data", {}, std::nullopt},
        {"flags only", flags, std::nullopt},
        {"complete name", cat({flags, ad(kAdCompleteLocalName, "probe-7")}), "probe-7"},
        {"shortened name", cat({ad(kAdShortenedLocalName, "pr")}), "pr"},
        {"shortened then complete", cat({ad(kAdShortenedLocalName, "pr"), ad(kAdCompleteLocalName, "probe")}), "probe"},
        {"complete then shortened", cat({ad(kAdCompleteLocalName, "probe"), ad(kAdShortenedLocalName, "pr")}), "pr"},
        {"empty name structure", cat({ad(kAdCompleteLocalName, "")}), ""},
        {"other types ignored", cat({ad(0xFF, "probe"), ad(0x16, "xy")}), std::nullopt},
        {"zero length ends the data", cat({Bytes{0x00}, ad(kAdCompleteLocalName, "hidden")}), std::nullopt},
        {"structure past the end is ignored", cat({ad(kAdCompleteLocalName, "ok"), Bytes{0x09, 0x09, 'x'}}), "ok"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(localName(c.data), c.expected) << c.name;
    }
}

// Builds a report whose address prints as AA:00:00:00:00 followed by lastOctet in hex, since the
// first address byte is printed last.
AdvertisingReport adv(std::uint8_t type, std::uint8_t lastOctet, Bytes data, std::int8_t rssi) {
    AdvertisingReport r;
    r.eventType = type;
    r.address = {lastOctet, 0, 0, 0, 0, 0xAA};
    r.data = std::move(data);
    r.rssi = rssi;
    return r;
}

// A kAdvInd report is held rather than delivered. The scan response from the same address releases
// one discovery whose data is both blocks joined, advertisement first. The name is read from the
// joined data, and the held report's -40 is kept rather than the response's -90.
TEST(ReportAssembler, HeldReportIsDeliveredOnceWithItsScanResponse) {
    ReportAssembler assembler;
    EXPECT_FALSE(assembler.feed(adv(kAdvInd, 1, {0x02, 0x01, 0x06}, -40)));
    EXPECT_EQ(assembler.held(), 1U);
    const auto d = assembler.feed(adv(kScanRsp, 1, {0x03, 0x09, 'h', 'i'}, -90));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->peripheral.id(), "AA:00:00:00:00:01");
    EXPECT_EQ(d->peripheral.name(), "hi");
    EXPECT_EQ(d->rssi, -40);
    EXPECT_EQ(d->advertisement.data, (Bytes{0x02, 0x01, 0x06, 0x03, 0x09, 'h', 'i'}));
    EXPECT_TRUE(d->advertisement.hasScanResponse);
    EXPECT_TRUE(d->advertisement.connectable);
    // The held report was used up: a repeated scan response has nothing to complete.
    EXPECT_FALSE(assembler.feed(adv(kScanRsp, 1, {}, -90)));
    EXPECT_EQ(assembler.held(), 0U);
}

// kAdvDirectInd and kAdvNonconnInd are delivered at once, while kAdvScanInd is held until the scan
// response from address 3 arrives. Type 5 gives nothing, and so does a scan response for address
// 5, where nothing is held.
TEST(ReportAssembler, EventTypesAndUnknownTypes) {
    ReportAssembler assembler;
    EXPECT_TRUE(assembler.feed(adv(kAdvDirectInd, 1, {}, -1)));
    EXPECT_TRUE(assembler.feed(adv(kAdvNonconnInd, 2, {}, -1)));
    EXPECT_FALSE(assembler.feed(adv(kAdvScanInd, 3, {}, -1)));
    EXPECT_FALSE(assembler.feed(adv(5, 4, {}, -1)));
    EXPECT_FALSE(assembler.feed(adv(kScanRsp, 5, {}, -1))) << "orphan scan response";
    EXPECT_TRUE(assembler.feed(adv(kScanRsp, 3, {}, -1)));
}

// Held reports are bounded by count (the longest held goes first) and by age.
TEST(ReportAssembler, HeldReportsAreBoundedByCountAndAge) {
    using Clock = ReportAssembler::Clock;
    // The clock reads now, which only 't' steps move, so every age is an exact number of whole
    // seconds.
    Clock::time_point now{};
    struct Step {
        char what;           // 'h' hold a report, 'r' scan response, 't' time passes
        std::uint8_t octet;  // the address's last octet, or seconds for 't'
        bool delivered;      // for 'r'
        std::size_t held;    // held afterwards
    };
    // In the count case, the fourth hold drops address 1. When address 1 is held again it becomes
    // the newest, so address 2 is dropped instead. A report reaches its limit at 10 seconds but is
    // removed only on the next feed, which is why held stays 1 after the 't' step. In the last
    // case, reports 1 and 2 are 11 seconds old when 4 arrives, so both go, while 3, at 5 seconds
    // old, stays.
    struct Case {
        const char* label;
        std::vector<Step> steps;
    } cases[] = {
        {"count: the longest held goes first",
         {{'h', 1, false, 1},
          {'h', 2, false, 2},
          {'h', 3, false, 3},
          {'h', 4, false, 3},
          {'r', 1, false, 3},
          {'r', 2, true, 2},
          {'r', 4, true, 1}}},
        {"a report held again counts from then",
         {{'h', 1, false, 1},
          {'h', 2, false, 2},
          {'h', 3, false, 3},
          {'h', 1, false, 3},
          {'h', 4, false, 3},
          {'r', 2, false, 3},
          {'r', 1, true, 2}}},
        {"age: a scan response within the age completes", {{'h', 1, false, 1}, {'t', 9, false, 1}, {'r', 1, true, 0}}},
        {"age: past it the report is gone", {{'h', 1, false, 1}, {'t', 10, false, 1}, {'r', 1, false, 0}}},
        {"age: old reports go when new ones arrive",
         {{'h', 1, false, 1},
          {'h', 2, false, 2},
          {'t', 6, false, 2},
          {'h', 3, false, 3},
          {'t', 5, false, 3},
          {'h', 4, false, 2},
          {'r', 3, true, 1},
          {'r', 1, false, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Allows at most 3 held reports, each kept for less than 10 seconds.
        ReportAssembler assembler(3, std::chrono::seconds(10), [&now] { return now; });
        for (const Step& s : c.steps) {
            if (s.what == 't') {
                now += std::chrono::seconds(s.octet);
            } else if (s.what == 'h') {
                EXPECT_FALSE(assembler.feed(adv(kAdvInd, s.octet, {}, -40)));
            } else {
                EXPECT_EQ(assembler.feed(adv(kScanRsp, s.octet, {}, -40)).has_value(), s.delivered)
                    << "scan response of " << int{s.octet};
            }
            EXPECT_EQ(assembler.held(), s.held) << s.what << int{s.octet};
        }
    }
    ReportAssembler defaults;
    // Feeds 5000 distinct addresses built from the low two bytes of i, all as kAdvScanInd. The
    // held count stops at kMaxHeld instead of growing.
    for (std::uint32_t i = 0; i < 5000; ++i) {
        AdvertisingReport r = adv(kAdvScanInd, 0, {}, -1);
        r.address = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), 0, 0, 0, 0xC0};
        EXPECT_FALSE(defaults.feed(std::move(r)));
    }
    EXPECT_EQ(defaults.held(), ReportAssembler::kMaxHeld);
}

}  // namespace
}  // namespace kelpo::ble::hci
