#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "station/contract.hpp"
#include "station/domain/time_text.hpp"

namespace kelpo::station {

// The steps whose readings get a histogram, in the order they are shown, with their units
// (station/contract.json, which the page reads too).
using contract::kHistogramSteps;
inline constexpr std::size_t kHistogramBins = 10;

struct DashboardInput {
    struct RecordRow {
        std::string serial;
        std::int64_t attempt = 0;
        bool passed = false;
        Micros startedUs = 0;
    };
    struct Reading {
        std::string step;
        double value = 0;
        std::string unit;
        std::optional<double> low;
        std::optional<double> high;
        Micros startedUs = 0;  // of its record: the newest record's limits are shown
    };
    std::vector<RecordRow> records;
    std::vector<std::pair<std::string, std::int64_t>> failures;  // step name, FAIL or ERROR count
    std::vector<Reading> readings;
};

struct Bin {
    double low = 0;
    double high = 0;
    std::int64_t count = 0;
};

struct Histogram {
    std::string unit;
    std::vector<Bin> bins;
    std::optional<double> low;
    std::optional<double> high;
};

struct Dashboard {
    std::int64_t units = 0;
    std::int64_t records = 0;
    std::optional<double> firstPassYield;
    std::optional<double> finalYield;
    std::vector<std::pair<std::string, std::int64_t>> failuresByStep;  // descending
    std::map<std::string, Histogram> histograms;
    std::vector<std::pair<std::string, std::int64_t>> unitsPerHour;  // hour start, distinct serials
};

// First-pass yield: serials whose attempt 1 lies in the period and passed, over the serials
// whose attempt 1 lies in the period. Final yield: serials whose latest attempt in the
// period passed, over the serials tested in the period.
Dashboard computeDashboard(const DashboardInput& in);

// The dashboard as its JSON answer.
std::string dashboardJson(const Dashboard& d);

}  // namespace kelpo::station
