#include "platform/web/binding/json_decoder.hpp"

#include <cmath>
#include <cstdlib>
#include <exception>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/sys/text.hpp"
#include "platform/web/binding/utf8.hpp"

namespace kelpo::web {
namespace {

using Json = nlohmann::json;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJsonNumber(std::string_view t) {
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t start = i;
        while (i < t.size() && isDigit(t[i])) ++i;
        return i > start;
    };
    if (i < t.size() && t[i] == '-') ++i;
    if (i < t.size() && t[i] == '0') {
        ++i;
    } else if (!digits()) {
        return false;
    }
    if (i < t.size() && t[i] == '.') {
        ++i;
        if (!digits()) return false;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == t.size();
}

unsigned hex4(std::string_view s) {
    unsigned v = 0;
    for (char c : s.substr(0, 4)) {
        v <<= 4;
        if (isDigit(c)) {
            v |= static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            v |= static_cast<unsigned>(c - 'a' + 10);
        } else {
            v |= static_cast<unsigned>(c - 'A' + 10);
        }
    }
    return v;
}

// Length of a "\uXXXX" escape at the start of s, or 0.
std::size_t unicodeEscapeAt(std::string_view s) {
    if (s.size() >= 6 && s[0] == '\\' && s[1] == 'u' && isHex(s[2]) && isHex(s[3]) && isHex(s[4]) && isHex(s[5])) {
        return 6;
    }
    return 0;
}

// The parser below refuses three things that the decoder accepts: bytes that are not UTF-8
// inside strings and lone surrogate escapes (both read as U+FFFD), and numbers past the range
// of double (which the decoder never converts when their key is ignored, and which fail as a
// non-string anywhere else). This rewrites them; nothing else changes, so every other error
// is still found by the parser. Gives nullopt when the body needs no rewriting.
class Normaliser {
public:
    explicit Normaliser(std::string_view body) : body_(body) {}

    std::optional<std::string> run() {
        bool inString = false;
        std::size_t i = 0;
        while (i < body_.size()) {
            const char c = body_[i];
            if (inString) {
                if (c == '"') {
                    inString = false;
                    ++i;
                } else {
                    i = stringByte(i);
                }
            } else if (c == '"') {
                inString = true;
                ++i;
            } else if (c == '-' || isDigit(c)) {
                i = number(i);
            } else {
                ++i;
            }
        }
        if (!changed_) {
            return std::nullopt;
        }
        out_.append(body_.substr(copied_));
        return std::move(out_);
    }

private:
    void replace(std::size_t at, std::size_t len, std::string_view with) {
        if (!changed_) {
            out_.reserve(body_.size() + 16);
            changed_ = true;
        }
        out_.append(body_.substr(copied_, at - copied_));
        out_.append(with);
        copied_ = at + len;
    }

    // The number token at i, as 0 when it is past the range of double; where it ends.
    std::size_t number(std::size_t i) {
        std::size_t end = i + 1;
        while (end < body_.size() && (isDigit(body_[end]) || body_[end] == '.' || body_[end] == 'e' ||
                                      body_[end] == 'E' || body_[end] == '+' || body_[end] == '-')) {
            ++end;
        }
        const std::string_view token = body_.substr(i, end - i);
        const bool mayOverflow = token.size() > 15 || token.find_first_of("eE") != std::string_view::npos;
        if (mayOverflow && isJsonNumber(token)) {
            const std::string text(token);
            const double v = std::strtod(text.c_str(), nullptr);
            if (std::isinf(v)) {
                replace(i, token.size(), "0");
            }
        }
        return end;
    }

    // A byte inside a string other than its closing quote; where the next one starts.
    std::size_t stringByte(std::size_t i) {
        const char c = body_[i];
        if (c == '\\') return escape(i);
        if (static_cast<unsigned char>(c) < 0x80) return i + 1;
        const std::size_t n = utf8::sequenceLength(body_.substr(i));
        if (n == 0) {
            replace(i, 1, utf8::kReplacement);
            return i + 1;
        }
        return i + n;
    }

