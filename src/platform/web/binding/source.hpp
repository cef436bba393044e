#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/sys/error.hpp"

namespace kelpo::web {

// One text field of a request record and the names it binds from.
//   name    - the field's own name ("SN", "Mac", "ID"): JSON key (exact match first, then
//             ASCII case-insensitive), XML child element and MessagePack key (exact),
//             YAML key in lower case ("sn", "mac", "id").
//   formKey - the form and query key, compared exactly ("sn", "mac", "ID").
struct FieldSpec {
    std::string_view name;
    std::string_view formKey;
};

// Pulls the request body. read() gives the number of bytes placed in buf, 0 at the end of
// the body, or an error when the connection broke or the body is malformed on the wire.
class BodySource {
public:
    virtual ~BodySource() = default;
    virtual sys::Result<std::size_t> read(char* buf, std::size_t n) = 0;
    // The body's length when the request states it (Content-Length).
    [[nodiscard]] virtual std::optional<std::uint64_t> length() const { return std::nullopt; }
    // Counts n more bytes of this body held in memory against what all requests together may
    // hold; false when they do not fit (nothing is then counted). Given back when the
    // request ends.
    [[nodiscard]] virtual bool hold(std::size_t /*n*/) { return true; }
};

// The error code of a body refused because the bodies held in memory by all requests leave
// no room for it: a matter of load, not of the request.
inline constexpr int kBodyMemoryFull = ENOBUFS;

}  // namespace kelpo::web
