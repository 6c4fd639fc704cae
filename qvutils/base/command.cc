#include "qvutils/base/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "qvutils/base/wholefile.h"

namespace qvutils {

namespace {

std::string signalName(int sig) {
  switch (sig) {
    case SIGKILL:
      return "killed";
    case SIGTERM:
      return "terminated";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGABRT:
      return "aborted";
    case SIGSEGV:
      return "segmentation fault";
    case SIGPIPE:
      return "broken pipe";
    case SIGHUP:
      return "hangup";
    default:
      return strsignal(sig) ? strsignal(sig) : "signal " + std::to_string(sig);
  }
}

std::string startErrorText(const std::string& program, int err) {
  if (err == ENOENT && program.find('/') == std::string::npos) {
    return "exec: \"" + program + "\": executable file not found in $PATH";
  }
  return "fork/exec " + program + ": " + std::strerror(err);
}

// A pipe whose ends close on every way out (and in the child at exec).
struct Pipe {
  FileDescriptor read, write;
  bool Open() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    read = FileDescriptor(fds[0]);
    write = FileDescriptor(fds[1]);
    return true;
  }
};

errors::Error startFailure(const std::string& program, int err) {
  return errors::Error{"fork/exec " + program + ": " + std::strerror(err), -1};
}

struct Argv {
  std::vector<std::string> storage;
  std::vector<char*> ptrs;
  Argv(const std::string& program, const std::vector<std::string>& args) {
    storage.reserve(args.size() + 1);
    storage.push_back(program);
    storage.insert(storage.end(), args.begin(), args.end());
    for (auto& s : storage) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
};

// Puts fd on target in the child. When fd already is target (the parent was started with its
// standard descriptors closed, so a pipe landed there), dup2 does nothing and the close-on-exec
// flag would stay: clear it instead.
void placeDescriptor(int fd, int target) {
  if (fd == target) {
    fcntl(fd, F_SETFD, 0);
  } else {
    dup2(fd, target);
  }
}

// In the child: fd moved above 2 when it sits on a standard place other than keep.
int liftAbove(int fd, int keep) {
  if (fd < 0 || fd > STDERR_FILENO || fd == keep) return fd;
  return fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
}

// In the child: standard descriptors set up, signals back to defaults, then exec.
// Only async-signal-safe calls from here on. Reports errno on errPipe when exec fails.
[[noreturn]] void execChild(char* const* argv, int outFd, int errFd, int errPipe, bool ownGroup = false) {
  if (ownGroup) setpgid(0, 0);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
  // Every source out of the standard places it does not belong to, so that no dup2 below
  // overwrites another one's source.
  int devnull = liftAbove(open("/dev/null", O_RDWR | O_CLOEXEC), -1);
  outFd = liftAbove(outFd, STDOUT_FILENO);
  errFd = liftAbove(errFd, STDERR_FILENO);
  errPipe = liftAbove(errPipe, -1);
  placeDescriptor(devnull, STDIN_FILENO);
  placeDescriptor(outFd >= 0 ? outFd : devnull, STDOUT_FILENO);
  placeDescriptor(errFd >= 0 ? errFd : devnull, STDERR_FILENO);
  execvp(argv[0], argv);
  int e = errno;
  ssize_t ignored = write(errPipe, &e, sizeof e);
  (void)ignored;
  _exit(127);
}

// Reads the exec-failure pipe: 0 when exec succeeded (the pipe closed on exec).
int readExecError(int fd) {
  int e = 0;
  ssize_t n;
  do {
    n = read(fd, &e, sizeof e);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof e) ? e : 0;
}

using Clock = std::chrono::steady_clock;

// Reads both pipes until they close; false when the deadline (if any) passed first.
bool drain(int outFd, int errFd, std::string& out, std::string& err, std::optional<Clock::time_point> deadline) {
  pollfd fds[2];
  std::string* sinks[2];
  int n = 0;
  if (outFd >= 0) {
    fds[n] = {outFd, POLLIN, 0};
    sinks[n++] = &out;
  }
  if (errFd >= 0) {
    fds[n] = {errFd, POLLIN, 0};
    sinks[n++] = &err;
  }
  char buf[8192];
  int open = n;
  while (open > 0) {
    int wait = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return false;
      wait = static_cast<int>(std::min<long long>(left, 60000));
    }
    const int ready = poll(fds, n, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        sinks[i]->append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  return true;
}

// Whether the child pid has ended, without reaping it: until it is reaped, neither its id nor
// its process group's can be taken by another process, so both stay safe to signal.
bool hasEnded(pid_t pid) {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return true;  // nothing left to wait for
  }
  return info.si_pid == pid;
}

// Waits for the child to end, up to the deadline; false when it still runs then.
bool waitUntil(pid_t pid, Clock::time_point deadline) {
  while (!hasEnded(pid)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Ends a timed-out child's process group: SIGTERM, then SIGKILL to whatever is left after the
// grace, the child's own exit included. The child is not reaped yet, so the group is still its.
void endGroup(pid_t pid) {
  kill(-pid, SIGTERM);
  (void)waitUntil(pid, Clock::now() + kEndGrace);
  kill(-pid, SIGKILL);
}

// Reaps pid within the grace; false when it still has not ended.
bool reapWithin(pid_t pid, int& status, std::chrono::milliseconds grace) {
  const auto deadline = Clock::now() + grace;
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

std::string ProcessOutcome::FailureText() const {
  if (timedOut) return "timed out, signal: " + signalName(signal);
  if (signaled) return "signal: " + signalName(signal);
  if (exitStatus != 0) return "exit status " + std::to_string(exitStatus);
  return "";
}

void TrimTrailingNewlines(std::string& s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
}

errors::Result<ProcessOutcome> Execute(const std::string& program, const std::vector<std::string>& args,
                                       CommandOptions options) {
  Argv argv(program, args);
  Pipe out, err, exec;
  if ((options.captureStdout && !out.Open()) || (options.captureStderr && !err.Open()) || !exec.Open()) {
    return startFailure(program, errno);
  }
  const pid_t pid = fork();
  if (pid < 0) return startFailure(program, errno);
  const bool bounded = options.timeout.count() > 0;
  if (pid == 0) execChild(argv.ptrs.data(), out.write.Get(), err.write.Get(), exec.write.Get(), bounded);
  // Set from both sides, so that the group exists before either goes on.
  if (bounded) setpgid(pid, pid);
  std::optional<Clock::time_point> deadline;
  if (bounded) deadline = Clock::now() + options.timeout;

  for (Pipe* p : {&out, &err, &exec}) (void)p->write.Close();
  ProcessOutcome result;
  const int execErr = readExecError(exec.read.Get());
  bool inTime = drain(out.read.Get(), err.read.Get(), result.out, result.err, deadline);
  for (Pipe* p : {&out, &err, &exec}) (void)p->read.Close();
  if (deadline && inTime) inTime = waitUntil(pid, *deadline);
  if (!inTime) {
    result.timedOut = true;
    endGroup(pid);
  }

  int status = 0;
  if (result.timedOut && !reapWithin(pid, status, kEndGrace)) {
    // Still not gone after signal 9: stuck in the kernel (a hung network file system). A task
    // of its own reaps it whenever it ends, so that the caller goes on and no zombie is left.
    std::thread([pid] {
      int ignored = 0;
      while (waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    result.signaled = true;
    result.signal = SIGKILL;
    result.exitStatus = -1;
    return result;
  }
  if (!result.timedOut) {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (execErr != 0) return errors::Error{startErrorText(program, execErr), -1};
  if (WIFSIGNALED(status)) {
    result.signaled = true;
    result.signal = WTERMSIG(status);
    result.exitStatus = -1;
  } else {
    result.exitStatus = WEXITSTATUS(status);
  }
  return result;
}

errors::Error StartDetached(const std::string& program, const std::vector<std::string>& args) {
  Argv argv(program, args);
  Pipe exec;
  if (!exec.Open()) return startFailure(program, errno);
  const pid_t middle = fork();
  if (middle < 0) return startFailure(program, errno);
  if (middle == 0) {
    // The middle process forks the real child and leaves at once, so init adopts the child.
    setsid();
    pid_t child = fork();
    if (child == 0) execChild(argv.ptrs.data(), -1, -1, exec.write.Get());
    if (child < 0) {
      int e = errno;
      ssize_t ignored = write(exec.write.Get(), &e, sizeof e);
      (void)ignored;
    }
    _exit(0);
  }
  (void)exec.write.Close();
  int status;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  const int execErr = readExecError(exec.read.Get());
  if (execErr != 0) return errors::Error{startErrorText(program, execErr), -1};
  return errors::NoError;
}

}  // namespace qvutils
