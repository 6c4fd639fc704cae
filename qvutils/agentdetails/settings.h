// LocalAgentSettings: the agent's settings map (setting name to text), filled from the agent's
// settings file at start-up. This system reads only "DIRECTORY_PATH", the install directory.
#pragma once

#include <string>
#include <unordered_map>

namespace qvutils::agentdetails {

using AgentSettingsMap = std::unordered_map<std::string, std::string>;

inline const std::string kDirectoryPathKey = "DIRECTORY_PATH";

// The process-wide map: filled by InitializeAgentSettings before the program starts other
// threads, read-only afterwards.
AgentSettingsMap& LocalAgentSettings();

// The value of "DIRECTORY_PATH"; empty when there is none.
std::string AgentDirectoryPath();

}  // namespace qvutils::agentdetails
