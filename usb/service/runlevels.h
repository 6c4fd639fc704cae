// The walk over the run-level links that registration and deregistration share: one command
// per link, then the existence test that decides, stopping at the first link left wrong; and the
// sweep that removes the service's links whatever their names.
#pragma once

#include <string>
#include <vector>

#include "qvutils/errors/errors.h"
#include "usb/service/names.h"

namespace usbservice {

// What to log and return when the link of a level is left wrong.
struct RunLevelFailure {
  const char* log;
  const qvutils::errors::Error& error;
};
using RunLevelFailureFor = RunLevelFailure (*)(int level);

// Makes (want true: "ln -s" to the init entry) or removes (false: "rm -f") each link in order.
// The test after the command follows links, so an existing link counts as made and a link left
// pointing at a removed init entry counts as gone. Logs successLog when all are right.
qvutils::errors::Error WalkRunLevelLinks(const Places& places, const std::vector<RunLevelLink>& links, bool want,
                                         RunLevelFailureFor failureFor, const char* successLog);

// True when the symbolic link at linkPath points at the init entry initScript, however the
// target is written ("/etc/init.d/qvserviceusb", "../init.d/qvserviceusb", or "../qvserviceusb"
// where the run-level directories sit below init.d): its directory is resolved, its last name
// compared. The entry itself need not exist.
[[nodiscard]] bool IsLinkToInitScript(const std::string& linkPath, const std::string& initScript);

// Removes, with "rm -f", every link in every run-level directory (EveryRunLevelDirectory) that
// points at the init entry, whatever its name: a system tool numbers them its own way (S01, K01).
// Links of other services stay. A link that cannot be removed is logged only.
void RemoveLinksToInitScript(const Places& places, const RunLevelDirectories& dirs);

}  // namespace usbservice
