// Advisory lock files below the agent's "data/locks/" (and "data/locks/userLocks/"): taking a
// lock (CheckAndLockFile, with its judgement of a holder that is dead, foreign or the agent's
// own), releasing it (UnlockFile), writing a lock file (lockFile), reading the holder out of
// a lock file's content (JudgeLockFile), and the lock a program holds for its whole run
// (TakeRunLock).
#pragma once

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "qvutils/base/wholefile.h"

namespace qvutils {

// A lock file's members besides "pid", as the locking caller supplies them.
using LockData = std::map<std::string, nlohmann::json>;

// What a lock file's content says about its holder.
struct LockFileJudgement {
  enum class Kind {
    NoLock,  // no members: empty, unreadable, not JSON, not an object, or {}
    Stale,   // members, but no holder that can be judged: the lock of no live process
    Held,    // holder names the holding process
  };
  Kind kind = Kind::NoLock;
  std::string holder;  // Held only: a process id in decimal, without sign or leading zero
  std::string why;     // Stale only: what is wrong with the holder
};

// The judgement of a lock file's members as ReadJsonFileNoPrint read them. The holder is the
// text member "pid"; a holder that is no plain process id is never passed on to kill or ps.
[[nodiscard]] LockFileJudgement JudgeLockFile(const LockData& members);

// The same from the file's bytes, read as ReadJsonFileNoPrint reads them.
[[nodiscard]] LockFileJudgement JudgeLockFileText(std::string_view content);

// How often a waiting CheckAndLockFile looks whether the lock file is gone.
inline constexpr std::chrono::milliseconds kLockPollInterval = std::chrono::seconds(5);

// How long a waiting CheckAndLockFile waits for a live agent holder at most.
inline constexpr std::chrono::milliseconds kLockWaitBound = std::chrono::minutes(30);

// What a waiting CheckAndLockFile does once its bound has passed and the holder still holds the
// lock: fail (false), or take the lock over.
enum class AfterLockWait { Fail, TakeOver };

// The lock file of resource: the lock directory, the last element of resource's path, ".lock".
std::string LockFilePath(const std::string& resource, bool userLock);

// True when the caller now holds the lock on resource. wait: wait for a live agent holder to
// release the lock or to end (each poll judges the holder again), at most waitBound, after which
// the outcome is logged and afterWait decides; overrideOwn: take a lock this process already
// holds; data (may be null) gets "pid" set and is written into the lock file; mode 1: resource is
// a program that must run only once. A free lock is taken atomically: of several processes
// finding none, exactly one gets it.
bool CheckAndLockFile(const std::string& resource, bool wait, bool overrideOwn, LockData* data, bool userLock, int mode,
                      std::chrono::milliseconds pollInterval = kLockPollInterval,
                      std::chrono::milliseconds waitBound = kLockWaitBound,
                      AfterLockWait afterWait = AfterLockWait::Fail);

// True when the lock file was removed: always with override, otherwise only when this process
// holds it (a lock file that names no holder is held by no one).
bool UnlockFile(const std::string& resource, bool override, bool userLock);

// Writes (replaces) the lock file at path with data's members; failures are only logged.
void lockFile(const std::string& path, const LockData& data, bool userLock);

// The lock of a program of which one instance may run at a time, held for the whole run.
struct RunLock {
  enum class State {
    Held,    // this process holds it until it ends
    Busy,    // another process holds it
    Failed,  // the lock file could not be opened or locked: failure says why
  };
  State state = State::Failed;
  FileDescriptor file;  // open while Held; closing it (or the end of the process) releases the lock
  std::string failure;
};

// Takes the lock of program without waiting: an flock(2) on "<program>.instance.lock" in the
// lock directory (made if missing), which the kernel releases when the holder ends however it
// ends, so a crashed holder never blocks the next run, and of several runs started together
// exactly one gets it. The file is never removed or replaced (a new file under the name would be
// a second lock), hence a name of its own that CheckAndLockFile's lock files never take. The
// holder writes {"pid": <own id>} into it for people to read; the flock alone decides.
[[nodiscard]] RunLock TakeRunLock(const std::string& program);

}  // namespace qvutils
