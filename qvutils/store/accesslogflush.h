// The locked flush of an access log: the pending access-log lines appended to the named log's
// file under the log's lock file, which keeps the agent's programs from appending at once.
#pragma once

#include <chrono>
#include <string>

#include "qvutils/store/locks.h"

namespace qvutils {

// How long a waiting flush waits for the access log's lock at most.
inline constexpr std::chrono::milliseconds kAccessLogLockBound = std::chrono::minutes(2);

// Takes the log's lock (waiting for a live agent holder when wait is set; taking this process's
// own lock only with overrideOwn), appends AccessLogBuffer to the log when the lock was obtained,
// clears the buffer and the remarks either way, and releases the lock it took on every way out.
// pollInterval: how often a waiting flush looks whether the lock is free; waitBound: how long it
// waits for a live holder at most before it takes the lock over (an append holds it for
// moments, so a holder that keeps it this long is hung).
void CheckLockAndWriteDataToAccessLog(const std::string& name, bool wait, bool overrideOwn,
                                      std::chrono::milliseconds pollInterval = kLockPollInterval,
                                      std::chrono::milliseconds waitBound = kAccessLogLockBound);

}  // namespace qvutils
