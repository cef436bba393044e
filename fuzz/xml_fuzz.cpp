// XML body decoder.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_util.hpp"
#include "platform/web/binding/xml_decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    // The sentinel shows whether a failed decode wrote anything to the field.
    std::string out = "unchanged";
    const auto status = kelpo::web::decodeXml(body, {"SN", "sn"}, out);
    // A successful decode may write any value; a failure must leave the sentinel, or the check
    // aborts.
    kelpo::fuzz::check(status.ok() || out == "unchanged", "xml: field written on failure");
    return 0;
}
