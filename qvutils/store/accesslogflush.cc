#include "qvutils/store/accesslogflush.h"

#include "qvutils/base/scopeguard.h"
#include "qvutils/logger/accesslog.h"

namespace qvutils {

void CheckLockAndWriteDataToAccessLog(const std::string& name, bool wait, bool overrideOwn,
                                      std::chrono::milliseconds pollInterval, std::chrono::milliseconds waitBound) {
  // Only a lock this flush took is released, on every way out. A refused lock stays with its
  // holder: releasing it would also end the hold of this process's own outer operation when
  // that was the holder.
  const bool taken =
      CheckAndLockFile(name, wait, overrideOwn, nullptr, false, 0, pollInterval, waitBound, AfterLockWait::TakeOver);
  auto release = OnExit([&name] { UnlockFile(name, false, false); });
  if (!taken) release.Cancel();
  if (taken) {
    logger::StartAccessLogToFile(name);
    logger::AccessPrint();
    logger::EndAccessLogToFile();
  }
  // Lines that could not be written are dropped, not carried into the next operation.
  logger::ClearAccessLogBuffers();
}

}  // namespace qvutils
