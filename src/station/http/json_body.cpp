/*
 * Reads a request body as one JSON object under a byte bound, and turns each way that can fail
 * into a refusal with its status. readJsonBody only classifies the outcome and bodyFault only maps
 * a BodyError to a Fault. readJsonBodyOrAnswer sends that refusal and decides whether the
 * connection can carry another request, draining or closing so that a client still sending gets
 * the answer.
 */
#include "station/http/json_body.hpp"

#include <string>

#include "platform/web/binding/form.hpp"
#include "station/http/answer.hpp"

namespace kelpo::station {
namespace {

constexpr std::size_t kChunk = 16 * 1024;

// Reads and drops what is left of a body, up to 64 MiB; true when it ended.
bool drainBody(web::BodySource& body) {
    // 64 << 20 is 67108864 bytes. A read error or reaching this bound gives false, and the bytes
    // not yet read stay on the connection.
    constexpr std::size_t kDrainLimit = std::size_t{64} << 20;
    char buf[kChunk];
    for (std::size_t total = 0; total < kDrainLimit;) {
        auto n = body.read(buf, sizeof buf);
        if (!n) return false;
        if (n.value() == 0) return true;
        total += n.value();
    }
    return false;
}

std::string sizeText(std::size_t bytes) {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    // Whole mebibytes read as MiB and anything else as whole KiB: 1 << 20 gives "1 MiB", 256 *
    // 1024 gives "256 KiB", and 1.5 MiB gives "1536 KiB".
    if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
    return std::to_string(bytes / 1024) + " KiB";
}

}  // namespace

std::variant<Json, BodyError> readJsonBody(web::Context& ctx, std::size_t maxBytes) {
    const std::string_view type = ctx.header("Content-Type");
    auto media = web::parseMediaType(type);
    using Kind = BodyError::Kind;
    // The media type is compared without its parameters, so "application/json; charset=utf-8"
    // passes. A missing header, or one that does not parse, is notJson.
    if (type.empty() || !media || media.value().type != "application/json") return BodyError{Kind::notJson, {}};
    std::string bytes;
    char buf[kChunk];
    for (;;) {
        auto n = ctx.body().read(buf, sizeof buf);
        if (!n) return BodyError{Kind::unreadable, {}};
        if (n.value() == 0) break;
        // The bound is checked before appending, so bytes never exceeds maxBytes; the rest of the
        // body stays unread on the connection.
        if (bytes.size() + n.value() > maxBytes) return BodyError{Kind::tooLarge, {}};
        bytes.append(buf, n.value());
    }
    Json j;
    if (JsonRead read = parseJson(bytes, j); read.error != JsonError::none) {
        return BodyError{Kind::json, std::move(read)};
    }
    if (!j.is_object()) return BodyError{Kind::notObject, {}};
    return j;
}

Fault bodyFault(const BodyError& error, std::size_t maxBytes) {
    using Kind = BodyError::Kind;
    switch (error.kind) {
        case Kind::notJson:
            return Fault{415, "the body must be application/json", ""};
        case Kind::tooLarge:
            return Fault{413, "the body is larger than " + sizeText(maxBytes), ""};
        case Kind::unreadable:
            return Fault{400, "the body could not be read", ""};
        case Kind::json:
            return jsonFault(error.json);
        case Kind::notObject:
            break;
    }
    return Fault{422, "the body must be a JSON object", ""};
}

std::optional<Json> readJsonBodyOrAnswer(web::Context& ctx, std::size_t maxBytes) {
    auto read = readJsonBody(ctx, maxBytes);
    if (auto* j = std::get_if<Json>(&read)) return std::move(*j);
    const BodyError& error = std::get<BodyError>(read);
    // If draining fails, the rest of the body would be read as the next request, so the connection
    // is closed after the answer.
    if (error.kind == BodyError::Kind::tooLarge && !drainBody(ctx.body())) ctx.setCloseAfter(true);
    if (error.kind == BodyError::Kind::unreadable) ctx.setCloseAfter(true);
    sendFault(ctx, bodyFault(error, maxBytes));
    return std::nullopt;
}

}  // namespace kelpo::station
