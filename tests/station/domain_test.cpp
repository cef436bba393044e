// The record rules and the dashboard without a database or a socket.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <functional>

#include "station/domain/dashboard.hpp"
#include "station/domain/record.hpp"
#include "station/station_harness.hpp"

namespace kelpo::station::test {
namespace {

// A record that parses cleanly, as the base every case changes. Step 1 gets a pattern so pattern
// checks have a field to break.
Json goodRecord() {
    Json r = record("rec-rule-0001", "100200300", "PASS", "2026-12-17T08:00:00Z",
                    Json::array({step("wifi_signal", -52, "PASS", "dBm", -75, -10), step("ping", "OK", "PASS")}));
    r["steps"][1]["pattern"] = "^OK$";
    return r;
}

struct Change {
    const char* what;
    std::function<void(Json&)> change;
    // Expected field named in the 422 fault.
    std::string field;  // empty: accepted
};

void expectOutcomes(const std::vector<Change>& cases) {
    for (const auto& c : cases) {
        // A fresh good record per case, so the changes never pile up.
        Json r = goodRecord();
        c.change(r);
        const auto parsed = parseRecord(r.dump());
        if (c.field.empty()) {
            // The message after << is built only when the check fails, that is when parsed holds a
            // Fault, so std::get<Fault> cannot throw here.
            EXPECT_TRUE(std::holds_alternative<Record>(parsed)) << c.what << ": " << std::get<Fault>(parsed).message;
            continue;
        }
        // Fatal: a wrongly accepted case returns from expectOutcomes, and the cases after it are
        // not checked.
        ASSERT_TRUE(std::holds_alternative<Fault>(parsed)) << c.what;
        const Fault& bad = std::get<Fault>(parsed);
        EXPECT_EQ(bad.status, 422) << c.what;
        EXPECT_EQ(bad.field, c.field) << c.what << ": " << bad.message;
    }
}

// Names refuse every C0 control; prose (notes, answer bodies, what the node read) keeps tab
// and line ends but no other control. A NUL is refused everywhere.
TEST(RecordRules, ControlCharactersByKindOfField) {
    // Built with a length so the NUL stays in the string; a literal would end at it.
    const std::string nul(1, '\0');
    expectOutcomes({
        {"NUL in station", [&](Json& r) { r["station"] = "bay" + nul + "2"; }, "station"},
        {"tab in operator", [](Json& r) { r["operator"] = "ann\tbo"; }, "operator"},
        {"LF in work_order", [](Json& r) { r["work_order"] = "WO\n7"; }, "work_order"},
        {"ESC in node_address", [](Json& r) { r["node_address"] = "\x1b[2J10.0.0.1"; }, "node_address"},
        {"CR in sn_programmed", [](Json& r) { r["sn_programmed"] = "1002\r"; }, "sn_programmed"},
        {"unit separator in limit name", [](Json& r) { r["limit_set"]["name"] = "def\x1f"; }, "limit_set.name"},
        {"NUL in firmware", [&](Json& r) { r["firmware"] = "1.4" + nul; }, "firmware"},
        {"bell in sn_read", [](Json& r) { r["sn_read"] = "1002\a"; }, "sn_read"},
        {"NUL in step name", [&](Json& r) { r["steps"][0]["name"] = "wifi" + nul; }, "steps[0].name"},
        {"tab in unit", [](Json& r) { r["steps"][0]["unit"] = "d\tBm"; }, "steps[0].unit"},
        {"LF in pattern", [](Json& r) { r["steps"][1]["pattern"] = "^OK$\n"; }, "steps[1].pattern"},
        {"NUL in value text", [&](Json& r) { r["steps"][1]["value"] = "OK" + nul; }, "steps[1].value"},
        {"backspace in note", [](Json& r) { r["steps"][0]["note"] = "weak\b"; }, "steps[0].note"},
        {"NUL in body", [&](Json& r) { r["steps"][1]["body"] = "{}" + nul; }, "steps[1].body"},
        {"vertical tab in body", [](Json& r) { r["steps"][1]["body"] = "a\vb"; }, "steps[1].body"},
        {"tab and line ends in note", [](Json& r) { r["steps"][0]["note"] = "weak\tsignal\r\nretry"; }, ""},
        {"line ends in body", [](Json& r) { r["steps"][1]["body"] = "{\n\t\"message\": \"pong\"\r\n}"; }, ""},
        {"line end in firmware", [](Json& r) { r["firmware"] = "1.4.2\n"; }, ""},
        {"line end in value text", [](Json& r) { r["steps"][1]["value"] = "OK\n"; }, ""},
        {"DEL and non-ASCII in station", [](Json& r) { r["station"] = "bay\x7f Zo\u00eb"; }, ""},
    });
}

TEST(RecordRules, NumbersMustBeFinite) {
    // Puts the parsed number into step 0's low limit; the step's value is left as it is.
    const auto withNumber = [](const std::string& text) {
        return [text](Json& r) { r["steps"][0]["low"] = Json::parse(text); };
    };
    expectOutcomes({
        {"largest double", withNumber("1.7976931348623157e308"), ""},
        {"-1.7e308", withNumber("-1.7e308"), ""},
        {"smallest subnormal", withNumber("4.9e-324"), ""},
        {"zero", withNumber("0"), ""},
    });
}

// Every reading has the same name, so all values fall into one histogram. The two optional fields
// are left empty.
DashboardInput readingsOf(const std::vector<double>& values) {
    DashboardInput in;
    for (const double v : values) in.readings.push_back({"temperature", v, "\u00b0C", std::nullopt, std::nullopt, 0});
    return in;
}

// Every reading lands in one bin, the bins run from the lowest to the highest reading without
// a gap, and every edge is a finite number, however far apart the readings lie.
TEST(DashboardBins, AnyFiniteReadingsGiveFiniteOrderedBins) {
    // Several sets span nearly the whole double range. For example DBL_MAX minus -DBL_MAX
    // overflows to infinity, so the edges must come out finite without computing that width
    // directly.
    const std::vector<std::vector<double>> sets = {
        {-1.7e308, 1.7e308},           {-DBL_MAX, DBL_MAX, 0, 1, -1},
        {-DBL_MAX, -DBL_MAX, DBL_MAX}, {0, 4.9e-324},
        {-4.9e-324, 4.9e-324, 0},      {DBL_MIN, DBL_MIN * 2, 1e-310},
        {1e308, 1.5e308, DBL_MAX},     {-80, -40, -68, -52.5, -40},
    };
    for (const auto& values : sets) {
        const Histogram h = computeDashboard(readingsOf(values)).histograms.at("temperature");
        const std::string what = ::testing::PrintToString(values);
        ASSERT_EQ(h.bins.size(), kHistogramBins) << what;
        std::int64_t total = 0;
        for (std::size_t i = 0; i < h.bins.size(); ++i) {
            const Bin& b = h.bins[i];
            EXPECT_TRUE(std::isfinite(b.low) && std::isfinite(b.high)) << what << " bin " << i;
            EXPECT_LE(b.low, b.high) << what << " bin " << i;
            if (i > 0) {
                // Each bin starts exactly where the one before ends, so no reading can fall
                // between bins.
                EXPECT_EQ(b.low, h.bins[i - 1].high) << what << " bin " << i;
            }
            total += b.count;
        }
        // The outer edges are exactly the lowest and highest readings, not rounded outward.
        EXPECT_EQ(h.bins.front().low, *std::min_element(values.begin(), values.end())) << what;
        EXPECT_EQ(h.bins.back().high, *std::max_element(values.begin(), values.end())) << what;
        // The counts add up to the number of readings, duplicates included, so none is dropped or
        // counted twice.
        EXPECT_EQ(total, static_cast<std::int64_t>(values.size())) << what;
        // The answer writes every edge as a number (a JSON writer turns NaN and infinities into null).
        const Json answer = Json::parse(dashboardJson(computeDashboard(readingsOf(values))));
        for (const auto& b : answer["histograms"]["temperature"]["bins"]) {
            EXPECT_TRUE(b["low"].is_number() && b["high"].is_number()) << what << ": " << b.dump();
        }
    }
}

TEST(DashboardBins, ExtremesFallAtTheEndsAndTheMiddleInTheMiddle) {
    // The span is 3.4e308, more than a double holds. 0 lies exactly halfway, on the edge that
    // opens bin 5.
    const Histogram h = computeDashboard(readingsOf({-1.7e308, 1.7e308, 0})).histograms.at("temperature");
    ASSERT_EQ(h.bins.size(), kHistogramBins);
    EXPECT_EQ(h.bins[0].count, 1);
    EXPECT_EQ(h.bins[5].count, 1);  // 0 lies on the edge between bin 4 and bin 5: [low, high)
    EXPECT_EQ(h.bins[9].count, 1);
    // Ordinary readings keep their bins as before: width 4 from -80, the top in the last.
    const Histogram t = computeDashboard(readingsOf({-80, -40, -68, -52.5})).histograms.at("temperature");
    EXPECT_EQ(t.bins[3].low, -68);
    EXPECT_EQ(t.bins[3].count, 1);
    EXPECT_EQ(t.bins[6].count, 1);
    EXPECT_EQ(t.bins[9].count, 1);
}

TEST(DashboardBins, ReadingsThatAreNotFiniteAreLeftOut) {
    // The infinities and NaN are dropped before the range is taken, so the bins span 20 to 30 and
    // count 2.
    const Histogram h = computeDashboard(readingsOf({INFINITY, -INFINITY, NAN, 20, 30})).histograms.at("temperature");
    std::int64_t total = 0;
    for (const Bin& b : h.bins) total += b.count;
    EXPECT_EQ(total, 2);
    EXPECT_EQ(h.bins.front().low, 20);
    EXPECT_EQ(h.bins.back().high, 30);
}

}  // namespace
}  // namespace kelpo::station::test
