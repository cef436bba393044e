// JSON body decoder: any bytes, each field name.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_util.hpp"
#include "platform/web/binding/json_decoder.hpp"
#include "platform/web/binding/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    for (const kelpo::web::FieldSpec fieldSpec :
         {kelpo::web::FieldSpec{"SN", "sn"}, kelpo::web::FieldSpec{"Mac", "mac"}}) {
        std::string out = "unchanged";
        const auto status = kelpo::web::decodeJson(body, fieldSpec, out);
        // A bound text is always valid UTF-8 (bad bytes become U+FFFD); a failure writes nothing.
        kelpo::fuzz::check(status.ok() ? kelpo::web::utf8::valid(out) : out == "unchanged",
                           "json: bound text not UTF-8, or written on failure");
    }
    return 0;
}
