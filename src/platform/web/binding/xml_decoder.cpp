#include "platform/web/binding/xml_decoder.hpp"

#include <cstdint>
#include <exception>
#include <optional>

#include <pugixml.hpp>

#include "platform/sys/text.hpp"
#include "platform/web/binding/utf8.hpp"

namespace kelpo::web {
namespace {

using sys::Error;

Error fault(std::string_view what) { return Error{"decode XML body: " + std::string(what), 0}; }

bool inCharacterRange(char32_t r) {
    return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
           (r >= 0x10000 && r <= 0x10FFFF);
}

bool isNameByte(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '.' || c == '-' || u >= 0x80;
}

// The value of a character or entity reference at the start of s ("&...;"), and its length;
// nullopt when it is not one the reader knows.
std::optional<std::string> reference(std::string_view s, std::size_t& len) {
    const std::size_t semi = s.find(';');
    if (semi == std::string_view::npos) return std::nullopt;
    const std::string_view body = s.substr(1, semi - 1);
    len = semi + 1;
    std::string text;
    if (!body.empty() && body[0] == '#') {
        std::string_view digits = body.substr(1);
        unsigned base = 10;
        if (!digits.empty() && digits[0] == 'x') {
            base = 16;
            digits.remove_prefix(1);
        }
        if (digits.empty()) return std::nullopt;
        std::uint64_t n = 0;
        for (char c : digits) {
            unsigned d;
            if (c >= '0' && c <= '9') {
                d = static_cast<unsigned>(c - '0');
            } else if (base == 16 && c >= 'a' && c <= 'f') {
                d = static_cast<unsigned>(c - 'a' + 10);
            } else if (base == 16 && c >= 'A' && c <= 'F') {
                d = static_cast<unsigned>(c - 'A' + 10);
            } else {
                return std::nullopt;
            }
            n = n * base + d;
            if (n > 0x10FFFF) return std::nullopt;
        }
        const auto r = static_cast<char32_t>(n);
        if (r >= 0xD800 && r <= 0xDFFF) {
            text = utf8::kReplacement;
        } else {
            utf8::append(text, r);
        }
        return text;
    }
    for (char c : body) {
        if (!isNameByte(c)) return std::nullopt;
    }
    if (body == "lt") return std::string("<");
    if (body == "gt") return std::string(">");
    if (body == "amp") return std::string("&");
    if (body == "apos") return std::string("'");
    if (body == "quot") return std::string("\"");
    return std::nullopt;  // declared entities are never expanded
}

// Checks raw character data (UTF-8 already checked) as the reader of the platform does and,
// when out is given, appends its decoded text.
bool readText(std::string_view raw, bool cdata, bool attribute, std::string* out, std::string& why) {
    for (std::size_t i = 0; i < raw.size();) {
        const char c = raw[i];
        if (!cdata && c == '&') {
            std::size_t len = 0;
            auto text = reference(raw.substr(i), len);
            if (!text) {
                why = "invalid character entity";
                return false;
            }
            if (out) out->append(*text);
            i += len;
            continue;
        }
        if (!cdata && attribute && c == '<') {
            why = "unescaped < inside quoted string";
            return false;
        }
        if (!cdata && c == ']' && raw.substr(i, 3) == "]]>") {
            why = "unescaped ]]> not in CDATA section";
            return false;
        }
        const std::size_t n = utf8::sequenceLength(raw.substr(i));
        if (n == 0 || !inCharacterRange(utf8::decode(raw.substr(i), n))) {
            why = "illegal character";
            return false;
        }
        if (out) out->append(raw.substr(i, n));
        i += n;
    }
    return true;
}

// The value of param="..." or param='...' in the content of a processing instruction.
std::string procInstParam(std::string_view param, std::string_view s) {
    const std::string key = std::string(param) + "=";
    std::size_t i = 0;
    char sep = 0;
    while (i < s.size()) {
        const std::string_view sub = s.substr(i);
        const std::size_t k = sub.find(key);
        if (k == std::string_view::npos || key.size() + k >= sub.size()) return {};
        i += key.size() + k + 1;
        const char c = sub[key.size() + k];
        if (c == '\'' || c == '"') {
            sep = c;
            break;
        }
    }
    if (sep == 0) return {};
    const std::size_t j = s.find(sep, i);
    if (j == std::string_view::npos) return {};
    return std::string(s.substr(i, j - i));
}

bool equalsUtf8Name(std::string_view enc) { return sys::equalsIgnoringCase(enc, "utf-8"); }

struct Span {
    std::size_t begin;
    std::size_t end;
};

// The end of a construct that starts at i and closes with `close` (a comment, a CDATA
// section): the index just past `close`.
sys::Result<std::size_t> skipTo(std::string_view s, std::size_t from, std::string_view close, std::string_view what) {
    const std::size_t e = s.find(close, from);
    if (e == std::string_view::npos) return fault("unterminated " + std::string(what));
    return e + close.size();
}

// A processing instruction at i ("<?...?>"); the XML declaration among them must name
// version 1.0 and UTF-8 when it names them at all.
sys::Result<std::size_t> skipProcessingInstruction(std::string_view s, std::size_t i) {
    const std::size_t e = s.find("?>", i + 2);
    if (e == std::string_view::npos) return fault("unterminated processing instruction");
    const std::string_view pi = s.substr(i + 2, e - i - 2);
    const std::size_t nameEnd = pi.find_first_of(" \t\r\n");
    if (pi.substr(0, nameEnd) == "xml") {
        const std::string_view content = nameEnd == std::string_view::npos ? std::string_view() : pi.substr(nameEnd);
        const std::string ver = procInstParam("version", content);
        if (!ver.empty() && ver != "1.0") return fault("unsupported XML version " + ver);
        const std::string enc = procInstParam("encoding", content);
        if (!enc.empty() && !equalsUtf8Name(enc)) {
            return fault("unsupported encoding " + enc);
        }
    }
    return e + 2;
}

// A declaration such as <!DOCTYPE ...> at i: skipped whole, never interpreted. Quoted
// brackets and comments inside do not count.
sys::Result<std::size_t> skipDeclaration(std::string_view s, std::size_t i) {
    int nesting = 0;
    char quote = 0;
    for (std::size_t j = i + 2; j < s.size(); ++j) {
        const char c = s[j];
        if (quote != 0) {
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '>') {
            if (nesting == 0) return j + 1;
            --nesting;
        } else if (s.substr(j, 4) == "<!--") {
            auto past = skipTo(s, j + 4, "-->", "comment");
            if (!past) return past.error();
            j = *past - 1;
        } else if (c == '<') {
            ++nesting;
        }
    }
    return fault("unterminated declaration");
}

// The index of the ">" that closes the start (or empty-element) tag at i; a ">" inside a
// quoted attribute value does not.
sys::Result<std::size_t> startTagEnd(std::string_view s, std::size_t i) {
    char quote = 0;
    for (std::size_t j = i + 1; j < s.size(); ++j) {
        const char c = s[j];
        if (quote != 0) {
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '>') {
            return j;
        }
    }
    return fault("unexpected end of body");
}

// Checks the text before the first element: UTF-8, references, no "]]>".
sys::Status checkLeadingText(std::string_view text) {
    if (!utf8::valid(text)) return fault("text is not UTF-8");
    std::string why;
    if (!readText(text, false, false, nullptr, why)) return fault(why);
    return {};
}

// Where the construct at i ends when it is a comment, a CDATA section, a processing
// instruction or a declaration; nullopt when it is a tag.
std::optional<sys::Result<std::size_t>> skipNonElement(std::string_view s, std::size_t i) {
    const std::string_view rest = s.substr(i);
    if (rest.starts_with("<!--")) return skipTo(s, i + 4, "-->", "comment");
    if (rest.starts_with("<![CDATA[")) return skipTo(s, i + 9, "]]>", "CDATA section");
    if (rest.starts_with("<?")) return skipProcessingInstruction(s, i);
    if (rest.starts_with("<!")) return skipDeclaration(s, i);
    return std::nullopt;
}

// The nesting of the first element while its tags are read.
class FirstElement {
public:
    // The end tag at i; where it ends.
    sys::Result<std::size_t> endTag(std::string_view s, std::size_t i) {
        if (depth_ == 0) return fault("unexpected end element");
        const std::size_t e = s.find('>', i);
        if (e == std::string_view::npos) return fault("unexpected end of body");
        --depth_;
        return e + 1;
    }

