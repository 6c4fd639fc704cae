#include "qvutils/accesslogflush.h"

#include "qvutils/logger/accesslog.h"

namespace qvutils {

void CheckLockAndWriteDataToAccessLog(const std::string& name, bool wait, bool overrideOwn,
                                      std::chrono::milliseconds pollInterval) {
  // Only a lock this flush took is released, on every way out. A refused lock stays with its
  // holder: releasing it would also end the hold of this process's own outer operation when
  // that was the holder.
  struct ReleaseOnExit {
    const std::string& Name;
    bool Taken = false;
    ~ReleaseOnExit() {
      if (Taken) UnlockFile(Name, false, false);
    }
  } release{name};

  release.Taken = CheckAndLockFile(name, wait, overrideOwn, nullptr, false, 0, pollInterval);
  if (release.Taken) {
    logger::StartAccessLogToFile(name);
    logger::AccessPrint();
    logger::EndAccessLogToFile();
  }
  // Lines that could not be written are dropped, not carried into the next operation.
  logger::AccessLogBuffer().clear();
  logger::AccessLogRemarks().clear();
}

}  // namespace qvutils
