#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/sys/error.hpp"
#include "platform/web/binding/source.hpp"

namespace kelpo::web {

// Containers nested deeper than this fail the body, wherever they are.
inline constexpr std::size_t kMaxJsonDepth = 10000;

// Binds f from the first JSON value of body; whatever follows that value is not read.
// The value must be an object or null (null binds nothing). Keys match f.name without
// regard to ASCII letter case and the last matching key wins; its value must be a string
// (the text) or null (leaves the field as it was). Bytes that are not UTF-8 inside strings
// become U+FFFD, one per byte. Fails on an empty body, malformed JSON, another top-level
// type or another type for the field. out is written only on success and when the field
// was found.
sys::Status decodeJson(std::string_view body, const FieldSpec& f, std::string& out);

}  // namespace kelpo::web
