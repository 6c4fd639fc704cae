// The process-wide server information and system details, and their files: the rewrite of
// ServerInfo.json and its duplicate when the in-memory record holds a change that may be
// persisted, and the start-up read of SystemDetails.json.
#pragma once

#include <mutex>
#include <string>

#include "qvutils/agentdetails/serverinfo.h"

namespace qvutils {

namespace detail {
struct CurrentServer {
  std::mutex mutex;
  agentdetails::ServerInfo info;  // guarded by mutex
};
CurrentServer& currentServer();
}  // namespace detail

// The one current server information of the process: filled at start-up from the server-info
// files, changed in memory by the request loops, and read by the download watchdog on its own
// thread. A mutex declared beside it guards it: reach it only through these three. f runs under
// the lock, so keep it short (no I/O, no logging, no call back into these).
template <class F>
decltype(auto) WithCurrentServerInfo(F&& f) {
  detail::CurrentServer& current = detail::currentServer();
  std::lock_guard lock(current.mutex);
  return std::forward<F>(f)(current.info);
}
// A copy taken under the lock, and the whole record replaced under it.
agentdetails::ServerInfo CurrentServerInfoCopy();
void SetCurrentServerInfo(agentdetails::ServerInfo info);
// The one system details record, filled once by InitializeSystemDetailsFromFile.
agentdetails::SystemDetails& SystemDetailsRecord();

// Reads the stored ServerInfo.json, copies into it what changed in the current server
// information (see ServerInfo::UpdateServerDetailsIfChanged) and, only if something did,
// rewrites the main and the duplicate file with the same content. When the main file cannot be
// read the duplicate is the base and both are rewritten, so the main file is restored even when
// nothing changed; when neither can be read, both are left as they are, since a record
// that was not read would lose every member that no group compares. The current server
// information itself is not modified.
void UpdateServerInfoFileIfNeeded();

// Writes one record to path (safe replace) and logs it with its secrets shown as lengths.
void UpdateServerInfoJson(const std::string& path, const agentdetails::ServerInfo& record);

// Fills record from SystemDetails.json and logs what it holds. A missing or broken file leaves
// the fields as far as the read got (empty for a missing file); that is not an error here.
void InitializeSystemDetailsFromFile(agentdetails::SystemDetails& record);

}  // namespace qvutils
