#pragma once

#include <string>
#include <string_view>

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

// The test-network passphrase, handed to wpa_passphrase before each real Wi-Fi reading.
// Taken once at start-up from KELPO_WIFI_PASSPHRASE, the factory value when that is absent.
inline constexpr const char* kWifiPassphraseVariable = "KELPO_WIFI_PASSPHRASE";
inline constexpr const char* kDefaultWifiPassphrase = "quillpen58";
std::string WifiPassphrase();
void SetWifiPassphrase(std::string value);

// What wpa_passphrase accepts: 8 to 63 printable ASCII characters (blank included).
bool validWifiPassphrase(std::string_view value) noexcept;

}  // namespace kelpo::conf
