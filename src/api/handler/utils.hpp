#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelpo::handler {

// Labels that name where a tool output came from; parseResult picks its pattern by them.
inline constexpr std::string_view kScriptGetSN = "/usr/bin/pexo_id";
inline constexpr std::string_view kScriptSetSN = "./kelpo_sn_prog.sh [node SN]";
inline constexpr std::string_view kScriptFW = "FW";
inline constexpr std::string_view kScriptWifi = "sudo iw wlan0 link";

// What a parser answers when its pattern matches nowhere in the output.
inline constexpr std::string_view kNoMatch = "error - fix regex";

// Runs a device tool with standard input on /dev/null and returns everything it wrote on
// standard output; its standard error is read and thrown away. A tool that cannot start
// or fails is logged, never reported: the output captured so far is returned regardless.
std::string runScript(const std::string& command, const std::vector<std::string>& args = {});

// Picks the one value that the tool output labelled `scriptRan` carries. The label must
// be one of the four above byte for byte; any other yields the empty text.
std::string parseResult(std::string_view rawResult, std::string_view scriptRan);

}  // namespace kelpo::handler
