// The process-wide server information and system details, and their files: the rewrite of
// ServerInfo.json and its duplicate when the in-memory record holds a change that may be
// persisted, and the start-up read of SystemDetails.json.
#pragma once

#include <string>

#include "qvutils/agentdetails/serverinfo.h"

namespace qvutils {

// The one current server information of the process: filled at start-up from the server-info
// files, changed in memory by the request loops. Used from the report's thread only.
agentdetails::ServerInfo& CurrentServerInfo();
// The one system details record, filled once by InitializeSystemDetailsFromFile.
agentdetails::SystemDetails& SystemDetailsRecord();

// Reads the stored ServerInfo.json, copies into it what changed in CurrentServerInfo() (see
// ServerInfo::UpdateServerDetailsIfChanged) and, only if something did, rewrites the main and
// the duplicate file with the same content. CurrentServerInfo() itself is not modified.
void UpdateServerInfoFileIfNeeded();

// Writes one record to path (safe replace) and logs it with its secrets shown as lengths.
void UpdateServerInfoJson(const std::string& path, const agentdetails::ServerInfo& record);

// Fills record from SystemDetails.json and logs what it holds. A missing or broken file leaves
// the fields as far as the read got (empty for a missing file); that is not an error here.
void InitializeSystemDetailsFromFile(agentdetails::SystemDetails& record);

}  // namespace qvutils
