#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/web/clock.hpp"
#include "station/settings.hpp"

// The station's users from the command line: kelpo-station user add|list|disable, on the
// database the settings name, whether or not the server runs.
namespace kelpo::station {

// A user's name is the text of their badge: 1 to 64 of A-Z a-z 0-9 . _ -
[[nodiscard]] bool validUserName(std::string_view name);
inline constexpr std::string_view kUserNameRule = "a user name is 1 to 64 letters, digits, '.', '_' or '-'";

// A PIN or passphrase: 4 to kMaxSecret bytes, no control characters.
[[nodiscard]] bool validSecret(std::string_view secret);
inline constexpr std::string_view kSecretRule =
    "the PIN or passphrase must be 4 to 1024 characters, without control characters";

// kelpo-station user ...: args are the words after "user"; the exit status (2 for a usage
// error). add reads the PIN or passphrase from standard input, never from an argument.
int userCommand(const Settings& settings, const std::vector<std::string>& args, const web::Clock& clock);

}  // namespace kelpo::station
