/*
 * Checks decodeXml, which reads one field of an XML body into a string, through table-driven cases
 * and a few hand-built bodies. Each Case row goes through DecoderCases, parameterised with
 * decodeXml, and is checked by expectBinds. The rows fix which element counts as the field, how
 * its text is put together, what may surround the root element and which input is refused. The
 * hand-built tests cover entity expansion and nesting depth, with the output preset to kUntouched
 * so that a refused decode must leave it unchanged.
 */
#include "platform/web/binding/xml_decoder.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/web/binding/decoder_cases.hpp"

namespace kelpo::web {
namespace {

using namespace decoder_cases;

// Each instantiation below feeds its Case rows to the shared Binds test: a name, the body, whether
// decoding succeeds, and the value expected, with std::nullopt where none is bound.
class XmlCases : public DecoderCases<decodeXml> {};

TEST_P(XmlCases, Binds) { expectBinds(); }

// The field is a direct child of the root whose name as written equals SN exactly. Other cases,
// prefixes, attributes and deeper elements never match, and the root's own name is ignored. Among
// several matches the last one wins, even when it is empty.
INSTANTIATE_TEST_SUITE_P(
    Elements, XmlCases,
    ::testing::Values(Case{"child", "<r><SN>77</SN></r>", true, "77"},
                      Case{"rootNameIrrelevant", "<Anything attr='1'><SN>77</SN></Anything>", true, "77"},
                      Case{"grandchildIsNotTheField", "<r><x><SN>1</SN></x></r>", true, std::nullopt},
                      Case{"rootNamedLikeTheField", "<SN>1</SN>", true, std::nullopt},
                      Case{"nameIsExact", "<r><sn>1</sn><Sn>2</Sn></r>", true, std::nullopt},
                      Case{"attributeIsNotTheField", "<r SN='1'><x SN='2'/></r>", true, std::nullopt},
                      Case{"lastWins", "<r><SN>1</SN><x/><SN>2</SN></r>", true, "2"},
                      Case{"emptyLastWins", "<r><SN>1</SN><SN/></r>", true, ""},
                      // The name as written: a prefixed element is another name.
                      Case{"prefixedIsAnotherName", "<r xmlns:p='urn:x'><p:SN>5</p:SN></r>", true, std::nullopt},
                      Case{"prefixedBesideUnprefixed", "<r xmlns:p='urn:x'><SN>4</SN><p:SN>5</p:SN></r>", true, "4"},
                      Case{"nameWithColonOnly", "<r><SN:>5</SN:><:SN>6</:SN></r>", true, std::nullopt},
                      Case{"defaultNamespace", "<r><SN xmlns='urn:x'>6</SN></r>", true, "6"},
                      Case{"selfClosingRoot", "<r/>", true, std::nullopt}));

// The value is the element's own text and CDATA joined in order, with references resolved and CR
// LF or a lone CR turned into LF. Whitespace stays, while child elements, comments and processing
// instructions are dropped, so a<b>x</b>c<!--no--><?pi x?>d gives acd. A surrogate reference is
// replaced rather than refused.
INSTANTIATE_TEST_SUITE_P(
    Text, XmlCases,
    ::testing::Values(Case{"whitespaceKept", "<r><SN> 7 \n</SN></r>", true, " 7 \n"},
                      Case{"onlyWhitespace", "<r><SN>  </SN></r>", true, "  "},
                      Case{"nestedElementsLeftOut", "<r><SN>a<b>x</b>c<!--no--><?pi x?>d</SN></r>", true, "acd"},
                      Case{"cdata", "<r><SN><![CDATA[<x>&amp;]]></SN></r>", true, "<x>&amp;"},
                      Case{"predefinedEntities", "<r><SN>&lt;&gt;&amp;&apos;&quot;</SN></r>", true, "<>&'\""},
                      Case{"characterReferences", "<r><SN>&#65;&#x42;&#x1F600;</SN></r>", true, "AB\xF0\x9F\x98\x80"},
                      Case{"surrogateReference", "<r><SN>&#xD800;</SN></r>", true, "\xEF\xBF\xBD"},
                      Case{"lineEndsNormalised", "<r><SN>a\r\nb\rc</SN></r>", true, "a\nb\nc"},
                      Case{"utf8", "<r><SN>caf\xC3\xA9</SN></r>", true, "caf\xC3\xA9"}));

// Reading stops once the first root element closes, so anything after it is ignored, even a second
// root or malformed bytes. Before the root, comments and stray text are passed over, but a bad
// reference fails. A declaration naming another version or encoding is refused.
INSTANTIATE_TEST_SUITE_P(
    AroundTheElement, XmlCases,
    ::testing::Values(Case{"declaration", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r><SN>1</SN></r>", true, "1"},
                      Case{"commentsAndText", "<!-- a <r> --> junk\n<r><SN>1</SN></r>", true, "1"},
                      Case{"trailingGarbage", "<r><SN>1</SN></r><<<garbage &bogus; \xFF", true, "1"},
                      Case{"secondRoot", "<r><SN>1</SN></r><r><SN>2</SN></r>", true, "1"},
                      Case{"otherEncoding", "<?xml version='1.0' encoding='ISO-8859-1'?><r><SN>1</SN></r>", false,
                           std::nullopt},
                      Case{"otherVersion", "<?xml version='1.1'?><r><SN>1</SN></r>", false, std::nullopt},
                      Case{"badEntityBeforeRoot", "&bogus;<r><SN>1</SN></r>", false, std::nullopt}));

// Malformed input fails the whole decode even where the fault lies outside the field, as with an
// undefined entity in an ignored element or in an attribute.
INSTANTIATE_TEST_SUITE_P(
    Malformed, XmlCases,
    ::testing::Values(Case{"empty", "", false, std::nullopt}, Case{"textOnly", "just text", false, std::nullopt},
                      Case{"mismatchedEnd", "<r><SN>1</r>", false, std::nullopt},
                      Case{"unclosedRoot", "<r><SN>1</SN>", false, std::nullopt},
                      Case{"unclosedTag", "<r><SN", false, std::nullopt},
                      Case{"unquotedAttribute", "<r a=1><SN>1</SN></r>", false, std::nullopt},
                      Case{"lessThanInAttribute", "<r a='<'><SN>1</SN></r>", false, std::nullopt},
                      Case{"endBeforeStart", "</r><r/>", false, std::nullopt},
                      Case{"invalidUtf8", "<r><SN>\xFF</SN></r>", false, std::nullopt},
                      Case{"controlCharacter", "<r><SN>\x01</SN></r>", false, std::nullopt},
                      Case{"unescapedCdataEnd", "<r><SN>a]]>b</SN></r>", false, std::nullopt},
                      Case{"ampersandAlone", "<r><SN>a & b</SN></r>", false, std::nullopt},
                      Case{"referenceWithoutSemicolon", "<r><SN>&amp</SN></r>", false, std::nullopt},
                      Case{"referencePastUnicode", "<r><SN>&#x110000;</SN></r>", false, std::nullopt},
                      Case{"emptyReference", "<r><SN>&#x;</SN></r>", false, std::nullopt},
                      Case{"badEntityInIgnoredElement", "<r><x>&nope;</x><SN>1</SN></r>", false, std::nullopt},
                      Case{"badEntityInAttribute", "<r a='&nope;'><SN>1</SN></r>", false, std::nullopt}));

// A document type declaration is skipped without its entities being expanded, so a reference to
// one fails whether the entity is internal or external. Brackets and > inside quotes or comments
// do not end the declaration early.
INSTANTIATE_TEST_SUITE_P(
    DocumentType, XmlCases,
    ::testing::Values(
        Case{"declaredButUnused", "<!DOCTYPE r [<!ENTITY e \"EXP\">]><r><SN>1</SN></r>", true, "1"},
        Case{"internalEntityNotExpanded", "<!DOCTYPE r [<!ENTITY e \"EXP\">]><r><SN>&e;</SN></r>", false, std::nullopt},
        Case{"externalEntityNotFetched", "<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><r><SN>&x;</SN></r>",
             false, std::nullopt},
        Case{"quotedBracketsAndComments", "<!DOCTYPE r [<!-- > --><!ENTITY e \"a>b\">]><r><SN>2</SN></r>", true, "2"},
        Case{"unterminated", "<!DOCTYPE r [<!ENTITY e \"x\">", false, std::nullopt}));

// Builds a document type in which entity a holds lol and entities b to j each hold ten references
// to the one before. The single &j; in SN would then expand to 10^9 copies of lol, three billion
// bytes.
std::string laughs() {
    std::string dtd = "<!DOCTYPE r [<!ENTITY a \"lol\">";
    char prev = 'a';
    for (char c = 'b'; c <= 'j'; ++c) {
        dtd += std::string("<!ENTITY ") + c + " \"";
        // Ten references to the previous entity, for example <!ENTITY b "&a;&a;...&a;"> for c
        // equal to b.
        for (int i = 0; i < 10; ++i) dtd += std::string("&") + prev + ";";
        dtd += "\">";
        prev = c;
    }
    return dtd + "]><r><SN>&j;</SN></r>";
}

TEST(XmlEntities, ExpansionBombIsRefused) {
    std::string out = kUntouched;
    // The output must still hold kUntouched after the failed decode.
    EXPECT_FALSE(decodeXml(laughs(), kSN, out).ok());
    EXPECT_EQ(out, kUntouched);
}

// Wraps an inner SN in depth-1 a elements inside root r and adds a direct SN child holding top.
// The inner SN is never the field, so a successful decode yields top. For depth 3 the body is
// <r><a><a><SN>1</SN></a></a><SN>top</SN></r>.
std::string nested(std::size_t depth) {
    std::string s;
    for (std::size_t i = 1; i < depth; ++i) s += "<a>";
    s += "<SN>1</SN>";
    for (std::size_t i = 1; i < depth; ++i) s += "</a>";
    return "<r>" + s + "<SN>top</SN></r>";
}

TEST(XmlDepth, NestingUpToTheBoundIsRead) {
    std::string out;
    // nested(kMaxXmlDepth - 1) must succeed and nested(kMaxXmlDepth) in the next test must fail,
    // which puts the bound between the two.
    ASSERT_TRUE(decodeXml(nested(kMaxXmlDepth - 1), kSN, out).ok());
    EXPECT_EQ(out, "top");
}

TEST(XmlDepth, DeeperFailsCleanly) {
    std::string out = kUntouched;
    EXPECT_FALSE(decodeXml(nested(kMaxXmlDepth), kSN, out).ok());
    std::string deep;
    // Two hundred thousand unclosed a elements must also be refused, and out still keeps
    // kUntouched after both failures.
    for (int i = 0; i < 200000; ++i) deep += "<a>";
    EXPECT_FALSE(decodeXml(deep, kSN, out).ok());
    EXPECT_EQ(out, kUntouched);
}

}  // namespace
}  // namespace kelpo::web