    // The start or empty-element tag at i; where it ends.
    sys::Result<std::size_t> startTag(std::string_view s, std::size_t i) {
        auto close = startTagEnd(s, i);
        if (!close) return close.error();
        if (!begin_) begin_ = i;
        if (s[*close - 1] != '/' && ++depth_ > kMaxXmlDepth) return fault("elements nested too deeply");
        return *close + 1;
    }

    [[nodiscard]] bool started() const { return begin_.has_value(); }
    [[nodiscard]] bool closed() const { return begin_ && depth_ == 0; }
    [[nodiscard]] std::size_t begin() const { return *begin_; }

private:
    std::size_t depth_ = 0;
    std::optional<std::size_t> begin_;
};

// Finds the first element of s, from its start tag to the end of its end tag, skipping
// comments, processing instructions, declarations and text before it. Only the structure
// is followed here; the element itself is checked by the parser.
sys::Result<Span> findFirstElement(std::string_view s) {
    FirstElement element;
    std::size_t i = 0;
    for (;;) {
        const std::size_t lt = s.find('<', i);
        if (!element.started()) {
            const std::string_view text = s.substr(i, lt == std::string_view::npos ? std::string_view::npos : lt - i);
            if (auto st = checkLeadingText(text); !st) return st.error();
        }
        if (lt == std::string_view::npos) {
            return fault(element.started() ? "unexpected end of body" : "no element in body");
        }
        sys::Result<std::size_t> next = lt;
        if (auto skipped = skipNonElement(s, lt)) {
            next = std::move(*skipped);
        } else if (s.substr(lt).starts_with("</")) {
            next = element.endTag(s, lt);
        } else {
            next = element.startTag(s, lt);
        }
        if (!next) return next.error();
        if (element.closed()) return Span{element.begin(), *next};
        i = *next;
    }
}

// Checks the character data of every node below root, without recursion.
bool checkTree(pugi::xml_node root, std::string& why) {
    pugi::xml_node n = root;
    for (;;) {
        switch (n.type()) {
            case pugi::node_pcdata:
                if (!readText(n.value(), false, false, nullptr, why)) return false;
                break;
            case pugi::node_cdata:
                if (!readText(n.value(), true, false, nullptr, why)) return false;
                break;
            case pugi::node_element:
                for (pugi::xml_attribute a : n.attributes()) {
                    if (!readText(a.value(), false, true, nullptr, why)) return false;
                }
                break;
            default:
                break;
        }
        if (pugi::xml_node child = n.first_child()) {
            n = child;
            continue;
        }
        while (n != root && !n.next_sibling()) n = n.parent();
        if (n == root) return true;
        n = n.next_sibling();
    }
}

}  // namespace

sys::Status decodeXml(std::string_view body, const FieldSpec& f, std::string& out) {
    auto span = findFirstElement(body);
    if (!span) return span.error();
    const std::string_view element = body.substr(span->begin, span->end - span->begin);
    if (!utf8::valid(element)) return fault("text is not UTF-8");
    try {
        pugi::xml_document doc;
        // Escapes stay raw so that they are checked and decoded as above; no document type
        // is read, so no entity can be declared or expanded.
        const unsigned options = pugi::parse_cdata | pugi::parse_eol | pugi::parse_ws_pcdata;
        const pugi::xml_parse_result parsed =
            doc.load_buffer(element.data(), element.size(), options, pugi::encoding_utf8);
        if (!parsed) return fault(parsed.description());
        const pugi::xml_node root = doc.document_element();
        if (!root) return fault("no element in body");
        std::string why;
        if (!checkTree(root, why)) return fault(why);

        std::optional<std::string> value;
        for (pugi::xml_node child : root.children()) {
            // Matched by the name as written: "p:SN" is not "SN", whatever p stands for.
            if (child.type() != pugi::node_element || std::string_view(child.name()) != f.name) continue;
            std::string text;
            for (pugi::xml_node part : child.children()) {
                if (part.type() == pugi::node_pcdata) {
                    readText(part.value(), false, false, &text, why);
                } else if (part.type() == pugi::node_cdata) {
                    text += part.value();
                }
            }
            value = std::move(text);
        }
        if (value) out = std::move(*value);
        return {};
    } catch (const std::exception& e) {
        return fault(e.what());
    }
}

}  // namespace kelpo::web
