// Output parsers of device tools: the first byte picks the label, the rest is the tool's
// output.
#include <cstddef>
#include <cstdint>
#include <string>

#include "api/handler/utils.hpp"
#include "fuzz_util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelpo::handler;
    if (size == 0) return 0;
    static constexpr std::string_view kLabels[] = {kScriptGetSN, kScriptSetSN, kScriptFW, kScriptWifi, "other"};
    const std::string_view label = kLabels[data[0] % 5];
    const std::string_view raw(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string value = parseResult(raw, label);
    if (label == "other") {
        kelpo::fuzz::check(value.empty(), "parseResult: unknown label gave a value");
        return 0;
    }
    if (value == kNoMatch) {
        kelpo::fuzz::check(label != kScriptSetSN, "parseResult: the SN programming pattern always matches");
        return 0;
    }
    // A captured value is a piece of the output made of the pattern's characters only.
    kelpo::fuzz::check(value.empty() || raw.find(value) != std::string_view::npos, "parseResult: value not in output");
    const std::string_view allowed = label == kScriptFW ? "0123456789,." : "0123456789-";
    kelpo::fuzz::check(value.find_first_not_of(allowed) == std::string::npos, "parseResult: foreign character");
    return 0;
}
