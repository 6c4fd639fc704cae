/*
 * Keeps the settings map in a function-local static, built on first call, and looks the directory
 * up without inserting a key.
 */
#include "qvutils/agentdetails/settings.h"

namespace qvutils::agentdetails {

AgentSettingsMap& LocalAgentSettings() {
  static AgentSettingsMap settings;
  return settings;
}

std::string AgentDirectoryPath() {
  const AgentSettingsMap& settings = LocalAgentSettings();
  auto it = settings.find(kDirectoryPathKey);
  return it == settings.end() ? std::string() : it->second;
}

}  // namespace qvutils::agentdetails
