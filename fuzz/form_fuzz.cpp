// Form sources: URL query and URL-encoded bodies, and media types. The first line of the
// input is tried as a media type, the whole input as a query.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_util.hpp"
#include "platform/web/binding/form.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelpo;
    const std::string_view in(reinterpret_cast<const char*>(data), size);

    auto all = web::parseQuery(in);
    auto first = web::firstQueryValue(in, "sn");
    // The streaming lookup must agree with the full parse.
    fuzz::check(all.ok() == first.ok(), "form: parseQuery and firstQueryValue disagree on validity");
    if (all.ok()) {
        const std::string* v = all.value().first("sn");
        const auto& f = first.value();
        fuzz::check((v == nullptr) == !f.has_value() && (v == nullptr || *v == *f),
                    "form: parseQuery and firstQueryValue disagree on the value");
    }

    const std::string_view line = in.substr(0, in.find('\n'));
    if (auto media = web::parseMediaType(line); media.ok()) {
        static_cast<void>(media.value().param("boundary"));
        // Parsing is case-normalising: the type it gives must parse again to itself.
        auto again = web::parseMediaType(media.value().type);
        fuzz::check(again.ok() && again.value().type == media.value().type, "form: media type not stable");
    }

    fuzz::ChoppedBody body(in, size % 97);
    auto limited = web::readBodyLimited(body, 1000);
    fuzz::check(limited.ok() == (size <= 1000), "form: readBodyLimited bound");
    if (limited.ok()) {
        fuzz::check(limited.value() == in, "form: readBodyLimited lost bytes");
    }
    return 0;
}
