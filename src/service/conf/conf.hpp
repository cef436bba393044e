#pragma once

#include <string>

namespace kelpo::conf {

// The process-wide settings record.
//
// LocalyRunning is written once before serving begins and only read afterwards.
// DummyEp is replaced whole while serving: a reader sees the old or the new text, never
// a mix, and of concurrent replacements the last one wins.
bool LocalyRunning() noexcept;
void SetLocalyRunning(bool value) noexcept;

inline constexpr const char* kDefaultDummyEp = "C2:B6:48:17:48:A8";
std::string DummyEp();
void SetDummyEp(std::string value);

}  // namespace kelpo::conf
