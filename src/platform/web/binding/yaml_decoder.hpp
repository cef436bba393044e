#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/sys/error.hpp"
#include "platform/web/binding/source.hpp"

namespace kelpo::web {

// The YAML parser recurses once per level of nesting; a body that nests deeper is refused as
// the parser reaches the next level, which keeps its stack use small (tens of KiB).
inline constexpr std::size_t kMaxYamlDepth = 64;
// Aliases may stand for at most this many nodes in all, counting what each one repeats.
inline constexpr std::size_t kMaxYamlAliasNodes = 10000;

// Binds f from the first document of body: a mapping whose key equal to f.name in lower case
// gives a scalar, whose text as written becomes the field ("77" for 77, "x" for "x"). A null
// value (~, null, nothing) and a null document bind nothing. Fails on a body with no document,
// malformed YAML, text that is not UTF-8, a document that is neither a mapping nor null, a
// non-scalar key, the key given twice, a mapping or sequence as its value, and a body past
// the bounds above. out is written only on success and when the field was found.
sys::Status decodeYaml(std::string_view body, const FieldSpec& f, std::string& out);

}  // namespace kelpo::web
