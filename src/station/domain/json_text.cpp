#include "station/domain/json_text.hpp"

#include <cmath>
#include <cstdlib>
#include <exception>
#include <optional>
#include <vector>

namespace kelpo::station {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether the token is a number in JSON's grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJsonNumber(std::string_view t) {
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t from = i;
        while (i < t.size() && isDigit(t[i])) ++i;
        return i > from;
    };
    if (i < t.size() && t[i] == '-') ++i;
    if (i < t.size() && t[i] == '0') {
        ++i;
    } else if (!digits()) {
        return false;
    }
    if (i < t.size() && t[i] == '.' && (++i, !digits())) return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == t.size();
}

// The JSON library refuses a number beyond a double's range as if the text were malformed.
// Such a text is well-formed with a value no field takes, so its numbers are found first: the
// text comes back with each of them written as 0 (to learn whether the rest is well-formed),
// and which of the text's numbers, counted from 0, is the first of them.
struct Overflow {
    std::string text;
    std::size_t number = 0;
};

std::optional<Overflow> findOverflows(std::string_view text) {
    constexpr std::string_view kNumberChars = "0123456789+-.eE";
    std::optional<Overflow> found;
    std::size_t copied = 0;
    std::size_t numbers = 0;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\') ++i;
            }
            ++i;
            continue;
        }
        if (c != '-' && !isDigit(c)) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && kNumberChars.find(text[end]) != std::string_view::npos) ++end;
        const std::string_view token = text.substr(i, end - i);
        if (isJsonNumber(token) && std::isinf(std::strtod(std::string(token).c_str(), nullptr))) {
            if (!found) found = Overflow{{}, numbers};
            found->text.append(text.substr(copied, i - copied)).append("0");
            copied = end;
        }
        ++numbers;
        i = end;
    }
    if (found) found->text.append(text.substr(copied));
    return found;
}

// Reads the text without building it, stopping at the first level past the bound. Told which
// number to look for, it also keeps the path to it.
class Reader final : public nlohmann::json_sax<Json> {
public:
    explicit Reader(std::optional<std::size_t> wanted) : wanted_(wanted) {}

    bool null() override { return scalar(); }
    bool boolean(bool /*val*/) override { return scalar(); }
    bool number_integer(number_integer_t /*val*/) override { return number(); }
    bool number_unsigned(number_unsigned_t /*val*/) override { return number(); }
    bool number_float(number_float_t /*val*/, const string_t& /*s*/) override { return number(); }
    bool string(string_t& /*val*/) override { return scalar(); }
    bool binary(binary_t& /*val*/) override { return scalar(); }
    bool start_object(std::size_t /*elements*/) override { return open(false); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t /*elements*/) override { return open(true); }
    bool end_array() override { return close(); }
    bool key(string_t& val) override {
        if (wanted_) levels_.back().key = val;
        return true;
    }
    bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                     const nlohmann::detail::exception& /*ex*/) override {
        return false;
    }

    [[nodiscard]] bool tooDeep() const noexcept { return tooDeep_; }
    [[nodiscard]] const std::string& path() const noexcept { return path_; }

private:
    struct Level {
        bool array = false;
        std::size_t index = 0;  // of the element being read, in an array
        std::string key;        // of the member being read, in an object
    };

    bool open(bool array) {
        if (++depth_ > kMaxJsonDepth) {
            tooDeep_ = true;
            return false;
        }
        if (wanted_) levels_.push_back(Level{array, 0, {}});
        return true;
    }
    bool close() {
        --depth_;
        if (wanted_) {
            levels_.pop_back();
            return scalar();
        }
        return true;
    }
    // A value ended: the next element of an array has the next index.
    bool scalar() {
        if (wanted_ && !levels_.empty() && levels_.back().array) ++levels_.back().index;
        return true;
    }
    bool number() {
        if (wanted_ && numbers_++ == *wanted_) {
            for (const Level& l : levels_) {
                if (l.array) {
                    path_ += "[" + std::to_string(l.index) + "]";
                } else {
                    path_ += (path_.empty() ? "" : ".") + l.key;
                }
            }
        }
        return scalar();
    }

    std::optional<std::size_t> wanted_;
    std::size_t numbers_ = 0;
    std::vector<Level> levels_;
    std::string path_;
    std::size_t depth_ = 0;
    bool tooDeep_ = false;
};

}  // namespace

JsonRead parseJson(std::string_view text, Json& out) {
    // JSON never holds a NUL byte (inside a string it is written \u0000), and the JSON library
    // takes one as the end of the text, which would leave whatever follows it unread.
    if (text.find('\0') != std::string_view::npos) return {JsonError::syntax, {}};
    try {
        const std::optional<Overflow> overflow = findOverflows(text);
        const std::string_view checked = overflow ? std::string_view(overflow->text) : text;
        Reader reader(overflow ? std::optional<std::size_t>(overflow->number) : std::nullopt);
        if (!Json::sax_parse(checked.begin(), checked.end(), &reader)) {
            return {reader.tooDeep() ? JsonError::tooDeep : JsonError::syntax, {}};
        }
        if (overflow) return {JsonError::outOfRange, reader.path()};
        Json parsed = Json::parse(text.begin(), text.end(), nullptr, false);
        if (parsed.is_discarded()) return {JsonError::syntax, {}};
        out = std::move(parsed);
        return {};
    } catch (const std::exception&) {
        return {JsonError::syntax, {}};
    }
}

Fault jsonFault(const JsonRead& read) {
    switch (read.error) {
        case JsonError::tooDeep:
            return Fault{422, "the body is nested deeper than " + std::to_string(kMaxJsonDepth) + " levels", ""};
        case JsonError::outOfRange:
            return Fault{422, (read.field.empty() ? std::string("the body") : read.field) + " must be a finite number",
                         read.field};
        case JsonError::none:
        case JsonError::syntax:
            break;
    }
    return Fault{400, "the body is not valid JSON", ""};
}

}  // namespace kelpo::station
