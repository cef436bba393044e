/*
 * Implements the test endpoints. In real mode, the Wi-Fi reading first appends the test network
 * block made by wpa_passphrase, with its comment lines removed, to the supplicant file. It then
 * runs "iw wlan0 link", extracts the signal with parseResult, and converts it with wifiLevel. Mock
 * mode skips both commands and parses kMockWifiLink instead. The BLE reading looks up the posted
 * address in the process-wide registry, whose first use starts scanning. The temperature and time
 * endpoints delegate to measureTemp and Timestamp.
 */
#include "api/handler/kelpotest_handler.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "api/handler/ble_utils.hpp"
#include "api/handler/records.hpp"
#include "api/handler/tempture_utils.hpp"
#include "api/handler/utils.hpp"
#include "platform/hw/i2c.hpp"
#include "platform/sys/error.hpp"
#include "platform/sys/log.hpp"
#include "platform/sys/process.hpp"
#include "platform/sys/unique_fd.hpp"
#include "service/conf/conf.hpp"
#include "timestamp/timestamp.hpp"

namespace kelpo::handler {
namespace {

// Traces of the Wi-Fi reading go to standard output as they are, without a line end, each
// with one write so that request log lines never cut through them.
void print(std::string_view text) { sys::writeOut(text); }

bool isCommentLine(std::string_view line) {
    const auto start = line.find_first_not_of(" \t");
    // A blank or whitespace-only line is not a comment; only a '#' as the first non-blank
    // character counts.
    return start != std::string_view::npos && line[start] == '#';
}

}  // namespace

std::string withoutComments(std::string_view block) {
    std::string kept;
    kept.reserve(block.size());
    while (!block.empty()) {
        const auto end = block.find('\n');
        // Each line keeps its '\n', and a last line without one is taken as is. For example, "a\n
        // #psk=x\nb" becomes "a\nb".
        const std::string_view line = block.substr(0, end == std::string_view::npos ? block.size() : end + 1);
        if (!isCommentLine(line)) {
            kept.append(line);
        }
        block.remove_prefix(line.size());
    }
    return kept;
}

WifiLevel wifiLevel(std::string_view text) {
    std::string_view digits = text;
    const bool negative = !digits.empty() && digits.front() == '-';
    // A leading '+' is accepted and skipped, but only '-' negates. Empty text, or a sign alone, is
    // invalid syntax with value 0.
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
        digits.remove_prefix(1);
    }
    const bool wellFormed = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (!wellFormed) {
        return {0, "parsing \"" + std::string(text) + "\": invalid syntax"};
    }
    // Accumulate toward the sign so that the lowest value fits; stop at the bound.
    constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    // magnitude is an int64 and stops growing once it passes kLimit, so no digit string, however
    // long, can overflow it.
    std::int64_t magnitude = 0;
    for (const char d : digits) {
        magnitude = magnitude * 10 + (d - '0');
        if (magnitude > kLimit) {
            break;
        }
    }
    // "-2147483648" gives magnitude 2147483648 = kLimit, which fits as the minimum. "2147483648"
    // gives the same magnitude, which is out of range and answers the maximum.
    if (negative ? magnitude > kLimit : magnitude >= kLimit) {
        return {negative ? std::numeric_limits<std::int32_t>::min() : std::numeric_limits<std::int32_t>::max(),
                "parsing \"" + std::string(text) + "\": value out of range"};
    }
    // Negation happens in 64 bits before narrowing, so the minimum converts exactly.
    return {static_cast<std::int32_t>(negative ? -magnitude : magnitude), {}};
}

