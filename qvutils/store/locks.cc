#include "qvutils/store/locks.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <thread>

#include "qvutils/base/wholefile.h"
#include "qvutils/logger/logger.h"
#include "qvutils/store/agentpaths.h"
#include "qvutils/store/files.h"
#include "qvutils/store/json.h"
#include "qvutils/store/processes.h"

namespace qvutils {

namespace {

using logger::CommonLogger;

// How long a process that lost the creation of a free lock stays out of the way.
constexpr std::chrono::milliseconds kLostCreationPause{10};

// The last element of path: trailing slashes ignored, "." for an empty path, "/" for the root.
std::string lastElement(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? "." : "/";
  size_t slash = path.rfind('/', end);
  size_t begin = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(begin, end + 1 - begin);
}

// A process id as the library writes it: decimal digits without sign or leading zero, short
// enough to be one. Anything else must not reach kill or ps, where "-1" would be an option or
// every process.
bool isProcessId(const std::string& text) {
  if (text.empty() || text.size() > 10 || text[0] < '1' || text[0] > '9') return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string jsonText(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The holder as the log shows it, whatever the file holds.
std::string shownHolder(const LockData& lock) {
  auto it = lock.find("pid");
  if (it == lock.end()) return "<nil>";
  return it->second.is_string() ? it->second.get<std::string>() : jsonText(it->second);
}

enum class Creation { Created, Lost, Failed };

// Creates the lock file only if there is none: the complete content goes into a private
// temporary file, which link(2) then puts under the lock's name; link fails when the name exists,
// so of several processes creating the same lock exactly one succeeds, and no reader ever sees
// a partly written file.
Creation createLockFile(const std::string& path, const LockData& data, bool userLock) {
  std::string bytes = JsonMarshalIndent(data, "", "\t");
  if (bytes.empty()) return Creation::Failed;  // JsonMarshalIndent logged why
  // Threads of one process share the pid, hence the counter.
  static std::atomic<unsigned> sequence{0};
  const std::string temp = path + "_temp_" + GetCurrentPid() + "_" + std::to_string(sequence.fetch_add(1));
  // A leftover of a crashed process with a reused id is removed first. Not flushed to disk:
  // after a crash every holder is gone anyway.
  if (ReplaceResult written = WriteNewFile(temp, bytes, userLock ? 0777 : 0600, true, false); !written.Ok()) {
    CommonLogger().Println("Unable to create lock file :", written.Failure);
    return Creation::Failed;
  }
  int linked = link(temp.c_str(), path.c_str());
  const int err = errno;
  unlink(temp.c_str());
  if (linked == 0) return Creation::Created;
  if (err == EEXIST) return Creation::Lost;
  CommonLogger().Println("Unable to create lock file :", OsErrorText("link", temp + " " + path, err));
  return Creation::Failed;
}

// Takes a lock that no file holds. Lost: another process created it first.
bool takeFreeLock(const std::string& path, const LockData& data, bool userLock) {
  switch (createLockFile(path, data, userLock)) {
    case Creation::Created:
      return true;
    case Creation::Lost:
      return false;
    case Creation::Failed:
      break;
  }
  // Where the atomic creation cannot work (no hard links, say), the plain write still gives the
  // caller its lock, as a failed write would.
  lockFile(path, data, userLock);
  return true;
}

// Serialises, between the library's processes and threads, every judgement of a lock file with
// what follows from it (taking over a dead or foreign holder's lock, overriding, releasing): an
// exclusive flock(2) on the lock directory, held only while a lock file is looked at and
// changed, never while waiting for a holder. Without it, a process could take over a lock that
// its holder had released (and another process taken) between the judgement and the takeover,
// and two processes would both hold it. Where the directory cannot be opened there is nothing to
// serialise: the lock file cannot be created there either.
class DirectoryGuard {
 public:
  explicit DirectoryGuard(const std::string& lockPath) {
    const size_t slash = lockPath.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : lockPath.substr(0, slash + 1);
    m_dir = OpenFile(dir, O_RDONLY | O_DIRECTORY);
    Acquire();
  }
  ~DirectoryGuard() { Release(); }
  DirectoryGuard(const DirectoryGuard&) = delete;
  DirectoryGuard& operator=(const DirectoryGuard&) = delete;

  void Acquire() {
    if (!m_dir.Ok() || m_held) return;
    while (flock(m_dir.Get(), LOCK_EX) != 0 && errno == EINTR) {
    }
    m_held = true;
  }
  void Release() {
    if (!m_dir.Ok() || !m_held) return;
    flock(m_dir.Get(), LOCK_UN);
    m_held = false;
  }

 private:
  FileDescriptor m_dir;
  bool m_held = false;
};

enum class Entry { Absent, Present, Unusable };

// What is at the lock path, without following a link. The library never makes a lock file a
// symbolic link, so one found there is no one's lock, whatever it points at: it is removed as
// stale. Followed, a dangling link would look absent while link(2) refuses the name, and a link
// to some other file would be judged as the lock. Unusable: a link that could not be removed.
Entry lockEntry(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    // Any failure but a missing name counts as existing, as IsPathExists has it.
    return errno == ENOENT ? Entry::Absent : Entry::Present;
  }
  if (!S_ISLNK(st.st_mode)) return Entry::Present;
  CommonLogger().Printf("Lock %v is a symbolic link. Removing it as stale.", path);
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return Entry::Absent;
  CommonLogger().Println("Unable to remove lock link :", OsErrorText("unlink", path, errno));
  return Entry::Unusable;
}

// Whether a process with the id (decimal digits, as judged) exists: signal 0, no command run.
bool processExists(const std::string& id) {
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(id.c_str(), &end, 10);
  if (errno != 0 || value <= 0 || value > std::numeric_limits<pid_t>::max()) return false;
  return ::kill(static_cast<pid_t>(value), 0) == 0 || errno == EPERM;
}

}  // namespace

LockFileJudgement JudgeLockFile(const LockData& members) {
  LockFileJudgement judged;
  if (members.empty()) return judged;
  auto it = members.find("pid");
  if (it == members.end() || !it->second.is_string() || !isProcessId(it->second.get_ref<const std::string&>())) {
    judged.kind = LockFileJudgement::Kind::Stale;
    judged.why = it == members.end() ? "no member \"pid\"" : "\"pid\" is not a process id: " + jsonText(it->second);
    return judged;
  }
  judged.kind = LockFileJudgement::Kind::Held;
  judged.holder = it->second.get<std::string>();
  return judged;
}

LockFileJudgement JudgeLockFileText(std::string_view content) {
  // As ReadJsonFileNoPrint: what does not parse leaves no members, a value that is no object
  // leaves those it could decode.
  json::Document doc;
  LockData members;
  if (json::Parse(content, doc).Ok()) (void)json::Decode(doc, members);
  return JudgeLockFile(members);
}

std::string LockFilePath(const std::string& resource, bool userLock) {
  const LibraryPaths& paths = Paths();
  return (userLock ? paths.UserLocksDir : paths.LocksDir) + lastElement(resource) + ".lock";
}

void lockFile(const std::string& path, const LockData& data, bool userLock) {
  if (userLock) {
    // User locks must stay removable by the agent's programs that run as other users.
    UpdateJsonFileWithPermissionNoPrint(path, data, 0777);
  } else {
    UpdateJsonFileNoPrint(path, data);
  }
}

bool CheckAndLockFile(const std::string& resource, bool wait, bool overrideOwn, LockData* data, bool userLock, int mode,
                      std::chrono::milliseconds pollInterval, std::chrono::milliseconds waitBound,
                      AfterLockWait afterWait) {
  return errors::Recover("FileHandler.CheckAndLockFile()", [&] {
    const std::string path = LockFilePath(resource, userLock);
    const std::string pid = GetCurrentPid();
    LockData ownData;
    LockData& content = data ? *data : ownData;
    content["pid"] = pid;

    // Each round judges the lock file as it is now: the first one, one after each taking of a
    // free lock that another process won, and one after every poll while a live agent holder is
    // waited for, so that a holder that ends without releasing (killed, say) is taken over as
    // the first judgement would, instead of being waited for until someone removes its file.
    DirectoryGuard guard(path);
    bool waited = false;  // a live agent holder has been waited for
    const auto waitEnd = std::chrono::steady_clock::now() + waitBound;
    std::string lastHolder;  // the holder judged last, whose lines are not repeated every poll
    for (int polls = 0;;) {
      // A lock found free: released by the holder that was waited for, or never there.
      const auto logFreeLockTaken = [&] {
        if (waited) {
          CommonLogger().Println("Lock was released. Proceeding to lock.");
        } else {
          CommonLogger().Printf("Lock %v does not exist. Proceeding to lock : %v\n", path, resource);
        }
      };
      // Another process created the lock first, between the look and the creation: briefly out
      // of the way before the next look, so that the loop never spins.
      const auto yieldAfterLoss = [&] {
        guard.Release();
        std::this_thread::sleep_for(kLostCreationPause);
        guard.Acquire();
      };
      const Entry entry = lockEntry(path);
      if (entry == Entry::Unusable) return false;
      if (entry == Entry::Absent) {
        if (!takeFreeLock(path, content, userLock)) {
          yieldAfterLoss();
          continue;
        }
        logFreeLockTaken();
        return true;
      }

      LockData lock;
      // An unreadable lock file leaves lock empty, which the judgement takes as no holder.
      (void)ReadJsonFileNoPrint(path, lock);
      const LockFileJudgement judged = JudgeLockFile(lock);
      if (judged.kind != LockFileJudgement::Kind::Held) {
        // A holder that cannot be judged is no live process's: the lock is stale, and goes the
        // way of an unreadable one.
        if (judged.kind == LockFileJudgement::Kind::Stale) {
          CommonLogger().Printf("Lock %v names no holder that can be judged (%v). Taking it as stale.", path,
                                judged.why);
        }
        if (mode == 1 && GetPidOfAllInstancesOfProcess(resource).value_or(std::vector<std::string>{}).size() > 1) {
          CommonLogger().Println(resource, " exe is already running. Cannot Start a New One");
          return false;
        }
        const Entry again = lockEntry(path);
        if (again == Entry::Unusable) return false;
        if (again == Entry::Absent) {
          // Released between the test and the read: a free lock again.
          if (!takeFreeLock(path, content, userLock)) {
            yieldAfterLoss();
            continue;
          }
          logFreeLockTaken();
          return true;
        }
        lockFile(path, content, userLock);
        CommonLogger().Printf("Lock %v does not exist. Proceeding to lock : %v\n", path, resource);
        return true;
      }

      const std::string& holder = judged.holder;
      if (holder == pid) {
        CommonLogger().Println("Lock is held by the same process.");
        if (!overrideOwn) return false;
        CommonLogger().Println("Overriding lock held by current process.");
        lockFile(path, content, userLock);
        return true;
      }

      const bool seen = holder == lastHolder;
      if (!seen) CommonLogger().Println("File is currently locked by pid : ", holder);
      lastHolder = holder;
      // While waiting, a look at the holder's id is enough between the full judgements (once a
      // minute at the normal poll): the commands of a full one would run at every poll of every
      // waiter, and a holder that took the lock over meanwhile is another waiter, an agent
      // program. A holder that has ended is judged in full at once, and taken over.
      const bool lookOnly = waited && polls % 12 != 0 && processExists(holder);
      if (!lookOnly) {
        if (!CheckIfProcessIsRunning(holder)) {
          CommonLogger().Printf("The process with pid %v is dead. Proceeding to lock.", holder);
          lockFile(path, content, userLock);
          return true;
        }
        AgentProcessCheck check = CheckItIsAgentProcess(resource, holder, seen);
        if (!check.IsAgentProcess) {
          CommonLogger().Printf("The process with pid %v is not Agent Process. Proceeding to lock.", holder);
          lockFile(path, content, userLock);
          return true;
        }
        if (mode == 1 && !check.HasResource) {
          CommonLogger().Printf("Old pid is assigned to another new agent process. Proceeding to lock.");
          lockFile(path, content, userLock);
          return true;
        }
      }
      if (!wait) return false;
      if (waited && std::chrono::steady_clock::now() >= waitEnd) {
        const auto waitedMs = waitBound.count();
        if (afterWait == AfterLockWait::Fail) {
          CommonLogger().Printf("Lock %v is still held by pid %v after waiting %v ms. Not locking.", path, holder,
                                waitedMs);
          return false;
        }
        CommonLogger().Printf("Lock %v is still held by pid %v after waiting %v ms. Taking it over.", path, holder,
                              waitedMs);
        lockFile(path, content, userLock);
        return true;
      }

      if (waited && ++polls % 12 == 0) {
        CommonLogger().Println("File is still locked by pid : ", ReadFile(path).value_or(""));
      }
      waited = true;
      // The directory is free for others, the holder's release among them, while this one sleeps.
      guard.Release();
      std::this_thread::sleep_for(pollInterval);
      guard.Acquire();
    }
  });
}

bool UnlockFile(const std::string& resource, bool override, bool userLock) {
  return errors::Recover("FileHandler.UnlockFile()", [&] {
    const std::string path = LockFilePath(resource, userLock);
    DirectoryGuard guard(path);
    if (!IsPathExists(path)) {
      CommonLogger().Println("Lock file was not found : ", path);
      return false;
    }
    LockData lock;
    (void)ReadJsonFileNoPrint(path, lock);  // unreadable: no holder, judged below
    const LockFileJudgement judged = JudgeLockFile(lock);
    const bool held = judged.kind == LockFileJudgement::Kind::Held;
    const std::string holder = held ? judged.holder : shownHolder(lock);
    if (override) {
      CommonLogger().Printf("Overriding lock held by %v process.", holder);
    } else if (!held || holder != GetCurrentPid()) {
      // A lock file that names no holder is no one's own: only an override removes it.
      CommonLogger().Printf("Cannot release lock held by %v on %v", holder, resource);
      return false;
    }
    CommonLogger().Println("Releasing lock : ", path);
    unlink(path.c_str());  // a failure leaves nothing else to do
    return true;
  });
}

RunLock TakeRunLock(const std::string& program) {
  RunLock lock;
  const std::string path = LockFilePath(program + ".instance", false);
  const std::string dir = path.substr(0, path.rfind('/') + 1);
  (void)CreateDirectoryIfNeeded(dir, 0755);  // logs its failure; the open below then fails
  // O_NOFOLLOW: the lock directory is root's, but a link planted there must not make root write
  // elsewhere.
  lock.file = OpenFile(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!lock.file.Ok()) {
    lock.failure = OsErrorText("open", path, errno);
    return lock;
  }
  int locked;
  while ((locked = flock(lock.file.Get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (locked != 0) {
    const int err = errno;
    lock.file = FileDescriptor();
    if (err == EWOULDBLOCK) {
      lock.state = RunLock::State::Busy;
    } else {
      lock.failure = OsErrorText("flock", path, err);
    }
    return lock;
  }
  lock.state = RunLock::State::Held;
  // Only for readers: a failed write leaves the lock held all the same. Written over the old
  // content and then cut to its length: the file keeps its block, where emptying it first would
  // make the file system free the block and take a new one at every run (milliseconds on ext4).
  const std::string content = JsonMarshalIndent(LockData{{"pid", GetCurrentPid()}}, "", "\t");
  size_t written = 0;
  while (written < content.size()) {
    const ssize_t n =
        pwrite(lock.file.Get(), content.data() + written, content.size() - written, static_cast<off_t>(written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  (void)ftruncate(lock.file.Get(), static_cast<off_t>(written));
  return lock;
}

}  // namespace qvutils
