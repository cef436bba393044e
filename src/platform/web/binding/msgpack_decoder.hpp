#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/sys/error.hpp"
#include "platform/web/binding/source.hpp"

namespace kelpo::web {

// Arrays and maps nested deeper than this fail the body.
inline constexpr std::size_t kMaxMsgpackDepth = 1024;

// Binds f from the first MessagePack object of body; what follows it is not read. The object
// must be a map (or nil, which binds nothing) with str or bin keys; the key equal to f.name
// (exactly) gives a str or bin value as the text, nil leaves the field as it was, and the
// last such key wins. Fails on an empty, malformed or truncated body, another top-level type,
// another key type, another value type for the field, and nesting past the bound above.
// Declared lengths are never allocated ahead of the bytes that hold them. out is written only
// on success and when the field was found.
sys::Status decodeMsgpack(std::string_view body, const FieldSpec& f, std::string& out);

}  // namespace kelpo::web
