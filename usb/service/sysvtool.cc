/*
 * Registers or removes the service through whichever SysV tool the system has. Both entry points
 * look the tool up through FindSysVTool, run it with the matching argument list from one table,
 * and log the outcome. Neither returns a result, so a missing or failing tool is visible to
 * callers only in the log.
 */
#include "usb/service/sysvtool.h"

#include <sys/stat.h>
#include <unistd.h>

#include "hostutil/command.h"
#include "qvutils/errors/errors.h"
#include "qvutils/logger/logger.h"
#include "usb/service/record.h"

namespace usbservice {

using hostutil::RunCommand;
using qvutils::logger::CommonLogger;

// Order is preference, for tools and for the directories within each: the first executable match
// wins, and later tools are not tried even if that one fails. Directories end in a slash because
// the name is appended directly.
const std::vector<SysVTool> kSysVTools = {
    {"update-rc.d", {"/usr/sbin/", "/sbin/"}, {kSysVServiceName, "defaults"}, {"-f", kSysVServiceName, "remove"}},
    {"insserv", {"/sbin/", "/usr/sbin/", "/usr/lib/insserv/"}, {kSysVServiceName}, {"-r", kSysVServiceName}},
    {"chkconfig", {"/sbin/", "/usr/sbin/"}, {"--add", kSysVServiceName}, {"--del", kSysVServiceName}},
};

namespace {

// The regular-file test is needed because directories usually carry execute permission too, so
// access alone would accept them. stat follows links, so a link to an executable file qualifies.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Runs the tool with args; returns true when it ran and exited 0. The runner logs the command
// and a failure's exit status; the caller logs the outcome.
bool runTool(const FoundSysVTool& found, const std::vector<std::string>& args, const char* failureLog) {
  const qvutils::errors::Result<std::string> ran = RunCommand(found.Path, args);
  if (!ran) {
    CommonLogger().Println(failureLog, found.Path, RecordText(ran.error()));
    return false;
  }
  return true;
}

}  // namespace

std::optional<FoundSysVTool> FindSysVTool(const Places& places) {
  for (const SysVTool& tool : kSysVTools) {
    for (const std::string& dir : tool.Directories) {
      std::string path = places.System(dir + tool.Name);
      // The Tool pointer refers to an element of the constant table, which lives as long as the
      // program, so the result may outlive this loop.
      if (isExecutableFile(path)) return FoundSysVTool{&tool, std::move(path)};
    }
  }
  return std::nullopt;
}

void RegisterWithSysVTool(const Places& places) {
  qvutils::errors::RecoverSilently([&] {
    const std::optional<FoundSysVTool> found = FindSysVTool(places);
    // Having no tool is a normal outcome, logged without an error.
    if (!found) {
      CommonLogger().Println("No SysV registration tool found, the run-level links alone start the service");
      return;
    }
    if (runTool(*found, found->Tool->RegisterArgs, "Unable to register service using")) {
      CommonLogger().Println("SysV Service Registration completed using", found->Tool->Name);
    }
  });
}

// The tool is looked up afresh rather than remembered from registration, so the choice depends on
// what is present now.
void DeregisterWithSysVTool(const Places& places) {
  qvutils::errors::RecoverSilently([&] {
    const std::optional<FoundSysVTool> found = FindSysVTool(places);
    if (!found) {
      CommonLogger().Println("No SysV registration tool found, removing the run-level links alone");
      return;
    }
    if (runTool(*found, found->Tool->DeregisterArgs, "Unable to De-Register service using")) {
      CommonLogger().Println("SysV Service De-Registration completed using", found->Tool->Name);
    }
  });
}

}  // namespace usbservice
