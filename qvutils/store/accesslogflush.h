// The locked flush of an access log: the pending access-log lines appended to the named log's
// file under the log's lock file, which keeps the agent's programs from appending at once.
#pragma once

#include <chrono>
#include <string>

#include "qvutils/store/locks.h"

namespace qvutils {

// Takes the log's lock (waiting for a live agent holder when wait is set; taking this process's
// own lock only with overrideOwn), appends AccessLogBuffer to the log when the lock was obtained,
// clears the buffer and the remarks either way, and releases the lock it took on every way out.
// pollInterval: how often a waiting flush looks whether the lock is free.
void CheckLockAndWriteDataToAccessLog(const std::string& name, bool wait, bool overrideOwn,
                                      std::chrono::milliseconds pollInterval = kLockPollInterval);

}  // namespace qvutils
