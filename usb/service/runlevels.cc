/*
 * Creates, checks and removes the symbolic links that tie run levels to the init entry. The walk
 * handles a given list of links and reports the first one left wrong as an error. The sweep
 * instead searches the run-level directories, asks IsLinkToInitScript about each symbolic link
 * found, and only logs its results. Both change links through external commands and then judge by
 * the file system, not by the command's status.
 */
#include "usb/service/runlevels.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "hostutil/command.h"
#include "hostutil/fileio.h"
#include "qvutils/logger/logger.h"
#include "usb/service/record.h"

namespace usbservice {

namespace fs = std::filesystem;

qvutils::errors::Error WalkRunLevelLinks(const Places& places, const std::vector<RunLevelLink>& links, bool want,
                                         RunLevelFailureFor failureFor, const char* successLog) {
  return guarded([&](qvutils::errors::Error& result) {
    const std::string target = places.System(kInitScript);
    for (const RunLevelLink& link : links) {
      const std::string path = places.System(link.Path);
      if (want) {
        (void)hostutil::RunCommand("ln", {"-s", target, path});
      } else {
        (void)hostutil::RunCommand("rm", {"-f", path});
      }
      // With want true, a repeated run makes "ln -s" fail on the existing name, yet the path
      // exists and the walk goes on. On a mismatch, links handled earlier stay as they are;
      // nothing is rolled back.
      if (hostutil::IsPathExists(path) != want) {
        const RunLevelFailure failure = failureFor(link.Level);
        qvutils::logger::CommonLogger().Println(failure.log, path);
        result = failure.error;
        return;
      }
    }
    qvutils::logger::CommonLogger().Println(successLog);
    result = qvutils::errors::NoError;
  });
}

bool IsLinkToInitScript(const std::string& linkPath, const std::string& initScript) {
  std::error_code ec;
  const fs::path link(linkPath);
  fs::path target = fs::read_symlink(link, ec);
  if (ec) return false;
  // A relative target counts from the link's own directory, not the working directory:
  // "../init.d/x" read from /etc/rc3.d/S01x becomes /etc/rc3.d/../init.d/x.
  if (target.is_relative()) target = link.parent_path() / target;
  const fs::path script(initScript);
  if (target.filename() != script.filename()) return false;
  // Links in the directories are followed: /etc/init.d is itself a link on RedHat and SuSE.
  const fs::path targetDirectory = fs::weakly_canonical(target.parent_path(), ec);
  // Tested before the next call, which would overwrite ec and hide this error.
  if (ec) return false;
  const fs::path scriptDirectory = fs::weakly_canonical(script.parent_path(), ec);
  return !ec && targetDirectory == scriptDirectory;
}

void RemoveLinksToInitScript(const Places& places, const RunLevelDirectories& dirs) {
  qvutils::errors::RecoverSilently([&] {
    const std::string initScript = places.System(kInitScript);
    // Paths are collected first and removed afterwards, because whether a directory iterator still
    // sees entries deleted during the walk is unspecified.
    std::vector<std::string> links;
    for (const std::string& dir : EveryRunLevelDirectory(dirs)) {
      std::error_code ec;
      // A directory that is missing or can't be opened sets ec, which skips just that directory.
      for (fs::directory_iterator it(places.System(dir), ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_symlink(ec) && IsLinkToInitScript(it->path().string(), initScript))
          links.push_back(it->path().string());
      }
    }
    // Directory order is unspecified; sorting makes removals and log lines come in a repeatable
    // order.
    std::sort(links.begin(), links.end());
    for (const std::string& path : links) {
      (void)hostutil::RunCommand("rm", {"-f", path});
      std::error_code ec;
      // symlink_status looks at the link itself, so a dangling link still counts as present here.
      // A failed query also lands in the "Unable" branch, as its type is not not_found.
      if (fs::symlink_status(path, ec).type() != fs::file_type::not_found) {
        qvutils::logger::CommonLogger().Println("Unable to Remove Run-Level Link :", path);
      } else {
        qvutils::logger::CommonLogger().Println("Removed Run-Level Link :", path);
      }
    }
  });
}

}  // namespace usbservice
