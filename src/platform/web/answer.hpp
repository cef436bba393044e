#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kelpo::web {

// A value that writes its own JSON form (as a timestamp does).
template <class T>
concept JsonMarshaler = requires(const T& v) {
    { v.MarshalJSON() } -> std::convertible_to<std::string>;
};

// One value of an answer object: a text, an integer, or pre-encoded JSON taken from a
// JsonMarshaler.
class Value {
public:
    struct RawJson {
        std::string text;
    };

    Value(std::string text) : v_(std::move(text)) {}         // NOLINT(google-explicit-constructor)
    Value(std::string_view text) : v_(std::string(text)) {}  // NOLINT(google-explicit-constructor)
    Value(const char* text) : v_(std::string(text)) {}       // NOLINT(google-explicit-constructor)
    Value(std::int64_t number) : v_(number) {}               // NOLINT(google-explicit-constructor)
    Value(int number) : v_(std::int64_t{number}) {}          // NOLINT(google-explicit-constructor)
    template <JsonMarshaler T>
    Value(const T& v) : v_(RawJson{std::string(v.MarshalJSON())}) {}  // NOLINT(google-explicit-constructor)

    [[nodiscard]] const std::variant<std::string, std::int64_t, RawJson>& get() const noexcept { return v_; }

private:
    std::variant<std::string, std::int64_t, RawJson> v_;
};

// An answer object. std::map orders its keys by byte value, which is the order they are
// written in.
using Answer = std::map<std::string, Value, std::less<>>;

// Appends text as a JSON string: HTML-significant characters and U+2028/U+2029 escaped,
// bytes that are not valid UTF-8 replaced by \ufffd.
void appendJsonString(std::string& out, std::string_view text);

// The answer object as one compact JSON object.
std::string encodeAnswer(const Answer& answer);
// The same text appended to out.
void appendAnswer(std::string& out, const Answer& answer);

}  // namespace kelpo::web
