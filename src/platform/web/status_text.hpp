#pragma once

#include <string_view>

namespace kelpo::web {

// The reason phrase of a status code, or "Unknown" for a code the table lacks.
std::string_view statusText(int code) noexcept;

}  // namespace kelpo::web
