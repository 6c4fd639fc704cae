// Distribution detection and the SysV run-level layout: the distribution's display name from
// lsb_release and the release files, the SuSE test, and the choice between the RedHat layout
// (/etc/rc.d/rcN.d/, also SuSE) and the Debian one (/etc/rcN.d/).
#pragma once

#include <string>

#include "hostutil/command.h"
#include "hostutil/status.h"

namespace usbservice {

// The display name as far as it can be found, possibly empty. Runs "lsb_release -a".
std::string GetOsName();
// True on a SuSE-family system.
bool IsLocalMachineSuseFlavor();
// Sets the process-wide run-level directories (names.h) for this system.
void InitializeDirectories();

// The same with the release files read below root ("" on a live system).
std::string GetOsName(const std::string& root);
bool IsLocalMachineSuseFlavor(const std::string& root);
void InitializeDirectories(const std::string& root);

// GetOsName over an "lsb_release -a" result already at hand.
std::string OsNameFrom(const std::string& root, const qvutils::errors::Result<qvutils::ProcessOutcome>& lsbRelease);

}  // namespace usbservice
