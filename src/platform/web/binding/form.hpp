#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/sys/error.hpp"
#include "platform/web/binding/source.hpp"

namespace kelpo::web {

// A URL-encoded body is read up to this many bytes; a longer one fails the binding.
inline constexpr std::size_t kMaxUrlEncodedBodyBytes = std::size_t{10} << 20;

// Form values in the order they were given; a key may have several values.
class FormValues {
public:
    void add(std::string key, std::string value);
    // The first value given for key (compared exactly), or nullptr.
    [[nodiscard]] const std::string* first(std::string_view key) const;
    [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

private:
    std::vector<std::pair<std::string, std::string>> entries_;
};

// Parses a URL query or URL-encoded body: pairs split on "&", key and value on the first
// "=", "+" is a space, "%XY" a byte. Empty pairs are skipped. Fails when a pair holds a ";"
// or a malformed escape; the error names the first fault.
sys::Result<FormValues> parseQuery(std::string_view query);

// Same rules as parseQuery, but keeps only the first value of key: what a binding needs,
// without holding every pair of a large body in memory. nullopt when key is absent.
sys::Result<std::optional<std::string>> firstQueryValue(std::string_view query, std::string_view key);

// A parsed media type such as a Content-Type or Content-Disposition value. type is in
// lower case ("multipart/form-data", or a single token such as "form-data"); parameter
// names are in lower case, values as given (quoted strings unquoted, RFC 2231 forms joined
// and decoded).
struct MediaType {
    std::string type;
    std::vector<std::pair<std::string, std::string>> params;

    [[nodiscard]] const std::string* param(std::string_view name) const;
};

// Fails unless value is a well-formed media type: token or token "/" token, then
// parameters "; name=value" with a token or quoted-string value. A trailing ";" is allowed;
// a name given twice with different values is not.
sys::Result<MediaType> parseMediaType(std::string_view value);
sys::Status checkMediaType(std::string_view contentType);

// Reads body to its end when it holds at most limit bytes; fails with "too large" otherwise,
// having read limit + 1 bytes and no more (none when its stated length is larger). The memory
// it takes is held against the body source's budget: past it, fails with kBodyMemoryFull
// before reading what does not fit.
// `perByte` is the memory held for each byte of room: more than 1 when a decoder copies the
// body's texts as it reads them.
sys::Result<std::string> readBodyLimited(BodySource& body, std::size_t limit, std::size_t perByte = 1);

}  // namespace kelpo::web
