#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "station/domain/fault.hpp"
#include "station/domain/json_text.hpp"
#include "station/domain/time_text.hpp"

namespace kelpo::station {

// Largest request body the record endpoint reads (a record with its answer bodies).
inline constexpr std::size_t kMaxRecordBytes = std::size_t{8} << 20;
inline constexpr std::size_t kMaxSteps = 1000;

struct Step {
    std::string name;
    std::optional<double> valueNumber;
    std::optional<std::string> valueText;
    std::string unit;
    std::optional<double> low;
    std::optional<double> high;
    std::optional<std::string> pattern;
    std::string verdict;  // PASS, FAIL, SKIP, ERROR
    std::string note;
    std::optional<std::int64_t> httpStatus;
    std::string body;
    std::optional<std::string> startedAt;
    std::optional<std::string> endedAt;
    std::optional<std::int64_t> attempt;
};

// One finished test record as the page posts it, checked.
struct Record {
    std::string id;
    std::string serial;
    std::string station;
    std::string operatorName;
    std::string workOrder;
    std::string nodeAddress;
    std::string firmware;
    std::string snRead;
    std::string snProgrammed;
    std::string limitName;
    std::int64_t limitVersion = 0;
    std::string startedAt;
    std::string endedAt;
    Micros startedUs = 0;
    Micros endedUs = 0;
    // PASS; FAIL when a measurement is out of its limits; ERROR when the unit got no answer or
    // its sequence was cut off (what the steps done said is kept all the same).
    std::string verdict;
    std::vector<Step> steps;
    // The version of the page that made the record; none from a client that does not say
    // (a page older than the field, a record queued in its outbox before an upgrade).
    std::optional<std::string> pageVersion;
    // The record as posted (compact JSON, keys in the order given).
    std::string document;
};

// Checks a posted record; a refusal names the path of the field at fault ("steps[2].verdict").
std::variant<Record, Fault> checkRecord(const Json& body);
// The same from the body's text (not one JSON value: 400; nested too deeply: 422).
std::variant<Record, Fault> parseRecord(std::string_view body);

// A verdict a record may hold (PASS, FAIL, ERROR).
bool validRecordVerdict(std::string_view verdict);
// The id rule: 8 to 64 characters of [A-Za-z0-9-].
bool validId(std::string_view id);
// A software version as a record carries it: the contract's rule (letters, digits, ".", "+",
// "~", "-"; 1 to 64, a letter or digit first).
bool validSoftwareVersion(std::string_view version);

}  // namespace kelpo::station
