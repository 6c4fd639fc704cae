// A sandbox for system tests: the real programs run in their own mount, network and pid
// namespaces, with fake trees or copy-on-write overlays over the system paths they use and
// stub commands first on PATH. Nothing a program does there reaches the host's files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace qvtest {

// Why the sandbox cannot run on this machine, or an empty text when it can.
const std::string& SandboxUnavailableReason();
// True when the CI variable is set: a test that cannot run then fails instead of skipping.
bool InCi();

// Skips (or, in CI, fails) the current test when the sandbox cannot run here.
#define QV_REQUIRE_SANDBOX()                                                   \
  do {                                                                         \
    const std::string& qvWhy = ::qvtest::SandboxUnavailableReason();           \
    if (!qvWhy.empty()) {                                                      \
      if (::qvtest::InCi()) FAIL() << "the sandbox must run in CI: " << qvWhy; \
      GTEST_SKIP() << "sandbox unavailable: " << qvWhy;                        \
    }                                                                          \
  } while (0)

struct RunResult {
  int status = -1;  // exit status, -1 when ended by a signal or timed out
  int signal = 0;   // the signal that ended the program, if any
  bool timedOut = false;
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string cwd = "/";
  std::vector<std::string> env;  // extra NAME=value entries
  std::chrono::milliseconds timeout{30000};
  // Under Sandbox::RootFileSystem: the program sees the host's files instead of the root's, still
  // in the sandbox's pids and network (a tool of the test that the root's libraries cannot run).
  bool hostFiles = false;
};

// A program started in the sandbox; the handle signals and waits for it.
class Process {
 public:
  Process() = default;
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();

  // Delivers sig to the program.
  void Signal(int sig);
  // Waits until the program ends (or the timeout passes) and returns what it printed.
  RunResult Wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));
  bool Running();
  pid_t Pid() const { return m_program; }

 private:
  friend class Sandbox;
  pid_t m_relay = -1;    // our child (nsenter): the program's parent, which mirrors the program's end
  pid_t m_program = -1;  // the program, as the host sees it
  int m_out = -1;
  int m_err = -1;
  std::string m_outText, m_errText;
  bool m_done = false;
  RunResult m_result;
};

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Replaces the tree at path by an empty directory of the sandbox's own.
  void Fake(const std::string& path);
  // A copy-on-write view of path: the system's files show through, changes stay in the sandbox.
  void Overlay(const std::string& path);
  // The sandbox's "/" becomes a directory of its own that holds the host's top-level entries, so
  // a test can Fake a top-level path the host lacks (such as "/logs") without creating it there.
  void PrivateRoot() { m_privateRoot = true; }
  // Programs see the host's network namespace (to hear a real udev daemon) instead of a new one.
  void ShareHostNetwork() { m_shareNetwork = true; }
  // The sandbox's "/" becomes a copy-on-write overlay of dir, a root file system of another
  // system, with the host's /dev and /sys and the sandbox's own directory (stubs, scratch) bound
  // in: programs run on that system's files and libraries, and Fake, Overlay and the file
  // operations work on its paths.
  void RootFileSystem(const std::string& dir) { m_rootFs = dir; }
  // Puts an executable script named name first on PATH.
  void Stub(const std::string& name, const std::string& script);
  // A directory on the host that programs can see at the same path (for test programs and logs).
  const std::string& Scratch() const { return m_scratch; }

  // File operations on the sandbox's view; paths must lie below a Fake or Overlay (or Scratch)
  // once the links in their directories are followed. A link in the last place is replaced, not
  // followed: writing "/etc/os-release" (a link into /usr/lib on Debian) writes the overlay's own
  // file.
  void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);
  void MakeDir(const std::string& path, mode_t mode = 0755);
  void Symlink(const std::string& target, const std::string& linkPath);
  void Remove(const std::string& path);
  bool Exists(const std::string& path);
  std::string ReadFile(const std::string& path);

  // Runs a program in the sandbox and waits for it.
  RunResult Run(const std::vector<std::string>& argv, const RunOptions& options = {});
  // Starts a program in the sandbox.
  Process Spawn(const std::vector<std::string>& argv, const RunOptions& options = {});

  // The command line that enters the sandbox's namespaces, to put in front of a program that
  // something outside runs there (a timer of whole processes); its working directory is "/".
  std::vector<std::string> EnterCommand();

  // Runs f on a thread of this process that has entered the sandbox's network namespace, and
  // waits for it. A socket keeps the namespace it was made in, so a server that f starts listens
  // where the sandbox's programs connect, while the test keeps driving it from the host side.
  void InNetwork(const std::function<void()>& f);

 private:
  struct Mount {
    std::string target;
    bool overlay;
    std::string hostDir;  // bind source, or the overlay's upper dir
    std::string workDir;  // the overlay's work dir
  };

  void boot();
  void checkCovered(const std::string& path) const;
  // The path with the links in its directories resolved as the sandbox sees them (the last
  // element kept as it is), checked to lie below a fake tree, an overlay or the scratch
  // directory, so that no link can lead a file operation into the host's own files.
  std::string coveredPath(const std::string& path);
  // Runs a shell script with args in the sandbox's mount namespace; returns its exit status.
  int shell(const std::string& script, const std::vector<std::string>& args, const std::string& input = "",
            std::string* output = nullptr);
  pid_t hostPid(pid_t nsPid) const;
  pid_t spawnRelay(const std::vector<std::string>& argv, const RunOptions& options, int outFd, int errFd,
                   pid_t* program);

  std::string m_root;  // temporary directory holding every host-side piece
  std::string m_stubDir;
  std::string m_scratch;
  std::vector<Mount> m_mounts;
  pid_t m_holder = -1;  // our child A: owns the namespaces' creation and waits on init
  pid_t m_init = -1;    // pid 1 of the sandbox, as the host sees it
  bool m_shareNetwork = false;
  bool m_privateRoot = false;
  std::string m_rootFs;  // the lower tree of "/", empty for the host's
};

}  // namespace qvtest
