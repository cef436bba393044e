/*
 * Tests decodeMsgpack through parameterized cases, each pairing a hand-built MessagePack body with
 * the expected status and the expected bound field value. Small helpers build the bytes from
 * MessagePack's format headers. The cases cover valid maps, refused inputs, and declared lengths
 * far larger than the body. Replacements for the global operator new and delete count this
 * thread's allocations so one test can show that a huge declared length is not allocated ahead of
 * its bytes. Depth tests build nested arrays around the MessagePack depth bound.
 */
#include "platform/web/binding/msgpack_decoder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>

#include "platform/web/binding/decoder_cases.hpp"

// Counts what this thread allocates while a test asks for it, to show that declared lengths
// are not allocated ahead of their bytes.
namespace {
// Both flags are thread_local, so allocations made by other threads, such as gtest's own, never
// reach the count.
thread_local bool tCounting = false;
thread_local std::size_t tAllocated = 0;
}  // namespace

// GCC cannot see that these replace the global pair, and warns that free() meets new.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    // Adds the requested size only while a test has switched counting on, so allocations made
    // before and after the measured call are left out.
    if (tCounting) tAllocated += n;
    // malloc(0) may return null, so a zero request asks for one byte. A null result then always
    // means failure and becomes std::bad_alloc.
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
// Both deletes hand memory back to free because every block here comes from malloc in the operator
// new above.
void operator delete(void* p) noexcept { std::free(p); }
// The sized form ignores the size, since free needs only the pointer.
void operator delete(void* p, std::size_t /*n*/) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace kelpo::web {
namespace {

using namespace decoder_cases;

// Each int is cut to one char, so values from 0x80 to 0xff give the raw high bytes the MessagePack
// headers need.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

// fixstr, up to 31 bytes.
std::string str(const std::string& s) { return bytes({0xa0 | static_cast<int>(s.size())}) + s; }
// A MessagePack fixmap header with the pair count in its low four bits, so it holds only for 0 to
// 15 pairs. For example, map(2) gives 0x82.
std::string map(int pairs) { return bytes({0x80 | pairs}); }
// A fixarray header built the same way: arr(3) gives 0x93.
std::string arr(int items) { return bytes({0x90 | items}); }
// The single MessagePack nil byte.
const std::string kNil = bytes({0xc0});

// Binds the shared decoder_cases fixture to decodeMsgpack. expectBinds runs each Case's body
// through the decoder and checks its status and field.
class MsgpackCases : public DecoderCases<decodeMsgpack> {};

// Runs each Case's body through decodeMsgpack and checks both the status and the field against the
// Case.
TEST_P(MsgpackCases, Binds) { expectBinds(); }

// The cases show the rules for the top-level map. Key matching is exact. A later string under the
// key replaces an earlier one, while a nil leaves the earlier value in place. bin is accepted as
// both key and value and may hold a NUL. Values under other keys are skipped whole, whatever their
// type, so a nested map holding an int under "SN" is neither bound nor refused. Bytes after the
// map are never read.
INSTANTIATE_TEST_SUITE_P(
    Maps, MsgpackCases,
    ::testing::Values(Case{"strValue", map(1) + str("SN") + str("77"), true, "77"},
                      Case{"keyIsExact", map(2) + str("sn") + str("1") + str("Sn") + str("2"), true, std::nullopt},
                      Case{"nilLeavesField", map(1) + str("SN") + kNil, true, std::nullopt},
                      Case{"lastWins", map(2) + str("SN") + str("1") + str("SN") + str("2"), true, "2"},
                      Case{"laterNilKeepsEarlier", map(2) + str("SN") + str("1") + str("SN") + kNil, true, "1"},
                      Case{"binKeyAndValue",
                           map(1) + bytes({0xc4, 2}) + "SN" + bytes({0xc4, 3}) + std::string("a\0b", 3), true,
                           std::string("a\0b", 3)},
                      Case{"str8", map(1) + str("SN") + bytes({0xd9, 3}) + "xyz", true, "xyz"},
                      Case{"str16", map(1) + str("SN") + bytes({0xda, 0, 3}) + "xyz", true, "xyz"},
                      Case{"map16", bytes({0xde, 0, 1}) + str("SN") + str("m"), true, "m"},
                      Case{"emptyMap", map(0), true, std::nullopt}, Case{"nilBody", kNil, true, std::nullopt},
                      Case{"nilKeyIgnored", map(2) + kNil + str("x") + str("SN") + str("k"), true, "k"},
                      Case{"otherKeysAnyType",
                           map(3) + str("a") + arr(2) + map(1) + str("SN") + bytes({0x05}) +
                               bytes({0xcb, 0, 0, 0, 0, 0, 0, 0, 0}) + str("b") + bytes({0xd4, 1, 2}) + str("SN") +
                               str("7"),
                           true, "7"},
                      Case{"trailingBytesNotRead", map(1) + str("SN") + str("1") + bytes({0xc1, 0xff}), true, "1"}));

// The cases show what is refused. The bound key's value must be a string, bin or nil, even after
// an earlier good value. Keys must be string, bin or nil. The body must be a map or nil. A
// truncated body fails wherever it stops, including inside a value that would have been skipped.
INSTANTIATE_TEST_SUITE_P(
    Failures, MsgpackCases,
    ::testing::Values(Case{"intValue", map(1) + str("SN") + bytes({0x05}), false, std::nullopt},
                      Case{"boolValue", map(1) + str("SN") + bytes({0xc3}), false, std::nullopt},
                      Case{"floatValue", map(1) + str("SN") + bytes({0xca, 0, 0, 0, 0}), false, std::nullopt},
                      Case{"arrayValue", map(1) + str("SN") + arr(1) + str("1"), false, std::nullopt},
                      Case{"mapValue", map(1) + str("SN") + map(0), false, std::nullopt},
                      Case{"extValue", map(1) + str("SN") + bytes({0xd4, 1, 2}), false, std::nullopt},
                      Case{"intAfterGoodValue", map(2) + str("SN") + str("1") + str("SN") + bytes({1}), false,
                           std::nullopt},
                      Case{"intKey", map(1) + bytes({0x01}) + str("1"), false, std::nullopt},
                      Case{"arrayKey", map(1) + arr(0) + str("1"), false, std::nullopt},
                      Case{"arrayBody", arr(1) + str("77"), false, std::nullopt},
                      Case{"strBody", str("SN"), false, std::nullopt},
                      Case{"intBody", bytes({0x01}), false, std::nullopt}, Case{"empty", "", false, std::nullopt},
                      Case{"reservedByte", bytes({0xc1}), false, std::nullopt},
                      Case{"truncatedMap", map(1) + str("SN"), false, std::nullopt},
                      Case{"truncatedStr", map(1) + str("SN") + bytes({0xd9, 10}) + "abc", false, std::nullopt},
                      Case{"truncatedHeader", map(1) + str("SN") + bytes({0xda, 0}), false, std::nullopt},
                      Case{"truncatedNested", map(2) + str("x") + arr(3) + kNil + kNil, false, std::nullopt}));

// Declared lengths far beyond the body: refused, and nothing of that size is allocated.
INSTANTIATE_TEST_SUITE_P(
    HugeDeclaredLengths, MsgpackCases,
    ::testing::Values(
        Case{"array32", bytes({0xdd, 0xff, 0xff, 0xff, 0xff}), false, std::nullopt},
        Case{"map32", bytes({0xdf, 0xff, 0xff, 0xff, 0xff}) + str("SN") + str("1"), false, std::nullopt},
        Case{"str32", map(1) + str("SN") + bytes({0xdb, 0xff, 0xff, 0xff, 0xff}) + "abc", false, std::nullopt},
        Case{"bin32", map(1) + str("SN") + bytes({0xc6, 0xff, 0xff, 0xff, 0xff}), false, std::nullopt},
        Case{"ext32", map(1) + str("x") + bytes({0xc9, 0xff, 0xff, 0xff, 0xff, 1}), false, std::nullopt},
        Case{"nestedArrays",
             map(1) + str("x") +
                 bytes({0xdd, 0xff, 0xff, 0xff, 0xff, 0xdd, 0xff, 0xff, 0xff, 0xff, 0xdd, 0xff, 0xff, 0xff, 0xff}),
             false, std::nullopt}));

// Each body declares a 32-bit length with all bits set but carries only a few bytes after it.
TEST(MsgpackLengths, HugeDeclaredLengthsAllocateNothingLarge) {
    for (const std::string& body :
         {bytes({0xdd, 0xff, 0xff, 0xff, 0xff}), bytes({0xdf, 0xff, 0xff, 0xff, 0xff}),
          map(1) + str("SN") + bytes({0xdb, 0xff, 0xff, 0xff, 0xff}) + "abc",
          map(1) + str("x") + bytes({0xdd, 0xff, 0xff, 0xff, 0xff, 0xdd, 0xff, 0xff, 0xff, 0xff})}) {
        std::string out;
        // Counting is reset and switched on just around the decode call, so gtest's bookkeeping in
        // the loop is not counted.
        tAllocated = 0;
        tCounting = true;
        const sys::Status st = decodeMsgpack(body, kSN, out);
        tCounting = false;
        EXPECT_FALSE(st.ok());
        // 64 KiB is far below the four-gigabyte lengths declared, so passing this check shows that
        // no buffer was sized from the header.
        EXPECT_LT(tAllocated, std::size_t{64} << 10);
    }
}

// Builds a two-pair map whose first value is `depth` arrays of one item each, closed by a nil,
// followed by "SN" → "d". For example, depth 2 gives 0x82, "x", 0x91, 0x91, nil, "SN", "d". The
// total nesting is depth plus one for the map.
std::string nestedArrays(std::size_t depth) {
    // The map is one level; the arrays inside the ignored value make up the rest.
    std::string s = map(2) + str("x");
    for (std::size_t i = 0; i < depth; ++i) s += arr(1);
    return s + kNil + str("SN") + str("d");
}

TEST(MsgpackDepth, NestingUpToTheBoundIsRead) {
    std::string out;
    // kMaxMsgpackDepth minus one arrays, plus the map, reach the bound exactly, and the field
    // after the nesting is still bound.
    ASSERT_TRUE(decodeMsgpack(nestedArrays(kMaxMsgpackDepth - 1), kSN, out).ok());
    EXPECT_EQ(out, "d");
}

TEST(MsgpackDepth, DeeperFailsCleanly) {
    std::string out = kUntouched;
    // One more array level passes the bound and fails. out starts as kUntouched so the test can
    // show that a failed decode leaves it alone.
    EXPECT_FALSE(decodeMsgpack(nestedArrays(kMaxMsgpackDepth), kSN, out).ok());
    // A million 0x91 bytes would each open a one-item array. The decode still fails, because the
    // depth bound stops it long before it reaches the end.
    EXPECT_FALSE(decodeMsgpack(map(1) + str("x") + std::string(1'000'000, '\x91'), kSN, out).ok());
    EXPECT_EQ(out, kUntouched);
}

}  // namespace
}  // namespace kelpo::web
