// Timestamp readers: JSON number, XML element content, BSON element value and the 15-byte
// binary form, each fed the same input. What a reader accepts must survive its own writer.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <pugixml.hpp>

#include "fuzz_util.hpp"
#include "timestamp/timestamp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using kelpo::fuzz::check;
    using kelpo::timestamp::Timestamp;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::span<const std::uint8_t> bytes(data, size);

    {
        Timestamp t;
        if (t.UnmarshalJSON(text).ok()) {
            static_cast<void>(t.String());
            // Ten characters or fewer are read back as seconds; longer texts mean milliseconds.
            const std::string written = t.MarshalJSON();
            Timestamp back;
            check(written.size() > 10 || (back.UnmarshalJSON(written).ok() && back.Unix() == t.Unix()),
                  "json round trip");
        } else {
            check(t == Timestamp{}, "json: value changed by a failed read");
        }
    }
    {
        pugi::xml_document doc;
        if (doc.load_buffer(data, size, pugi::parse_default, pugi::encoding_utf8)) {
            const pugi::xml_node element = doc.document_element();
            Timestamp t;
            if (element && t.UnmarshalXML(element, kelpo::timestamp::xmlStartOf(element)).ok()) {
                static_cast<void>(t.String());
                pugi::xml_document out;
                const auto start = kelpo::timestamp::xmlStartOf(element);
                if (t.MarshalXML(out, start).ok()) {
                    Timestamp back;
                    check(back.UnmarshalXML(out.document_element(), start).ok() && back.Unix() == t.Unix(),
                          "xml round trip");
                }
            }
        }
    }
    if (!bytes.empty()) {
        Timestamp t;
        if (t.SetBSON(bytes[0], bytes.subspan(1)).ok()) {
            static_cast<void>(t.String());
            const auto bson = t.GetBSON();
            Timestamp back;
            const auto value = bson.valueBytes();
            check(back.SetBSON(bson.type, value).ok() && back.GetBSON() == bson, "bson round trip");
        }
    }
    {
        Timestamp t;
        if (t.DecodeBinary(bytes).ok()) {
            static_cast<void>(t.String());
            static_cast<void>(t.MarshalJSON());
            // The zero instant is written as the epoch, so only other values come back unchanged.
            auto encoded = t.EncodeBinary();
            if (encoded.ok() && !t.isZero()) {
                Timestamp back;
                check(back.DecodeBinary(encoded.value()).ok() && back.seconds() == t.seconds() &&
                          back.nanoseconds() == t.nanoseconds() && back.offsetSeconds() == t.offsetSeconds(),
                      "binary round trip");
            }
        } else {
            check(t == Timestamp{}, "binary: value changed by a failed read");
        }
    }
    return 0;
}
