#pragma once

#include <string_view>

namespace kelpo::web {

// The reason phrase of a status code, or "status code N" style text for unknown codes.
std::string_view statusText(int code) noexcept;

}  // namespace kelpo::web
