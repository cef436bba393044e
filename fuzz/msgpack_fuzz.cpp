// MessagePack body decoder: declared lengths and nesting come from the input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_util.hpp"
#include "platform/web/binding/msgpack_decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    std::string out = "unchanged";
    const auto status = kelpo::web::decodeMsgpack(body, {"SN", "sn"}, out);
    kelpo::fuzz::check(status.ok() || out == "unchanged", "msgpack: field written on failure");
    return 0;
}
