// The station server's record body and its times. What parseRecord accepts keeps its rules,
// and its stored document reads back as the same record; the JSON reader agrees with the JSON
// library on what is well-formed (a number beyond a double's range aside, which the library
// refuses as malformed); a time that is read formats to a text that reads back to the same
// millisecond.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "fuzz_util.hpp"
#include "station/domain/json_text.hpp"
#include "station/domain/record.hpp"
#include "station/domain/time_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using kelpo::fuzz::check;
    using namespace kelpo::station;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto parsed = parseRecord(text);
    if (const auto* r = std::get_if<Record>(&parsed)) {
        check(validId(r->id), "accepted id breaks the rule");
        check(!r->serial.empty() && r->serial.size() <= 64, "accepted serial breaks the rule");
        check(r->startedUs <= r->endedUs, "accepted record ends before it starts");
        check(r->verdict == "PASS" || r->verdict == "FAIL", "accepted verdict");
        check(r->steps.size() <= kMaxSteps, "accepted too many steps");
        const auto again = parseRecord(r->document);
        const auto* back = std::get_if<Record>(&again);
        check(back != nullptr && back->document == r->document && back->id == r->id &&
                  back->steps.size() == r->steps.size(),
              "stored document does not read back as the record");
    } else {
        const auto& bad = std::get<Fault>(parsed);
        check(bad.status == 400 || bad.status == 422, "refusal status");
        check(!bad.message.empty(), "refusal without a message");
    }

    Json j;
    const JsonRead read = parseJson(text, j);
    // The library ends a text at a NUL byte, which JSON never holds.
    const bool libraryTakes = text.find('\0') == std::string_view::npos && Json::accept(text.begin(), text.end());
    switch (read.error) {
        case JsonError::none:
            check(libraryTakes, "a text the JSON library refuses was read");
            break;
        case JsonError::syntax:
            check(!libraryTakes, "a text the JSON library takes was refused as malformed");
            break;
        case JsonError::outOfRange:
            check(!libraryTakes, "a number out of range that the JSON library takes");
            break;
        case JsonError::tooDeep:
            break;
    }

    if (const auto t = parseRfc3339(text)) {
        const std::string written = formatMillis(*t);
        const auto back = parseRfc3339(written);
        const Micros ms = *t >= 0 ? *t / 1000 * 1000 : (*t - 999) / 1000 * 1000;
        check(back.has_value() && *back == ms, "time round trip");
    }
    return 0;
}
