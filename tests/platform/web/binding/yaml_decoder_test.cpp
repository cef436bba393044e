/*
 * Checks decodeYaml, which reads one top-level key of a YAML body into a string, using the same
 * DecoderCases tables as the XML tests plus hand-built bodies for alias expansion and nesting
 * depth. The rows fix how a scalar becomes the value, which key matches, which shapes are refused
 * and how aliases resolve. The depth tests run eight nesting styles twice. At a quarter of
 * kMaxYamlDepth every style must decode. At depth 2000, on a thread with a 128 KiB stack, each
 * must fail with a nested-too-deeply error.
 */
#include "platform/web/binding/yaml_decoder.hpp"

#include <pthread.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/web/binding/decoder_cases.hpp"

namespace kelpo::web {
namespace {

using namespace decoder_cases;

// Binds runs every Case row below through decodeYaml, and expectBinds checks the result.
class YamlCases : public DecoderCases<decodeYaml> {};

TEST_P(YamlCases, Binds) { expectBinds(); }

// The value is the scalar's text as written, with no number or boolean conversion, so 007 and 0x1F
// stay as they are. Quoting and block styles are undone. An unquoted null, ~, a missing value or a
// !!null tag binds nothing, while a quoted 'null' is text.
INSTANTIATE_TEST_SUITE_P(
    Scalars, YamlCases,
    ::testing::Values(Case{"integerAsWritten", "sn: 77", true, "77"}, Case{"leadingZeros", "sn: 007\n", true, "007"},
                      Case{"hex", "sn: 0x1F", true, "0x1F"}, Case{"float", "sn: 1.50", true, "1.50"},
                      Case{"bool", "sn: true", true, "true"}, Case{"doubleQuoted", "sn: \"x\\ty\"", true, "x\ty"},
                      Case{"singleQuoted", "sn: 'it''s'", true, "it's"},
                      Case{"quotedNullIsText", "sn: 'null'", true, "null"}, Case{"quotedEmpty", "sn: ''", true, ""},
                      Case{"literalBlock", "sn: |\n  a\n  b\nx: 1\n", true, "a\nb\n"},
                      Case{"foldedBlock", "sn: >\n  a\n  b\n", true, "a b\n"},
                      Case{"tagged", "sn: !!str 12", true, "12"}, Case{"flowMapping", "{sn: 5, x: [1, 2]}", true, "5"},
                      Case{"tilde", "sn: ~", true, std::nullopt}, Case{"null", "sn: null", true, std::nullopt},
                      Case{"nothing", "sn:\nx: 1", true, std::nullopt},
                      Case{"nullTag", "sn: !!null ''", true, std::nullopt}));

// Only a top-level key equal to sn matches, quoted or not. A repeated sn fails even when its first
// value is null. Repeated other keys and values of any shape elsewhere are accepted, but a
// collection used as a key fails.
INSTANTIATE_TEST_SUITE_P(Keys, YamlCases,
                         ::testing::Values(Case{"upperCaseKeyIsNoMatch", "SN: 5", true, std::nullopt},
                                           Case{"nestedKeyIsNotTheField", "x:\n  sn: 1\n", true, std::nullopt},
                                           Case{"quotedKey", "\"sn\": 3", true, "3"},
                                           Case{"otherKeysAnyShape", "a: {b: [1, {c: d}]}\nsn: 4\nz: [[]]", true, "4"},
                                           Case{"keyTwice", "sn: 1\nsn: 2", false, std::nullopt},
                                           Case{"keyTwiceEvenWhenNull", "sn: ~\nsn: 2", false, std::nullopt},
                                           Case{"otherKeyTwice", "a: 1\na: 2\nsn: 3", true, "3"},
                                           Case{"collectionKey", "? [a]\n: 1\nsn: 2", false, std::nullopt}));

// The field must hold a scalar, and the body must be a mapping or an empty or null document; the
// latter two decode with nothing bound. Only the first document is read, so a broken one after ---
// does not matter, while an empty or comment-only body fails.
INSTANTIATE_TEST_SUITE_P(Shapes, YamlCases,
                         ::testing::Values(Case{"mapValue", "sn: {a: 1}", false, std::nullopt},
                                           Case{"blockMapValue", "sn:\n  a: 1\n", false, std::nullopt},
                                           Case{"sequenceValue", "sn: [1]", false, std::nullopt},
                                           Case{"blockSequenceValue", "sn:\n- 1\n", false, std::nullopt},
                                           Case{"emptyBody", "", false, std::nullopt},
                                           Case{"commentOnly", "# nothing here\n", false, std::nullopt},
                                           Case{"emptyDocument", "---\n", true, std::nullopt},
                                           Case{"nullDocument", "~", true, std::nullopt},
                                           Case{"scalarDocument", "hello", false, std::nullopt},
                                           Case{"sequenceDocument", "- sn: 1", false, std::nullopt},
                                           Case{"secondDocumentNotRead", "sn: 1\n---\n[[[ broken", true, "1"}));

// Syntax errors fail the decode, such as an alias to no anchor or an indentation that fits no
// level.
INSTANTIATE_TEST_SUITE_P(Malformed, YamlCases,
                         ::testing::Values(Case{"nestedMappingOnOneLine", "sn: a: b", false, std::nullopt},
                                           Case{"unclosedFlow", "{sn: 1", false, std::nullopt},
                                           Case{"unclosedQuote", "sn: \"x", false, std::nullopt},
                                           Case{"badIndentation", "a:\n  b: 1\n c: 2\n", false, std::nullopt},
                                           Case{"undefinedAlias", "sn: *nowhere", false, std::nullopt},
                                           Case{"invalidUtf8", "sn: \xFF", false, std::nullopt}));

// An alias to a scalar binds its value and one to null binds nothing, but an alias to a collection
// as the field fails. An alias can also supply the key itself.
INSTANTIATE_TEST_SUITE_P(Aliases, YamlCases,
                         ::testing::Values(Case{"scalarAlias", "a: &x 5\nsn: *x", true, "5"},
                                           Case{"nullAlias", "a: &x ~\nsn: *x", true, std::nullopt},
                                           Case{"collectionAlias", "a: &m {b: 1}\nsn: *m", false, std::nullopt},
                                           Case{"aliasAsKey", "a: &k sn\n*k : 9", true, "9"},
                                           Case{"aliasesElsewhere", "a: &m {b: 1}\nc: [*m, *m]\nsn: 2", true, "2"}));

// Anchors a0 to a9: a0 is a list of ten scalars, and each later anchor lists ten aliases of the
// one before, so a9 stands for 10^10 scalars. None of them is the field, yet the whole document
// must still fail.
std::string aliasBomb() {
    std::string s = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
    for (int i = 1; i < 10; ++i) {
        const std::string prev = "*a" + std::to_string(i - 1);
        s += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
        // Joins the ten aliases with commas, giving a1: &a1 [*a0, *a0, ...] for i equal to 1.
        for (int j = 0; j < 10; ++j) s += (j ? ", " : "") + prev;
        s += "]\n";
    }
    return s + "sn: 1\n";
}

TEST(YamlAliases, BombIsRefused) {
    std::string out = kUntouched;
    const sys::Status st = decodeYaml(aliasBomb(), kSN, out);
    ASSERT_FALSE(st.ok());
    // The message must mention alias, so the refusal comes from the aliases rather than from
    // another limit.
    EXPECT_NE(st.error().message.find("alias"), std::string::npos) << st.error().message;
    EXPECT_EQ(out, kUntouched);
}

TEST(YamlAliases, ModestReuseIsFine) {
    std::string out;
    // Three aliases of a three-item list must not trip the alias check, and sn is still bound.
    ASSERT_TRUE(decodeYaml("a: &a [1, 2, 3]\nb: [*a, *a, *a]\nsn: 1", kSN, out).ok());
    EXPECT_EQ(out, "1");
}

// Returns eight bodies, each nesting depth levels in one YAML style. Only the first has an sn key,
// so the others decode with nothing bound.
std::vector<std::string> deepBodies(std::size_t depth) {
    std::string flow = "sn: 1\nx: " + std::string(depth, '[') + std::string(depth, ']');
    std::string flowMaps = "x: ";
    for (std::size_t i = 0; i < depth; ++i) flowMaps += "{a: ";
    flowMaps += "1" + std::string(depth, '}');
    std::string implicitPairs = "x: ";
    for (std::size_t i = 0; i < depth; ++i) implicitPairs += "[a: ";
    implicitPairs += "1" + std::string(depth, ']');
    std::string blockMaps;
    // Each a: sits one column deeper than the last, ending with a scalar at column depth; depth 2
    // gives a:\n a:\n  b.
    for (std::size_t i = 0; i < depth; ++i) blockMaps += std::string(i, ' ') + "a:\n";
    blockMaps += std::string(depth, ' ') + "b\n";
    std::string blockSeqs = "x:\n";
    // Each item is an empty dash one column deeper than the one before, so every dash opens a
    // sequence inside the previous item.
    for (std::size_t i = 0; i < depth; ++i) blockSeqs += std::string(i + 1, ' ') + "-\n";
    std::string compact = "x:\n";
    for (std::size_t i = 0; i < depth; ++i) compact += "- ";
    compact += "1\n";
    std::string indentless;  // a sequence at its key's column, then a mapping in each item
    for (std::size_t i = 0; i < depth; ++i) {
        // For depth 2 this gives a:\n- b: 1\n  a:\n  - b: 1, where the second a joins the first
        // item's mapping beside b.
        indentless += std::string(2 * i, ' ') + "a:\n" + std::string(2 * i, ' ') + "- ";
        indentless += "b: 1\n";
    }
    std::string mixed;  // block mappings with flow sequences at the bottom
    // Half the depth as block mappings and half as flow sequences, so for an even depth the total
    // still reaches depth.
    for (std::size_t i = 0; i < depth / 2; ++i) mixed += std::string(i, ' ') + "a:\n";
    mixed += std::string(depth / 2, ' ') + std::string(depth / 2, '[') + std::string(depth / 2, ']');
    return {flow, flowMaps, implicitPairs, blockMaps, blockSeqs, compact, indentless, mixed};
}

TEST(YamlDepth, ModestNestingIsRead) {
    // A quarter of kMaxYamlDepth lies well inside the bound, so every style must decode; on
    // failure the message and the body are printed.
    for (const std::string& body : deepBodies(kMaxYamlDepth / 4)) {
        std::string out;
        const sys::Status st = decodeYaml(body, kSN, out);
        EXPECT_TRUE(st.ok()) << st.error().message << "\n" << body;
    }
}

// Shared between the test and runDeep: refused gets one flag per body, in order.
struct DeepRun {
    const std::vector<std::string>* bodies;
    std::vector<bool> refused;
};

// Thread start routine. It decodes each body and records true only for a failure whose message
// says nested too deeply, so a success or a refusal for another reason counts as not refused.
void* runDeep(void* arg) {
    auto* run = static_cast<DeepRun*>(arg);
    for (const std::string& body : *run->bodies) {
        std::string out;
        const sys::Status st = decodeYaml(body, kSN, out);
        run->refused.push_back(!st.ok() && st.error().message.find("nested too deeply") != std::string::npos);
    }
    return nullptr;
}

// On a thread with a small stack, where the parser's recursion to its own internal limit would
// overflow, each deep body is refused cleanly.
TEST(YamlDepth, DeepBodiesAreRefusedWithinASmallStack) {
    // Every body is expected to be refused, so depth 2000 must lie past the decoder's own bound.
    const std::vector<std::string> bodies = deepBodies(2000);
    DeepRun run{&bodies, {}};
    pthread_attr_t attr;
    ASSERT_EQ(::pthread_attr_init(&attr), 0);
    // pthread_attr_setstacksize fails below the platform minimum, which this assertion would
    // catch.
    ASSERT_EQ(::pthread_attr_setstacksize(&attr, 128 * 1024), 0);
    pthread_t thread;
    ASSERT_EQ(::pthread_create(&thread, &attr, runDeep, &run), 0);
    ASSERT_EQ(::pthread_join(thread, nullptr), 0);
    ::pthread_attr_destroy(&attr);
    // One flag per body shows that runDeep reached every body.
    ASSERT_EQ(run.refused.size(), bodies.size());
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        EXPECT_TRUE(run.refused[i]) << "body " << i << ": " << bodies[i].substr(0, 60);
    }
}

TEST(YamlKeys, FieldNameInLowerCase) {
    std::string out;
    // FieldSpec{"ID", "ID"} is matched by the key id and not by ID, so the field name in lower
    // case is what is looked up. out is reused, and the second decode overwrites it.
    ASSERT_TRUE(decodeYaml("ID: 1\nid: 2\nmac: x", FieldSpec{"ID", "ID"}, out).ok());
    EXPECT_EQ(out, "2");
    ASSERT_TRUE(decodeYaml("Mac: 1\nmac: 'aa:bb'", FieldSpec{"Mac", "mac"}, out).ok());
    EXPECT_EQ(out, "aa:bb");
}

}  // namespace
}  // namespace kelpo::web
