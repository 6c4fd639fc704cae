// The daemon's process-wide values, set once at start before any task runs and read after.
#pragma once

#include <memory>
#include <string>

#include "qvutils/logger/logger.h"

namespace qvusbagent {

struct AgentState {
  std::string agentDirectory;
  std::string usbDataDirectory;  // agentDirectory + "/data/usb/"
  std::string rulesFilePath;     // usbDataDirectory + "usb.json"
  std::shared_ptr<qvutils::logger::Logger> log;
};

AgentState& State();

// The agent log; every line of the daemon goes here.
qvutils::logger::Logger& Log();

}  // namespace qvusbagent
