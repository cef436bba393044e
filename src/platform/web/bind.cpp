// Request binding: chooses the decoder by content type and feeds it the body.
#include <stdexcept>
#include <string>

#include "platform/web/binding/form.hpp"
#include "platform/web/binding/json_decoder.hpp"
#include "platform/web/binding/msgpack_decoder.hpp"
#include "platform/web/binding/multipart.hpp"
#include "platform/web/binding/xml_decoder.hpp"
#include "platform/web/binding/yaml_decoder.hpp"
#include "platform/web/context.hpp"

namespace kelpo::web {
namespace {

// Bodies decoded whole (JSON, XML, YAML, MessagePack) are read up to this size.
constexpr std::size_t kWholeBodyLimit = std::size_t{32} << 20;
// A body decoded whole holds its bytes and, while it is decoded, the decoder's copy of its
// texts, which grows by doubling: three times its size counts against the body memory.
constexpr std::size_t kDecodedBodyFactor = 3;

bool isBodyMethod(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

// The media type without parameters: up to the first blank or ";", letter case kept.
std::string_view bareContentType(std::string_view header) { return header.substr(0, header.find_first_of(" ;")); }

using Decoder = sys::Status (*)(std::string_view, const FieldSpec&, std::string&);

sys::Status decodeWhole(BodySource& body, Decoder decode, const FieldSpec& fieldSpec, std::string& field) {
    auto bytes = readBodyLimited(body, kWholeBodyLimit, kDecodedBodyFactor);
    if (!bytes) {
        return bytes.error();
    }
    return decode(bytes.value(), fieldSpec, field);
}

// The form sources in order: a URL-encoded body, the query, a multipart body. The field
// takes the first value found.
sys::Status decodeForm(const Request& req, BodySource& body, std::string_view header, const FieldSpec& fieldSpec,
                       std::string& field) {
    const bool bodyMethod = isBodyMethod(req.method);
    // Within the form sources media types compare without regard to letter case.
    std::string type;
    if (bodyMethod && !header.empty()) {
        auto media = parseMediaType(header);
        if (!media) {
            return media.error();
        }
        type = std::move(media.value().type);
    }
    std::optional<std::string> found;
    if (bodyMethod && type == "application/x-www-form-urlencoded") {
        auto bytes = readBodyLimited(body, kMaxUrlEncodedBodyBytes);
        if (!bytes) {
            return bytes.error();
        }
        auto value = firstQueryValue(bytes.value(), fieldSpec.formKey);
        if (!value) {
            return value.error();
        }
        found = std::move(value.value());
    }
    auto fromQuery = firstQueryValue(req.rawQuery, fieldSpec.formKey);
    if (!fromQuery) {
        return fromQuery.error();
    }
    if (!found) {
        found = std::move(fromQuery.value());
    }
    if (type == "multipart/form-data") {
        // A multipart body that cannot be parsed is ignored.
        TempFiles files;
        std::string fromParts;
        if (decodeMultipart(body, header, fieldSpec, fromParts, files).ok() && !found && !fromParts.empty()) {
            found = std::move(fromParts);
        }
    }
    if (found) {
        field = std::move(*found);
    }
    return {};
}

}  // namespace

bool Context::bindField(const FieldSpec& fieldSpec, std::string& field) {
    const std::string_view header = request_.header("Content-Type");
    const std::string_view type = bareContentType(header);
    const bool get = request_.method == "GET";  // GET binds from the form sources whatever its type

    sys::Status result;
    if (!get && type == "application/json") {
        result = decodeWhole(body_, decodeJson, fieldSpec, field);
    } else if (!get && (type == "application/xml" || type == "text/xml")) {
        result = decodeWhole(body_, decodeXml, fieldSpec, field);
    } else if (!get && type == "application/x-yaml") {
        result = decodeWhole(body_, decodeYaml, fieldSpec, field);
    } else if (!get && (type == "application/msgpack" || type == "application/x-msgpack")) {
        result = decodeWhole(body_, decodeMsgpack, fieldSpec, field);
    } else if (!get && type == "application/x-protobuf") {
        // The records are no protocol-buffer messages: a programming failure, answered 500
        // by the recovery step.
        throw std::logic_error("binding: the request record is not a protocol-buffer message");
    } else {
        result = decodeForm(request_, body_, header, fieldSpec, field);
    }
    if (!result) {
        recordError(result.error().message, ErrorType::bind);
        if (result.error().code == kBodyMemoryFull) {
            // Not the request's fault: the client may send it again in a moment.
            setHeader("Retry-After", "1");
            abortWithStatus(503);
        } else {
            abortWithStatus(400);
        }
        return false;
    }
    return true;
}

}  // namespace kelpo::web
