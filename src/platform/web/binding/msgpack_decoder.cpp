/*
 * Binds one named field from a MessagePack body by following parse events instead of building the
 * object. msgpack::parse drives FieldVisitor's callbacks; depth_ tracks nesting, role_ marks
 * whether a key or a value of the top-level map is being read, and a key scalar sets matched_ for
 * the value after it. The top level must be a map or nil, and the matched value must be a string,
 * binary or nil.
 */
#include "platform/web/binding/msgpack_decoder.hpp"

#include <cstdint>
#include <exception>
#include <optional>

#include <msgpack.hpp>

namespace kelpo::web {
namespace {

// Follows the parse of one object without building it: nothing is allocated for a declared
// length, and strings are only looked at once all their bytes are in the body.
class FieldVisitor : public msgpack::null_visitor {
public:
    explicit FieldVisitor(std::string_view name) : name_(name) {}

    bool visit_nil() { return scalar(Kind::Nil, {}); }
    bool visit_boolean(bool /*v*/) { return scalar(Kind::Other, {}); }
    bool visit_positive_integer(std::uint64_t /*v*/) { return scalar(Kind::Other, {}); }
    bool visit_negative_integer(std::int64_t /*v*/) { return scalar(Kind::Other, {}); }
    bool visit_float32(float /*v*/) { return scalar(Kind::Other, {}); }
    bool visit_float64(double /*v*/) { return scalar(Kind::Other, {}); }
    bool visit_str(const char* v, std::uint32_t size) { return scalar(Kind::Text, {v, size}); }
    bool visit_bin(const char* v, std::uint32_t size) { return scalar(Kind::Text, {v, size}); }
    bool visit_ext(const char* /*v*/, std::uint32_t /*size*/) { return scalar(Kind::Other, {}); }

    bool start_array(std::uint32_t /*n*/) { return open(false); }
    bool end_array() { return close(); }
    bool start_map(std::uint32_t /*n*/) { return open(true); }
    bool end_map() { return close(); }

    // Roles are tracked only at depth 1; keys and values of nested maps leave role_ alone.
    bool start_map_key() {
        if (depth_ == 1) role_ = Role::Key;
        return true;
    }
    bool end_map_key() {
        if (depth_ == 1) role_ = Role::None;
        return true;
    }
    bool start_map_value() {
        if (depth_ == 1) role_ = Role::Value;
        return true;
    }
    bool end_map_value() {
        if (depth_ == 1) role_ = Role::None;
        return true;
    }

    void parse_error(std::size_t /*parsed*/, std::size_t /*at*/) { fail("malformed MessagePack"); }
    void insufficient_bytes(std::size_t /*parsed*/, std::size_t /*at*/) { fail("body ends inside an object"); }

    [[nodiscard]] const std::string& error() const { return error_; }
    std::optional<std::string>& value() { return value_; }

private:
    enum class Kind {
        Nil,
        Text,
        Other
    };
    enum class Role {
        None,
        Key,
        Value
    };

    // Keys compare exactly, with no case folding. Binary counts as text, so it may serve as a key
    // or as the field's value.
    bool scalar(Kind kind, std::string_view text) {
        if (depth_ == 0) {
            if (kind == Kind::Nil) return true;  // a nil body binds nothing
            return fail("the top-level object is not a map");
        }
        if (depth_ == 1 && role_ == Role::Key) {
            if (kind == Kind::Other) return fail("a map key is not a string");
            matched_ = kind == Kind::Text && text == name_;
        } else if (depth_ == 1 && role_ == Role::Value && matched_) {
            if (kind == Kind::Other) return fail("field " + std::string(name_) + " takes a string");
            // A nil value leaves any earlier value_ in place; a later matching key with text
            // overwrites it, so the last one wins.
            if (kind == Kind::Text) value_ = std::string(text);
        }
        return true;
    }

    bool open(bool map) {
        if (depth_ == 0 && !map) return fail("the top-level object is not a map");
        // A map or array used as a top-level key fails, as does one given for the matched field.
        if (depth_ == 1 && role_ == Role::Key) return fail("a map key is not a string");
        if (depth_ == 1 && role_ == Role::Value && matched_) {
            return fail("field " + std::string(name_) + " takes a string");
        }
        if (++depth_ > kMaxMsgpackDepth) return fail("nested too deeply");
        return true;
    }

    bool close() {
        --depth_;
        return true;
    }

    bool fail(std::string message) {
        // Keeps the first message, so a parse_error that follows a refused callback keeps the
        // callback's reason.
        if (error_.empty()) error_ = std::move(message);
        return false;
    }

    std::string_view name_;
    std::size_t depth_ = 0;
    Role role_ = Role::None;
    bool matched_ = false;
    std::optional<std::string> value_;
    std::string error_;
};

}  // namespace

sys::Status decodeMsgpack(std::string_view body, const FieldSpec& f, std::string& out) {
    try {
        FieldVisitor visitor(f.name);
        std::size_t offset = 0;
        if (!msgpack::parse(body.data(), body.size(), offset, visitor)) {
            // When the visitor recorded nothing, a generic reason is used. offset is not compared
            // with body.size() here.
            const std::string why = visitor.error().empty() ? "malformed MessagePack" : visitor.error();
            return sys::Error{"decode MessagePack body: " + why, 0};
        }
        // out is written only when the matched field held a string or binary.
        if (visitor.value()) out = std::move(*visitor.value());
        return {};
    } catch (const std::exception& e) {
        // Exceptions thrown while parsing are turned into a failed status with the same prefix.
        return sys::Error{std::string("decode MessagePack body: ") + e.what(), 0};
    }
}

}  // namespace kelpo::web
