#include "station/domain/json_text.hpp"

#include <exception>
#include <string>

namespace kelpo::station {
namespace {

// Reads the text without building it, stopping at the first level past the bound.
class DepthCheck final : public nlohmann::json_sax<Json> {
public:
    bool null() override { return true; }
    bool boolean(bool /*val*/) override { return true; }
    bool number_integer(number_integer_t /*val*/) override { return true; }
    bool number_unsigned(number_unsigned_t /*val*/) override { return true; }
    bool number_float(number_float_t /*val*/, const string_t& /*s*/) override { return true; }
    bool string(string_t& /*val*/) override { return true; }
    bool binary(binary_t& /*val*/) override { return true; }
    bool start_object(std::size_t /*elements*/) override { return open(); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t /*elements*/) override { return open(); }
    bool end_array() override { return close(); }
    bool key(string_t& /*val*/) override { return true; }
    bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                     const nlohmann::detail::exception& /*ex*/) override {
        return false;
    }

    [[nodiscard]] bool tooDeep() const noexcept { return tooDeep_; }

private:
    bool open() {
        if (++depth_ > kMaxJsonDepth) {
            tooDeep_ = true;
            return false;
        }
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    std::size_t depth_ = 0;
    bool tooDeep_ = false;
};

}  // namespace

JsonError parseJson(std::string_view text, Json& out) {
    try {
        DepthCheck check;
        if (!Json::sax_parse(text.begin(), text.end(), &check)) {
            return check.tooDeep() ? JsonError::tooDeep : JsonError::syntax;
        }
        Json parsed = Json::parse(text.begin(), text.end(), nullptr, false);
        if (parsed.is_discarded()) return JsonError::syntax;
        out = std::move(parsed);
        return JsonError::none;
    } catch (const std::exception&) {
        return JsonError::syntax;
    }
}

Fault jsonFault(JsonError error) {
    if (error == JsonError::tooDeep) {
        return Fault{422, "the body is nested deeper than " + std::to_string(kMaxJsonDepth) + " levels", ""};
    }
    return Fault{400, "the body is not valid JSON", ""};
}

}  // namespace kelpo::station
