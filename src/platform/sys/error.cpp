#include "platform/sys/error.hpp"

#include <cstring>

namespace kelpo::sys {

Error errnoError(std::string_view op, std::string_view object, int err) {
    std::string message(op);
    if (!object.empty()) {
        message.push_back(' ');
        message.append(object);
    }
    message.append(": ");
    char buf[256];
    // GNU strerror_r returns the text, which may or may not be buf.
    message.append(::strerror_r(err, buf, sizeof buf));
    return Error{std::move(message), err};
}

}  // namespace kelpo::sys
