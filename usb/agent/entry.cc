#include "usb/agent/entry.h"

#include <unistd.h>

#include <iostream>
#include <thread>

#include "hostutil/process.h"
#include "qvutils/base/stdfds.h"
#include "usb/about/about.h"
#include "usb/agent/buildsettings.h"
#include "usb/agent/host.h"
#include "usb/agent/info.h"
#include "usb/agent/monitor.h"
#include "usb/agent/policy.h"
#include "usb/agent/signals.h"
#include "usb/agent/state.h"
#include "usb/agent/sweep.h"

namespace qvusbagent {

namespace {

namespace logger = qvutils::logger;

int startPath(const std::string& programPath) {
  AgentState& st = State();
  st.rulesFilePath = st.usbDataDirectory + "usb.json";

  const qvutils::errors::Result<std::optional<RuleSet>> policy = getOptionnalMatcher();
  if (!policy) {
    // A broken policy stops the daemon before anything is blocked; the failure stays the log's
    // last line for the administrator.
    Log().Println(policy.error().Message);
    _exit(1);
  }
  const RuleSet rules = policy->value_or(RuleSet{});
  // Nothing consults the exclusions yet: the outcome is in the log only.
  if (kExclusionLoading) (void)getExcludeDetails();
  if (kMonitorMode && kInfoMode) {
    Log().Println("You should use only one mode:", programPath, "-monitor|-info");
    Log().Println("Unable to enable both mode : monitor & info");
  }

  // Every thread started from here on inherits the blocked signals; one task takes them.
  BlockTerminationSignals();
  std::thread([] { blockExistingUsb(); }).detach();
  if (kMonitorMode) monitor(rules);
  if (kInfoMode) info(rules);
  return 0;
}

void stopPath() {
  Log().Println("Stopping USB block");
  if (!hostutil::GetPidOfAllInstancesOfProcess(kProgramName).NotRunning) {
    Log().Println(kProgramName, " exe is running.");
    hostutil::KillAllProceesWithName(kProgramName);
  }
}

}  // namespace

int Main(const std::vector<std::string>& args) {
  qvutils::PrepareStandardDescriptors();
  IgnoreHangupAndBrokenPipe();
  // Only whether a directory was found counts; the search printed what the administrator needs.
  const std::string directory = getAgentInstalledDirectory().Directory;
  if (directory.empty()) {
    std::cout << "Failed to get Agent installed Path" << std::endl;
    return 1;
  }
  AgentState& st = State();
  st.agentDirectory = directory;
  st.usbDataDirectory = directory + "/data/usb/";

  const std::string word = args.size() > 1 ? args[1] : "";
  const bool daemonStart = word == "-t" || word == "start";
  // The daemon runs for months: it rotates its own log (see the sweep); the stop command and
  // the other one-shot runs leave that to the daemon and to the next start.
  st.log = logger::StartLoggingToFile(kLogName, directory, daemonStart, "");
  logger::SetCommonLogger(kLogName);
  // Which build wrote the log comes first.
  Log().Println(qvabout::VersionLine(kProgramName));
  Log().Println("Started logging");
  Log().Println("Entered Main.");
  Log().Println("Received Arguments :", args);

  int status = 0;
  if (daemonStart) {
    status = startPath(args.empty() ? std::string() : args[0]);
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
