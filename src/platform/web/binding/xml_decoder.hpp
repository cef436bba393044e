#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/sys/error.hpp"
#include "platform/web/binding/source.hpp"

namespace kelpo::web {

// Elements nested deeper than this fail the body.
inline constexpr std::size_t kMaxXmlDepth = 10000;

// Binds f from the first element of body, whatever its name: a child element whose local
// name is exactly f.name gives the field its character data (entities decoded, nested
// elements left out); the last such child wins. What precedes the first element is skipped
// and what follows it is not read. A document type declaration is skipped and never
// expanded; an entity other than the five predefined ones and character references fails.
// Fails on an empty body, malformed XML, text that is not UTF-8 and a declared encoding other
// than UTF-8. out is written only on success and when the field was found.
sys::Status decodeXml(std::string_view body, const FieldSpec& f, std::string& out);

}  // namespace kelpo::web
