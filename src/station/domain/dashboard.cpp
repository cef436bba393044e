/*
 * Turns the records, failures and readings of a period into dashboard figures, and then into JSON.
 * computeDashboard groups records by serial to find each unit's first and latest outcome. It
 * counts distinct serials per hour, sorts the failure counts, and builds a histogram for each step
 * of kHistogramSteps from that step's finite readings. dashboardJson writes the figures in a fixed
 * key order, with null for absent yields or limits. It looks each histogram up by the same step
 * list, so both functions must walk kHistogramSteps alike.
 */
#include "station/domain/dashboard.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace kelpo::station {
namespace {

using Json = nlohmann::ordered_json;

// The bin of a reading at `position` bin widths above the lowest; each bin holds [low, high),
// the last one also its high end. Clamped before the conversion, so no rounding at the top
// end leaves the bins.
std::size_t binOf(double position) {
    // The negated test also sends NaN and negative positions to bin 0. If kHistogramBins were 10,
    // a position of 3.7 would go to bin 3, and 9.0 or more to bin 9, so the maximum reading lands
    // in the last bin.
    if (!(position > 0)) return 0;
    const double last = static_cast<double>(kHistogramBins - 1);
    return position >= last ? kHistogramBins - 1 : static_cast<std::size_t>(position);
}

// A step without readings still gets its declared unit, with no bins or limits. When all readings
// are equal, one bin [v, v] holds them all, since a zero width would divide by zero.
Histogram histogramOf(const contract::HistogramStep& step,
                      const std::vector<const DashboardInput::Reading*>& readings) {
    Histogram h;
    if (readings.empty()) {
        h.unit = step.unit;
        return h;
    }
    // Unit and limits from the newest record: a limit changed during the period shows as
    // it stands now.
    const auto* newest = *std::max_element(readings.begin(), readings.end(),
                                           [](const auto* a, const auto* b) { return a->startedUs < b->startedUs; });
    h.unit = newest->unit;
    h.low = newest->low;
    h.high = newest->high;
    double lo = readings.front()->value;
    double hi = lo;
    for (const auto* r : readings) {
        lo = std::min(lo, r->value);
        hi = std::max(hi, r->value);
    }
    if (lo == hi) {
        h.bins.push_back({lo, hi, static_cast<std::int64_t>(readings.size())});
        return h;
    }
    h.bins.resize(kHistogramBins);
    // Example with 10 bins: readings from 2.0 to 12.0 give a width of 1.0, and 7.5 sits at
    // position 5.5, so it goes to bin 5, [7, 8). The last high is set to hi itself, so rounding in
    // lo + width * n cannot leave the maximum outside.
    const double width = (hi - lo) / static_cast<double>(kHistogramBins);
    if (std::isfinite(width) && width > 0) {
        for (std::size_t i = 0; i < kHistogramBins; ++i) {
            h.bins[i].low = lo + width * static_cast<double>(i);
            h.bins[i].high = i + 1 == kHistogramBins ? hi : lo + width * static_cast<double>(i + 1);
        }
        for (const auto* r : readings) {
            h.bins[binOf((r->value - lo) / width)].count += 1;
        }
        return h;
    }
    // The span overflows (readings near both ends of the double range) or its tenth
    // underflows to zero: the same bins computed on halved values, whose span is finite, or
    // as fractions of the span itself.
    const double scale = std::isfinite(hi - lo) ? 1.0 : 0.5;
    const double low = lo * scale;
    const double span = hi * scale - low;
    for (std::size_t i = 0; i < kHistogramBins; ++i) {
        // Each edge is computed in the scaled space, unscaled, then clamped into [lo, hi] against
        // rounding. Each bin's high is the next bin's low, and the last keeps hi.
        const double edge = (low + span * (static_cast<double>(i) / static_cast<double>(kHistogramBins))) / scale;
        h.bins[i].low = std::clamp(edge, lo, hi);
        h.bins[i].high = hi;
        if (i > 0) h.bins[i - 1].high = h.bins[i].low;
    }
    for (const auto* r : readings) {
        // The position is the fraction of the span times the bin count, which stays finite where
        // dividing by an underflowed width would not.
        h.bins[binOf((r->value * scale - low) / span * static_cast<double>(kHistogramBins))].count += 1;
    }
    return h;
}

Json optionalNumber(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

// A unit's latest outcome comes from its highest attempt. firstInPeriod is set only when attempt 1
// is among the period's records, so a unit first tried earlier counts toward the final yield but
// not the first-pass yield. With three units, two of them first tried here and one passing then,
// and two finally passing, the first-pass yield is 1/2 and the final yield 2/3. Both yields stay
// empty (null in JSON) when nothing qualifies.
Dashboard computeDashboard(const DashboardInput& in) {
    Dashboard d;
    d.records = static_cast<std::int64_t>(in.records.size());
    struct Unit {
        std::int64_t latestAttempt = 0;
        bool latestPassed = false;
        bool firstInPeriod = false;
        bool firstPassed = false;
    };
    std::unordered_map<std::string, Unit> units;
    // The ordered map keeps hours in time order, and the set counts a serial retested within the
    // same hour once.
    std::map<Micros, std::set<std::string>> perHour;
    for (const auto& r : in.records) {
        Unit& u = units[r.serial];
        if (r.attempt > u.latestAttempt) {
            u.latestAttempt = r.attempt;
            u.latestPassed = r.passed;
        }
        if (r.attempt == 1) {
            u.firstInPeriod = true;
            u.firstPassed = r.passed;
        }
        perHour[hourOf(r.startedUs)].insert(r.serial);
    }
    d.units = static_cast<std::int64_t>(units.size());
    std::int64_t firstTested = 0, firstPassed = 0, finalPassed = 0;
    for (const auto& [serial, u] : units) {
        firstTested += u.firstInPeriod ? 1 : 0;
        firstPassed += u.firstInPeriod && u.firstPassed ? 1 : 0;
        finalPassed += u.latestPassed ? 1 : 0;
    }
    if (firstTested > 0) d.firstPassYield = static_cast<double>(firstPassed) / static_cast<double>(firstTested);
    if (d.units > 0) d.finalYield = static_cast<double>(finalPassed) / static_cast<double>(d.units);
    d.failuresByStep = in.failures;
    // Most failures first, and equal counts fall back to step-name order, so the output is stable.
    std::sort(d.failuresByStep.begin(), d.failuresByStep.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    for (const contract::HistogramStep& step : kHistogramSteps) {
        std::vector<const DashboardInput::Reading*> of;
        for (const auto& r : in.readings) {
            // A stored reading that is not finite (kept before such readings were refused)
            // has no place on a scale.
            if (r.step == step.step && std::isfinite(r.value)) of.push_back(&r);
        }
        d.histograms[std::string(step.step)] = histogramOf(step, of);
    }
    for (const auto& [hour, serials] : perHour) {
        d.unitsPerHour.emplace_back(formatHour(hour), static_cast<std::int64_t>(serials.size()));
    }
    return d;
}

std::string dashboardJson(const Dashboard& d) {
    Json j;
    j["units"] = d.units;
    j["records"] = d.records;
    j["first_pass_yield"] = optionalNumber(d.firstPassYield);
    j["final_yield"] = optionalNumber(d.finalYield);
    Json failures = Json::array();
    for (const auto& [step, count] : d.failuresByStep) {
        failures.push_back({{"step", step}, {"count", count}});
    }
    j["failures_by_step"] = std::move(failures);
    Json histograms = Json::object();
    for (const contract::HistogramStep& step : kHistogramSteps) {
        const std::string name(step.step);
        const Histogram& h = d.histograms.at(name);
        Json bins = Json::array();
        for (const Bin& b : h.bins) {
            bins.push_back({{"low", b.low}, {"high", b.high}, {"count", b.count}});
        }
        histograms[name] = {{"unit", h.unit},
                            {"bins", std::move(bins)},
                            {"low", optionalNumber(h.low)},
                            {"high", optionalNumber(h.high)}};
    }
    j["histograms"] = std::move(histograms);
    Json hours = Json::array();
    for (const auto& [hour, count] : d.unitsPerHour) {
        hours.push_back({{"hour", hour}, {"units", count}});
    }
    j["units_per_hour"] = std::move(hours);
    // The replace handler substitutes invalid UTF-8 in strings such as serials or units instead of
    // throwing.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace kelpo::station
