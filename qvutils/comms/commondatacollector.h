// The start-up of the process's current server information: ServerInfo.json, or its duplicate
// when the main file names no server address, the settings that describe this run rather than
// the stored state, and the choice of the distribution-server address to try first.
#pragma once

#include "qvutils/agentdetails/serverinfo.h"
#include "qvutils/errors/errors.h"

namespace qvutils {

// Builds the current server information once, before any request. The work is done on a copy of
// the current record (the probes of the DS addresses need the record as it is being built) and
// published with SetCurrentServerInfo on every way out, so no other reader sees half of it.
// Logs the result with its secrets shown as lengths.
void InitializeServerInfo();

// Fills info from DupServerInfo.json. When that names a server address and was read whole, info
// becomes the current server information and both files are brought up to date from it.
// Returns the read's status, or "No Data to reach server." 207 when no address was found.
[[nodiscard]] errors::Error InitializeFromDupServerInfo(agentdetails::ServerInfo& info);

}  // namespace qvutils