bool setWifiConf(web::Context& c) {
    // The passphrase travels on standard input, so it never shows in the process list.
    sys::ProcessOptions options;
    // The trailing newline ends the line that wpa_passphrase reads from standard input.
    options.input = conf::WifiPassphrase() + "\n";
    options.stdoutTo = sys::Output::Capture;
    options.stderrTo = sys::Output::Null;
    // A non-ok result answers 500, and nothing is written to the file.
    const sys::ProcessResult run = sys::runProcess("wpa_passphrase", {kTestNetwork}, options);
    if (!run.ok()) {
        sys::log("failed to run wpa_passphrase");
        c.json(500, {{"error", "failed to run wpa_passphrase"}});
        return false;
    }
    // Only the derived key may reach the file, never the passphrase itself.
    const std::string block = withoutComments(run.output);

    // The file holds a network secret: created owner-only. One write on an append
    // descriptor keeps blocks of concurrent readings whole.
    sys::UniqueFd fd(::open(kWifiConfFile, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) {
        const int err = errno;
        sys::logf("failed to open the conf file %s", sys::errnoError("open", kWifiConfFile, err).message.c_str());
        c.json(500, {{"error", "failed to open the conf file"}});
        return false;
    }
    // One write of the whole block. A short write counts as failure and is not retried.
    const ssize_t written = sys::writeOnce(fd.get(), block);
    if (written < 0 || static_cast<std::size_t>(written) != block.size()) {
        const std::string why = written < 0 ? sys::errnoError("write", kWifiConfFile, errno).message
                                            : "write " + std::string(kWifiConfFile) + ": short write";
        sys::logf("failed to write the wifi conf %s \n", why.c_str());
        c.json(500, {{"error", "failed to write the wifi conf"}});
        return false;
    }
    // The result of close is checked too. A failure there answers 500 even though the write itself
    // completed.
    if (fd.close() != 0) {
        sys::log("failed to close the wifi conf");
        c.json(500, {{"error", "failed to close the wifi conf"}});
        return false;
    }
    return true;
}

void GetWifiReading(web::Context& c) {
    std::string output;
    if (conf::LocalyRunning()) {
        // Mock mode reaches parsing without touching the supplicant file or running iw.
        output = kMockWifiLink;
    } else {
        if (!setWifiConf(c)) {
            return;
        }
        sys::ProcessOptions options;
        options.stdoutTo = sys::Output::Capture;
        options.stderrTo = sys::Output::Null;
        sys::ProcessResult run = sys::runProcess("iw", {"wlan0", "link"}, options);
        if (!run.ok()) {
            sys::log("failed to run wifi command");
            // A failed iw run ends the process with status 1 and answers nothing.
            sys::exitNow(1);
        }
        output = std::move(run.output);
        print("after the iw waln0: " + output);
        // The comparison is against the whole report, byte for byte. Output that differs at all,
        // even by a trailing newline, falls through to parsing.
        if (output == kNotConnected) {
            print("why are we here: 0");
            c.json(500, {{"status", "OK"}, {"wifi", "wifi not connected - move to wifi mode"}});
            return;
        }
    }
    const std::string parsed = parseResult(output, kScriptWifi);
    print("wifi final result: " + parsed);
    // A conversion error is only logged. The answer is still 200, carrying 0 or the nearest bound.
    const WifiLevel level = wifiLevel(parsed);
    if (!level.error.empty()) {
        sys::logf("some error changing wifi reading to int %s", level.error.c_str());
    }
    c.json(200, {{"status", "OK"}, {"wifi", std::int64_t{level.value}}});
}

web::Handler GetBleReading(ble::Device* d) {
    // d is captured by value. Each request goes through FindBLEDevices, so the first request
    // blocks for kScanStartWait while scanning begins, and later ones look up at once.
    return {[d](web::Context& c) {
                EPMac epMac;
                if (!c.bind(epMac)) {
                    c.json(400, {{"data", "bad input"}});
                    return;
                }
                // The address must match the stored text exactly, letter case included; otherwise
                // the answer is 404.
                const auto [epData, found] = FindBLEDevices(d).lookupPeripheral(epMac.Mac);
                if (found) {
                    sys::log("found ep with data " + formatPeripheralResult(epData));
                    c.json(200, {{"signalDb", epData.Rssi}, {"signalTime", epData.SampleTime}});
                    return;
                }
                c.json(404, {{"error", "no ep found"}});
                sys::log("no ep found");
            },
            "kelpo::handler::GetBleReading"};
}

void GetTemp(web::Context& c) {
    // The bus is opened and closed on every request.
    const TempOutcome o = measureTemp(hw::defaultI2c());
    if (o.status == 200) {
        c.json(200, {{"tempCelsius", o.celsius}});
    } else {
        c.json(o.status, {{"error", o.error}});
    }
}

void GetTimeDate(web::Context& c) { c.json(200, {{"time", timestamp::Timestamp::Now()}}); }

}  // namespace kelpo::handler
