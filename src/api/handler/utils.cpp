#include "api/handler/utils.hpp"

#include <re2/re2.h>

#include "platform/sys/log.hpp"
#include "platform/sys/process.hpp"

namespace kelpo::handler {
namespace {

// Tool output is bytes, not necessarily UTF-8. The patterns are ASCII, so reading the
// input as Latin-1 (one byte, one character) finds the same matches and never trips
// over invalid sequences. RE2 runs in linear time, so huge outputs are safe.
RE2::Options byteOptions() {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    return options;
}

// Leftmost match of a one-group pattern: the group's text, or kNoMatch.
std::string firstGroup(std::string_view rawResult, const RE2& pattern) {
    re2::StringPiece group;
    if (!RE2::PartialMatch(re2::StringPiece(rawResult.data(), rawResult.size()), pattern, &group)) {
        return std::string(kNoMatch);
    }
    return std::string(group.data(), group.size());
}

std::string parseGetSN(std::string_view rawResult) {
    static const RE2 pattern("-([0-9]*)", byteOptions());
    return firstGroup(rawResult, pattern);
}

std::string parseSetSN(std::string_view rawResult) {
    static const RE2 pattern("([0-9]*)", byteOptions());
    return firstGroup(rawResult, pattern);
}

std::string parseGetFWVersion(std::string_view rawResult) {
    static const RE2 pattern("version: ([0-9,.]*)", byteOptions());
    return firstGroup(rawResult, pattern);
}

std::string parseGetWifi(std::string_view rawResult) {
    static const RE2 pattern("signal: (-[0-9]*)", byteOptions());
    return firstGroup(rawResult, pattern);
}

}  // namespace

std::string runScript(const std::string& command, const std::vector<std::string>& args) {
    sys::log("going to run command: " + command + "\n");
    sys::ProcessResult run = sys::runProcess(
        command, args, {.input = std::nullopt, .stdoutTo = sys::Output::Capture, .stderrTo = sys::Output::Drain});
    if (!run.ok()) {
        sys::log("err while running commannd " + run.error.message + "\n");
    }
    return std::move(run.output);
}

std::string parseResult(std::string_view rawResult, std::string_view scriptRan) {
    if (scriptRan == kScriptGetSN) {
        return parseGetSN(rawResult);
    }
    if (scriptRan == kScriptSetSN) {
        return parseSetSN(rawResult);
    }
    if (scriptRan == kScriptFW) {
        return parseGetFWVersion(rawResult);
    }
    if (scriptRan == kScriptWifi) {
        return parseGetWifi(rawResult);
    }
    return {};
}

}  // namespace kelpo::handler
