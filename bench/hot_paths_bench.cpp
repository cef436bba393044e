// The pieces every request goes through: answer encoding, request binding, the tool-output
// parsers, and one temperature read through the simulated sensor.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "api/handler/records.hpp"
#include "api/handler/tempture_utils.hpp"
#include "api/handler/utils.hpp"
#include "fakes/i2c_dev_dir.hpp"
#include "fakes/sim_i2c.hpp"
#include "platform/web/answer.hpp"
#include "platform/web/context.hpp"

namespace {

using kelpo::web::Answer;
using kelpo::web::Context;
using kelpo::web::Request;

// A body held in memory, handed out in pieces as a socket would.
class StringBody final : public kelpo::web::BodySource {
public:
    explicit StringBody(std::string_view bytes) : bytes_(bytes) {}
    kelpo::sys::Result<std::size_t> read(char* buf, std::size_t n) override {
        const std::size_t k = std::min(n, bytes_.size() - pos_);
        std::copy_n(bytes_.data() + pos_, k, buf);
        pos_ += k;
        return k;
    }

private:
    std::string_view bytes_;
    std::size_t pos_ = 0;
};

// Counts what would go on the wire.
class CountingSink final : public kelpo::web::ResponseSink {
public:
    kelpo::sys::Status send(std::string_view bytes) override {
        sent += bytes.size();
        return {};
    }
    std::size_t sent = 0;
};

void BM_EncodeAnswer(benchmark::State& state) {
    const Answer answer{{"newID", "C2:B6:48:17:48:A8"}, {"status", "OK"}};
    for (auto _ : state) {
        auto body = kelpo::web::encodeAnswer(answer);
        benchmark::DoNotOptimize(body);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_EncodeAnswer);

// Texts that need escaping: HTML characters, controls, U+2028 and a byte that is not UTF-8.
void BM_EncodeAnswerEscaped(benchmark::State& state) {
    const Answer answer{{"error", "<tool> said \"no\" & left\n\t\xe2\x80\xa8 \xff done"}, {"signalDb", -71}};
    for (auto _ : state) {
        auto body = kelpo::web::encodeAnswer(answer);
        benchmark::DoNotOptimize(body);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_EncodeAnswerEscaped);

// A whole ping answer: the answer object, the status line, the headers and the Date.
void BM_PingAnswerOnTheWire(benchmark::State& state) {
    Request req;
    req.method = "GET";
    req.target = "/_ping";
    req.path = "/_ping";
    req.remoteAddr = "127.0.0.1:40000";
    CountingSink sink;
    for (auto _ : state) {
        StringBody body("");
        Context ctx(req, body, sink);
        ctx.json(200, {{"status", "OK"}});
        ctx.flush();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(sink.sent));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_PingAnswerOnTheWire);

// Binds DEP from a request as the dummy-endpoint setting receives it.
void bindLoop(benchmark::State& state, const std::string& method, const std::string& target,
              const std::string& contentType, const std::string& bodyBytes) {
    Request req;
    req.method = method;
    req.target = target;
    const auto q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) {
        req.hasQuery = true;
        req.rawQuery = target.substr(q + 1);
    }
    if (!contentType.empty()) {
        req.headers.push_back({"Content-Type", contentType});
    }
    req.headers.push_back({"Content-Length", std::to_string(bodyBytes.size())});
    CountingSink sink;
    for (auto _ : state) {
        StringBody body(bodyBytes);
        Context ctx(req, body, sink);
        kelpo::handler::DEP dep;
        if (!ctx.bind(dep) || dep.ID.empty()) {
            state.SkipWithError("binding failed");
            return;
        }
        benchmark::DoNotOptimize(dep.ID);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_BindJson(benchmark::State& state) {
    bindLoop(state, "POST", "/configurations/bleset", "application/json", R"({"ID":"C2:B6:48:17:48:A8"})");
}
BENCHMARK(BM_BindJson);

// Letter case differs, so the exact match fails and the case-free one is taken.
void BM_BindJsonCaseFree(benchmark::State& state) {
    bindLoop(state, "POST", "/configurations/bleset", "application/json; charset=utf-8",
             R"({"other":[1,2,{"x":null}],"id":"C2:B6:48:17:48:A8"})");
}
BENCHMARK(BM_BindJsonCaseFree);

void BM_BindForm(benchmark::State& state) {
    bindLoop(state, "POST", "/configurations/bleset", "application/x-www-form-urlencoded",
             "ID=C2%3AB6%3A48%3A17%3A48%3AA8");
}
BENCHMARK(BM_BindForm);

void BM_BindQuery(benchmark::State& state) {
    bindLoop(state, "POST", "/configurations/bleset?ID=C2:B6:48:17:48:A8", "", "");
}
BENCHMARK(BM_BindQuery);

// Tool outputs: the identity tool's one line, and 1 MiB of noise with the value at the end
// or nowhere (the parser then scans everything). The noise is full of near misses: the
// first letters of every pattern, but no dash and no complete prefix.
std::string megabyteOutput(const std::string& tail) {
    std::string out;
    out.reserve((1U << 20U) + tail.size());
    const std::string line = "\tsignal avg: 48 dBm, version 3.1 (vendor), signal beacon: 51 dBm, version:x\n";
    while (out.size() + line.size() <= (1U << 20U)) {
        out += line;
    }
    out.resize(1U << 20U, ' ');
    return out + tail;
}

void BM_ParseResult(benchmark::State& state, const std::string& output, std::string_view label, std::string_view want) {
    if (kelpo::handler::parseResult(output, label) != want) {
        state.SkipWithError("unexpected parse result");
        return;
    }
    for (auto _ : state) {
        auto value = kelpo::handler::parseResult(output, label);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(output.size()));
}
BENCHMARK_CAPTURE(BM_ParseResult, sn_small, std::string("KELPO-00123456\n"), kelpo::handler::kScriptGetSN, "00123456");
BENCHMARK_CAPTURE(BM_ParseResult, wifi_small,
                  std::string("Connected to 00:11:22:33:44:55 (on wlan0)\n\tSSID: factory\n\tfreq: 2412\n"
                              "\tsignal: -48 dBm\n\ttx bitrate: 72.2 MBit/s\n"),
                  kelpo::handler::kScriptWifi, "-48");
BENCHMARK_CAPTURE(BM_ParseResult, sn_1MiB_end, megabyteOutput("KELPO-00123456\n"), kelpo::handler::kScriptGetSN,
                  "00123456");
BENCHMARK_CAPTURE(BM_ParseResult, fw_1MiB_none, megabyteOutput(""), kelpo::handler::kScriptFW,
                  kelpo::handler::kNoMatch);
BENCHMARK_CAPTURE(BM_ParseResult, wifi_1MiB_end, megabyteOutput("\tsignal: -48 dBm\n"), kelpo::handler::kScriptWifi,
                  "-48");

// One temperature request: open bus 2, ten two-byte reads from the sensor at 0x48, close.
// The log lines it writes go to /dev/null.
void BM_TempReadPath(benchmark::State& state) {
    kelpo::fakes::I2cDevDir dev{"i2c-1", "i2c-2"};
    kelpo::fakes::SimI2cKernel kernel;
    kernel.setSensor(kelpo::handler::kTempAddress, {{0x19, 0x80}});
    kelpo::hw::I2c lib{kernel};
    if (!lib.scan(dev.path()).ok()) {
        state.SkipWithError("scan failed");
        return;
    }
    std::FILE* saved = std::freopen("/dev/null", "w", stderr);
    static_cast<void>(saved);
    for (auto _ : state) {
        auto out = kelpo::handler::measureTemp(lib);
        if (out.status != 200 || out.celsius != 26) {
            state.SkipWithError("unexpected reading");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_TempReadPath);

}  // namespace

BENCHMARK_MAIN();
