// YAML body decoder: nesting and alias bounds must hold for any input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_util.hpp"
#include "platform/web/binding/yaml_decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    std::string out = "unchanged";
    const auto status = kelpo::web::decodeYaml(body, {"SN", "sn"}, out);
    kelpo::fuzz::check(status.ok() || out == "unchanged", "yaml: field written on failure");
    return 0;
}
