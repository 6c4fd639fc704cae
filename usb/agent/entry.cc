#include "usb/agent/entry.h"

#include <iostream>

#include "hostutil/agentdir.h"
#include "hostutil/process.h"
#include "usb/agent/buildsettings.h"
#include "usb/agent/state.h"

namespace qvusbagent {

namespace {

namespace logger = qvutils::logger;

int startPath() {
  AgentState& st = State();
  st.rulesFilePath = st.usbDataDirectory + "usb.json";
  // Policy loading, the existing-device sweep and uevent monitoring hook in here.
  Log().Println("Starting USB block with policy file :", st.rulesFilePath);
  return 0;
}

void stopPath() {
  Log().Println("Stopping USB block");
  auto [pids, notRunning] = hostutil::GetPidOfAllInstancesOfProcess(kProgramName);
  (void)pids;
  if (!notRunning) {
    Log().Println(kProgramName, " exe is running.");
    hostutil::KillAllProceesWithName(kProgramName);
  }
}

}  // namespace

int Main(const std::vector<std::string>& args) {
  auto [directory, failure] = hostutil::agent::GetAgentInstalledDirectory();
  (void)failure;
  if (directory.empty()) {
    std::cout << "Failed to get Agent installed Path" << std::endl;
    return 1;
  }
  AgentState& st = State();
  st.agentDirectory = directory;
  st.usbDataDirectory = directory + "/data/usb/";

  st.log = logger::StartLoggingToFile(kLogName, directory, false, "");
  logger::SetCommonLogger(kLogName);
  Log().Println("Started logging");
  Log().Println("Entered Main.");
  Log().Println("Received Arguments :", args);

  const std::string word = args.size() > 1 ? args[1] : "";
  int status = 0;
  if (word == "-t" || word == "start") {
    status = startPath();
  } else if (word == "-p" || word == "stop") {
    stopPath();
  } else {
    Log().Println("Unknown Argument passed to ", kProgramName);
    Log().Println("Exiting");
  }
  Log().Println("Ended logging");
  logger::EndLoggingToFile(kLogName);
  return status;
}

}  // namespace qvusbagent
