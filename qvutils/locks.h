// Advisory lock files below the agent's "data/locks/" (and "data/locks/userLocks/"): taking a
// lock (CheckAndLockFile, with its judgement of a holder that is dead, foreign or the agent's
// own), releasing it (UnlockFile), and writing a lock file (lockFile).
#pragma once

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace qvutils {

// A lock file's members besides "pid", as the locking caller supplies them.
using LockData = std::map<std::string, nlohmann::json>;

// How often a waiting CheckAndLockFile looks whether the lock file is gone.
inline constexpr std::chrono::milliseconds kLockPollInterval = std::chrono::seconds(5);

// The lock file of resource: the lock directory, the last element of resource's path, ".lock".
std::string LockFilePath(const std::string& resource, bool userLock);

// True when the caller now holds the lock on resource. wait: wait for a live agent holder to
// release it; overrideOwn: take a lock this process already holds; data (may be null) gets
// "pid" set and is written into the lock file; mode 1: resource is a program that must run only
// once. A free lock is taken atomically: of several processes finding none, exactly one gets it.
bool CheckAndLockFile(const std::string& resource, bool wait, bool overrideOwn, LockData* data, bool userLock,
                      int mode, std::chrono::milliseconds pollInterval = kLockPollInterval);

// True when the lock file was removed: always with override, otherwise only when this process
// holds it.
bool UnlockFile(const std::string& resource, bool override, bool userLock);

// Writes (replaces) the lock file at path with data's members; failures are only logged.
void lockFile(const std::string& path, const LockData& data, bool userLock);

}  // namespace qvutils