    // The escape at i: a lone surrogate becomes U+FFFD; a valid pair and any other escape
    // stay (the parser judges the others).
    std::size_t escape(std::size_t i) {
        const std::string_view rest = body_.substr(i);
        if (unicodeEscapeAt(rest) == 0) return i + (rest.size() >= 2 ? std::size_t{2} : std::size_t{1});
        const unsigned u = hex4(rest.substr(2));
        if (u >= 0xD800 && u <= 0xDBFF && unicodeEscapeAt(rest.substr(6)) != 0) {
            const unsigned low = hex4(rest.substr(8));
            if (low >= 0xDC00 && low <= 0xDFFF) return i + 12;  // a valid pair
        }
        if (u >= 0xD800 && u <= 0xDFFF) {
            replace(i, 6, "\\ufffd");
        }
        return i + 6;
    }

    std::string_view body_;
    std::string out_;
    bool changed_ = false;
    std::size_t copied_ = 0;  // body_[0, copied_) is in out_ or unchanged
};

std::optional<std::string> normalise(std::string_view body) { return Normaliser(body).run(); }

// Follows the events of one JSON value and keeps the text of the field.
class FieldSax final : public nlohmann::json_sax<Json> {
public:
    explicit FieldSax(std::string_view name) : name_(name) {}

    bool null() override { return scalar(nullptr, nullptr); }
    bool boolean(bool /*val*/) override { return scalar(nullptr, "bool"); }
    bool number_integer(number_integer_t /*val*/) override { return scalar(nullptr, "number"); }
    bool number_unsigned(number_unsigned_t /*val*/) override { return scalar(nullptr, "number"); }
    bool number_float(number_float_t /*val*/, const string_t& /*s*/) override { return scalar(nullptr, "number"); }
    bool string(string_t& val) override { return scalar(&val, nullptr); }
    bool binary(binary_t& /*val*/) override { return scalar(nullptr, "binary"); }
    bool start_object(std::size_t /*elements*/) override { return open("object"); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t /*elements*/) override { return open("array"); }
    bool end_array() override { return close(); }

    bool key(string_t& val) override {
        if (depth_ == 1) {
            matched_ = sys::equalsIgnoringCase(val, name_);
        }
        return true;
    }

    bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                     const nlohmann::detail::exception& ex) override {
        error_ = ex.what();
        return false;
    }

    [[nodiscard]] const std::string& error() const { return error_; }
    std::optional<std::string>& value() { return value_; }

private:
    // text is the value of a string; otherType names any other type but null.
    bool scalar(std::string* text, const char* otherType) {
        const bool isNull = text == nullptr && otherType == nullptr;
        if (depth_ == 0) {
            if (isNull) {
                return true;  // a null body binds nothing
            }
            return fail(std::string("cannot bind a JSON ") + (text ? "string" : otherType) + " to a record");
        }
        if (depth_ == 1 && matched_) {
            matched_ = false;
            if (text != nullptr) {
                value_ = std::move(*text);
            } else if (!isNull) {
                return fail(std::string("cannot bind a JSON ") + otherType + " to field " + std::string(name_));
            }
        }
        return true;
    }

    bool open(const char* type) {
        if (depth_ == 0 && std::string_view(type) != "object") {
            return fail(std::string("cannot bind a JSON ") + type + " to a record");
        }
        if (depth_ == 1 && matched_) {
            return fail(std::string("cannot bind a JSON ") + type + " to field " + std::string(name_));
        }
        if (++depth_ > kMaxJsonDepth) {
            return fail("JSON nested too deeply");
        }
        return true;
    }

    bool close() {
        --depth_;
        return true;
    }

    bool fail(std::string message) {
        error_ = std::move(message);
        return false;
    }

    std::string_view name_;
    std::size_t depth_ = 0;
    bool matched_ = false;  // the last key of the top-level object names the field
    std::optional<std::string> value_;
    std::string error_;
};

}  // namespace

sys::Status decodeJson(std::string_view body, const FieldSpec& f, std::string& out) {
    // A byte order mark is no JSON, though the parser below would skip it.
    if (body.substr(0, 3) == "\xEF\xBB\xBF") {
        return sys::Error{"decode JSON body: invalid character at the start of the value", 0};
    }
    try {
        const std::optional<std::string> rewritten = normalise(body);
        const std::string_view text = rewritten ? std::string_view(*rewritten) : body;
        FieldSax sax(f.name);
        // Not strict: one value is read and whatever follows it is left alone.
        const bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, false);
        if (!ok) {
            return sys::Error{"decode JSON body: " + sax.error(), 0};
        }
        if (sax.value()) {
            out = std::move(*sax.value());
        }
        return {};
    } catch (const std::exception& e) {
        return sys::Error{std::string("decode JSON body: ") + e.what(), 0};
    }
}

}  // namespace kelpo::web
