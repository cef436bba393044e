# Writes the C++ header of the page-server contract (station/contract.json): the steps whose
# readings get a histogram, with their units, the verdicts a record may hold, the rule for limit set names and the one for
# software versions. The page reads the same file through station/js/contract.js.
#   cmake -DIN=station/contract.json -DOUT=.../station/contract.hpp -P cmake/contract.cmake
cmake_minimum_required(VERSION 3.19)
file(READ "${IN}" json)

set(steps "")
string(JSON count LENGTH "${json}" histogramSteps)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON step GET "${json}" histogramSteps ${i} step)
  string(JSON unit GET "${json}" histogramSteps ${i} unit)
  string(APPEND steps "    {R\"contract(${step})contract\", R\"contract(${unit})contract\"},\n")
endforeach()
set(verdicts "")
string(JSON count LENGTH "${json}" recordVerdicts)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON verdict GET "${json}" recordVerdicts ${i})
  string(APPEND verdicts "    R\"contract(${verdict})contract\",\n")
endforeach()
string(JSON namePattern GET "${json}" limitSetName pattern)
string(JSON nameText GET "${json}" limitSetName text)
string(JSON versionPattern GET "${json}" softwareVersion pattern)
string(JSON versionText GET "${json}" softwareVersion text)

file(CONFIGURE OUTPUT "${OUT}.tmp" @ONLY CONTENT [=[
// Generated from station/contract.json by cmake/contract.cmake at build time; do not edit.
#pragma once

#include <string_view>

namespace kelpo::station::contract {

struct HistogramStep {
    std::string_view step;
    std::string_view unit;  // shown while a period has no readings of the step
};

// The steps whose readings get a histogram, in the order they are shown.
inline constexpr HistogramStep kHistogramSteps[] = {
@steps@};

// A unit's verdict as a record stores it: PASS, FAIL for a measurement out of its limits,
// ERROR for a unit that got no answer or was cut off.
inline constexpr std::string_view kRecordVerdicts[] = {
@verdicts@};

// A limit set's name: the whole name matches the pattern (RE2 and JavaScript read it alike);
// the text says the rule in words.
inline constexpr std::string_view kLimitSetNamePattern = R"contract(@namePattern@)contract";
inline constexpr std::string_view kLimitSetNameText = R"contract(@nameText@)contract";

// A software version as a record carries it (the page's and the station server's): the whole
// text matches the pattern; the text says the rule in words.
inline constexpr std::string_view kSoftwareVersionPattern = R"contract(@versionPattern@)contract";
inline constexpr std::string_view kSoftwareVersionText = R"contract(@versionText@)contract";

}  // namespace kelpo::station::contract
]=])
# Rewritten only when it changes, so that a touched contract.json with the same content
# rebuilds nothing.
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
