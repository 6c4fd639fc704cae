/*
 * Holds the process-wide values in one static object; the agent's logger falls back to the common
 * one while State().log is null.
 */
#include "usb/agent/state.h"

namespace qvusbagent {

AgentState& State() {
  static AgentState state;
  return state;
}

qvutils::logger::Logger& Log() {
  auto& log = State().log;
  return log ? *log : qvutils::logger::CommonLogger();
}

}  // namespace qvusbagent
