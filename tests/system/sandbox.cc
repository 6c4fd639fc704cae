/*
 * Builds a throwaway Linux environment for one test and runs programs in it. Mounts and root
 * options are only recorded at first; the first operation that needs the sandbox calls boot(),
 * which forks a holder process that unshares namespaces, performs the mounts in order and forks
 * the sandbox's pid 1. From then on m_init, that process's host pid, is the key to everything:
 * nsenter and setns find the namespaces through it, and killing it ends the sandbox. File
 * operations go through short shell scripts run inside the mount namespace, while programs are
 * started through an nsenter relay whose pid, pipes and result a Process handle owns. Before any
 * of this, a cached probe tries the needed kernel features in a child and reports the first one
 * that fails.
 */
#include "tests/system/sandbox.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace qvtest {

namespace {

// Reads errno at the moment of the call, so it has to come before any other call that could change
// errno.
std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Loops because write() may accept only part of the data. An error other than EINTR ends it
// silently, so callers learn of a failure only through what the other side received.
void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Reads until end of file. On a pipe that comes only when every copy of the write end is closed,
// so the caller must close its own copy first or this blocks forever.
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Returns the raw wait status, to be taken apart with WIFEXITED and its relatives, or -1 when
// waitpid fails for a reason other than EINTR.
int waitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// Brings the loopback interface of the new network namespace up, as a real host has it.
void loopbackUp() {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return;
  ifreq req{};
  // req is zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays terminated.
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  // SIOCSIFFLAGS replaces the whole flag set, so the current flags are read first and only IFF_UP
  // is added.
  if (ioctl(s, SIOCGIFFLAGS, &req) == 0) {
    req.ifr_flags |= IFF_UP;
    ioctl(s, SIOCSIFFLAGS, &req);
  }
  close(s);
}

// pid 1 of the sandbox: reaps whatever is left to it until it is killed.
[[noreturn]] void runInit() {
  // A proc mount shows the pid namespace of the process that mounts it, so this must happen here,
  // in pid 1, and not in the holder, which is still in the host's pid namespace.
  mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
  loopbackUp();
  struct sigaction sa {};
  // The empty handler is needed: SIGCHLD is discarded by default and would then not wake
  // sigsuspend.
  sa.sa_handler = [](int) {};
  sigaction(SIGCHLD, &sa, nullptr);
  sigset_t chld, empty;
  sigemptyset(&chld);
  sigemptyset(&empty);
  sigaddset(&chld, SIGCHLD);
  // SIGCHLD stays blocked except inside sigsuspend. A child that ends between the last waitpid and
  // sigsuspend leaves the signal pending, so the wakeup is not lost and no zombie is left waiting
  // for the next one.
  sigprocmask(SIG_BLOCK, &chld, nullptr);
  for (;;) {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    sigsuspend(&empty);
  }
}

// Programs enter the sandbox with nsenter, and entering a mount namespace moves a process to
// that namespace's root. Under a chroot that root is outside the chroot: the sandbox's file
// operations would then reach the real system's files. So nsenter itself enters this process's
// own mount namespace and compares the "/" it lands on with this process's root (an own child
// could not do it under qemu's user-mode emulation, whose threads rule out entering a namespace).
std::string chrootReason() {
  // Taken before the fork, because in the child getpid() would name the child instead of this
  // process.
  const std::string pid = std::to_string(getpid());
  const pid_t child = fork();
  if (child == 0) {
    const std::string ns = "--mount=/proc/" + pid + "/ns/mnt";
    // -ef compares device and inode, so the shell exits with 0 when both paths are the same
    // directory and with 1 when they differ. A failed exec gives 127 and ends up in the last
    // message below.
    const std::string test = "[ / -ef /proc/" + pid + "/root ]";
    execl("/usr/bin/nsenter", "nsenter", ns.c_str(), "--", "/bin/sh", "-c", test.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (child < 0) return errnoText("fork");
  const int raw = waitFor(child);
  const int status = raw >= 0 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  if (status == 0) return "";
  if (status == 1)
    return "this process runs under a chroot: programs entering the sandbox would leave it for the real root";
  return "nsenter could not compare the mount namespace's root with this process's (status " + std::to_string(status) +
         ")";
}

// Returns the first obstacle found, or an empty text when there is none. The cheap checks come
// first; the namespace and overlay calls are then really tried, in a child, because unshare would
// otherwise move the test process itself.
std::string probe() {
  if (geteuid() != 0) return "system tests need root (namespaces and mounts)";
  if (access("/usr/bin/nsenter", X_OK) != 0) return "nsenter (util-linux) is missing";
  if (std::string chroot = chrootReason(); !chroot.empty()) return chroot;
  char dir[] = "/tmp/qvprobe.XXXXXX";
  if (!mkdtemp(dir)) return errnoText("mkdtemp");
  std::string root = dir;
  for (const char* sub : {"/lower", "/upper", "/work", "/merged"}) mkdir((root + sub).c_str(), 0755);
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return errnoText("pipe");
  pid_t child = fork();
  if (child == 0) {
    close(p[0]);
    std::string err;
    std::string opts = "lowerdir=" + root + "/lower,upperdir=" + root + "/upper,workdir=" + root + "/work";
    // The steps build on each other: the new mount namespace must exist before its mounts are made
    // private, and they must be private before the overlay is mounted, or that mount could
    // propagate back to the host.
    if (unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWPID) != 0) {
      err = errnoText("unshare(mount, network, pid namespaces)");
    } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      err = errnoText("making / private");
    } else if (mount("overlay", (root + "/merged").c_str(), "overlay", 0, opts.c_str()) != 0) {
      err = errnoText("overlay mount");
    }
    // On success err is empty and nothing is written, so the parent reads an immediate end of
    // file, which is the "no obstacle" answer.
    writeAll(p[1], err);
    _exit(0);
  }
  close(p[1]);
  std::string err = readAll(p[0]);
  close(p[0]);
  // The overlay vanishes with the child's mount namespace, so the child is waited for before its
  // directories are deleted.
  waitFor(child);
  fs::remove_all(root);
  return err;
}

}  // namespace

const std::string& SandboxUnavailableReason() {
  // The static makes the probe run once per test process; later calls return the same text.
  static const std::string reason = probe();
  return reason;
}

bool InCi() {
  // Unset, empty, "false" and "0" count as not in CI. Any other value counts as CI, and the
  // comparison is case-sensitive, so "False" does too.
  const char* ci = std::getenv("CI");
  return ci && *ci && std::strcmp(ci, "false") != 0 && std::strcmp(ci, "0") != 0;
}

// ---- Process

Process::Process(Process&& o) noexcept { *this = std::move(o); }

// Swapping hands this object's old child and pipes to o, whose destructor then cleans them up. In
// the move constructor the old state is the default one, so o is left with pids and descriptors of
// -1.
Process& Process::operator=(Process&& o) noexcept {
  std::swap(m_relay, o.m_relay);
  std::swap(m_program, o.m_program);
  std::swap(m_out, o.m_out);
  std::swap(m_err, o.m_err);
  std::swap(m_outText, o.m_outText);
  std::swap(m_errText, o.m_errText);
  std::swap(m_done, o.m_done);
  std::swap(m_result, o.m_result);
  return *this;
}

Process::~Process() {
  // After Wait() the relay has been reaped and its pid may belong to another process, so nothing
  // is killed then. The program is killed before the relay, since SIGKILL on nsenter alone would
  // not end its child.
  if (m_relay > 0 && !m_done) {
    if (m_program > 0) kill(m_program, SIGKILL);
    kill(m_relay, SIGKILL);
    waitFor(m_relay);
  }
  if (m_out >= 0) close(m_out);
  if (m_err >= 0) close(m_err);
}

void Process::Signal(int sig) {
  // The check for a positive pid matters: kill() with -1 would signal every process it may reach.
  if (m_program > 0 && !m_done) kill(m_program, sig);
}

bool Process::Running() {
  if (m_relay <= 0 || m_done) return false;
  siginfo_t info{};
  // WNOWAIT leaves an ended relay unreaped, so a later Wait() can still collect its status. With
  // WNOHANG, success and si_pid still 0 mean that it has not ended.
  return waitid(P_PID, static_cast<id_t>(m_relay), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// Alternates between checking the relay and draining both pipes, because a program that fills a
// pipe nobody reads would block and never end. The result is kept, so a second call returns it at
// once.
RunResult Process::Wait(std::chrono::milliseconds timeout) {
  if (m_done) return m_result;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  bool ended = false;
  char buf[8192];
  // Waits up to waitMs for output, then reads at most one buffer from each ready pipe. poll
  // ignores negative descriptors, so a pipe already closed is skipped; with both closed the call
  // is just a sleep.
  auto pump = [&](int waitMs) {
    pollfd fds[2] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}};
    if (poll(fds, 2, waitMs) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      std::string& sink = i == 0 ? m_outText : m_errText;
      int& fd = i == 0 ? m_out : m_err;
      if (n > 0) {
        sink.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // End of file or a real error retires the pipe; after EINTR it stays open for the next
        // round.
        close(fd);
        fd = -1;
      }
    }
  };
  while (!ended) {
    pid_t r = waitpid(m_relay, &status, WNOHANG);
    if (r == m_relay) {
      ended = true;
      break;
    }
    // Checked after waitpid, so a program that has already ended is reported as ended even with a
    // timeout of zero.
    if (std::chrono::steady_clock::now() >= deadline) break;
    pump(20);
  }
  // What the program wrote before it ended is in the pipes; descendants may keep them open.
  for (int i = 0; i < 50 && (m_out >= 0 || m_err >= 0); ++i) pump(i == 0 ? 100 : 10);
  // The draining above is bounded: its waits add up to at most 100 + 49 * 10 = 590 ms, so a
  // descendant that holds a pipe open cannot hang the test.
  m_result.out = m_outText;
  m_result.err = m_errText;
  if (!ended) {
    // status stays -1 and signal stays 0 here, although the program is killed: the flag alone
    // marks a timeout.
    m_result.timedOut = true;
    if (m_program > 0) kill(m_program, SIGKILL);
    kill(m_relay, SIGKILL);
    waitFor(m_relay);
  } else if (WIFEXITED(status)) {
    m_result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    m_result.signal = WTERMSIG(status);
  }
  // From here on the pids are stale; this flag keeps Signal() and the destructor from using them.
  m_done = true;
  return m_result;
}

// ---- Sandbox

Sandbox::Sandbox() {
  // Only directories are made here. The namespaces wait for boot(), so that the test can still
  // record mounts and choose the kind of root.
  char dir[] = "/tmp/qvsandbox.XXXXXX";
  if (!mkdtemp(dir)) throw std::runtime_error(errnoText("mkdtemp"));
  m_root = dir;
  m_stubDir = m_root + "/bin";
  m_scratch = m_root + "/scratch";
  fs::create_directories(m_stubDir);
  fs::create_directories(m_scratch);
}

Sandbox::~Sandbox() {
  if (m_init > 0) kill(m_init, SIGKILL);  // ends every process of the sandbox
  // The holder waits on pid 1 and exits after it, so reaping the holder means that pid 1 is gone
  // before the directories are removed.
  if (m_holder > 0) waitFor(m_holder);
  std::error_code ec;
  // The overload with an error code is used because a destructor must not throw.
  fs::remove_all(m_root, ec);
}

void Sandbox::Fake(const std::string& path) {
  // Mounts are made only in boot(), so one recorded later would have no effect.
  if (m_init > 0) throw std::logic_error("Fake() after the sandbox has started");
  // The index keeps directories distinct across both kinds of mount: a Fake followed by an Overlay
  // gets "fake0" and "overlay1".
  std::string dir = m_root + "/fake" + std::to_string(m_mounts.size());
  fs::create_directories(dir);
  m_mounts.push_back({path, false, dir, ""});
}

void Sandbox::Overlay(const std::string& path) {
  if (m_init > 0) throw std::logic_error("Overlay() after the sandbox has started");
  // overlayfs needs its upper and work directories on the same file system, so they are made side
  // by side.
  std::string dir = m_root + "/overlay" + std::to_string(m_mounts.size());
  fs::create_directories(dir + "/upper");
  fs::create_directories(dir + "/work");
  m_mounts.push_back({path, true, dir + "/upper", dir + "/work"});
}

// Written directly on the host side without starting the sandbox, so it may be called before or
// after the start. Using a name again replaces the script.
void Sandbox::Stub(const std::string& name, const std::string& script) {
  std::string path = m_stubDir + "/" + name;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) throw std::runtime_error(errnoText("stub " + path));
  writeAll(fd, script);
  close(fd);
}

// Compares text only and follows no links; coveredPath() adds that. The character after the prefix
// must be a slash: "/etc" covers "/etc/passwd" but not "/etcetera". A target that itself ends in a
// slash, such as "/", needs no further one.
void Sandbox::checkCovered(const std::string& path) const {
  auto under = [&](const std::string& dir) {
    return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                           (dir.back() == '/' || path[dir.size()] == '/'));
  };
  if (under(m_scratch)) return;
  for (const auto& m : m_mounts)
    if (under(m.target)) return;
  throw std::logic_error("sandbox path not below a fake tree or overlay: " + path);
}

std::string Sandbox::coveredPath(const std::string& path) {
  // The first check rejects a plainly uncovered path before shell() would start the sandbox for
  // it.
  checkCovered(path);
  std::string resolved;
  // readlink -m also accepts directories that do not exist yet. Stripping a trailing slash from
  // the result makes "/" plus "x" come out as "/x" and not "//x".
  if (shell("d=$(readlink -m -- \"$(dirname -- \"$1\")\") && printf '%s/%s' \"${d%/}\" \"$(basename -- \"$1\")\"",
            {path}, "", &resolved) != 0 ||
      resolved.empty())
    throw std::runtime_error("sandbox cannot resolve: " + path);
  // A link in a covered directory may lead elsewhere, so the resolved path has to pass the check
  // as well.
  checkCovered(resolved);
  return resolved;
}

// Starts the sandbox once; later calls return at once. The test forks the holder, the holder forks
// pid 1, and a pipe carries back either "OK <pid>" or "ERR <reason>".
void Sandbox::boot() {
  if (m_init > 0) return;
  // Shorter targets first puts a parent before anything below it, "/etc" before "/etc/ssl"; the
  // other way round the parent's mount would hide the child's. The search for an owning tree below
  // also relies on this order.
  std::sort(m_mounts.begin(), m_mounts.end(),
            [](const Mount& a, const Mount& b) { return a.target.size() < b.target.size(); });
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error(errnoText("pipe"));
  // The parent-death signal set in the child follows the thread that forks here, so the sandbox
  // must be started from a thread that outlives its use.
  pid_t holder = fork();
  if (holder < 0) throw std::runtime_error(errnoText("fork"));
  if (holder == 0) {
    close(p[0]);
    // Nothing of the sandbox may outlive the test or hold its output open.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int devnull = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) dup2(devnull, fd);
    // Uses _exit so that the forked copy does not run the test process's exit handlers or flush
    // its buffered output a second time.
    auto fail = [&](const std::string& why) {
      writeAll(p[1], "ERR " + why);
      _exit(1);
    };
    // CLONE_NEWPID affects only children forked afterwards: the holder keeps its place in the
    // host's pid namespace, and init below becomes pid 1 of the new one.
    if (unshare(CLONE_NEWNS | CLONE_NEWPID | (m_shareNetwork ? 0 : CLONE_NEWNET)) != 0) fail(errnoText("unshare"));
    // Keeps the mounts below from propagating to the host; pivot_root also refuses to work on
    // shared mounts.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(errnoText("private /"));
    // When both root options are set, this one wins.
    if (!m_rootFs.empty()) {
      // The other system's tree under an overlay whose changes stay in the sandbox's directory;
      // the kernel's trees and that directory bound in at the places the programs expect.
      const std::string newRoot = m_root + "/rootfs";
      const std::string opts =
          "lowerdir=" + m_rootFs + ",upperdir=" + m_root + "/rootfs-upper,workdir=" + m_root + "/rootfs-work";
      for (const std::string& d : {newRoot, m_root + "/rootfs-upper", m_root + "/rootfs-work"})
        if (mkdir(d.c_str(), 0755) != 0) fail(errnoText("mkdir " + d));
      if (mount("overlay", newRoot.c_str(), "overlay", 0, opts.c_str()) != 0) fail(errnoText("overlay " + m_rootFs));
      for (const std::string& d : {std::string("/dev"), std::string("/sys"), m_root}) {
        std::error_code ec;
        fs::create_directories(newRoot + d, ec);
        // /dev and /sys are bound with their submounts, such as /dev/pts. m_root is bound without
        // them, because the new root is itself mounted below it and would be carried into itself.
        if (ec || mount(d.c_str(), (newRoot + d).c_str(), nullptr, MS_BIND | (d == m_root ? 0 : MS_REC), nullptr) != 0)
          fail(errnoText("bind " + d));
      }
      // pivot_root wants the place for the old root to lie below the new one.
      const std::string oldRoot = newRoot + "/.oldroot";
      if (mkdir(oldRoot.c_str(), 0700) != 0 || syscall(SYS_pivot_root, newRoot.c_str(), oldRoot.c_str()) != 0)
        fail(errnoText("pivot_root " + newRoot));
      // The working directory moves to the new root first. The detach is lazy because the old tree
      // may still be in use.
      if (chdir("/") != 0 || umount2("/.oldroot", MNT_DETACH) != 0) fail(errnoText("detach the old root"));
      rmdir("/.oldroot");
    } else if (m_privateRoot) {
      // A new root in the sandbox's own directory: the host's top-level directories bound in,
      // its top-level links copied; top-level files stay out.
      const std::string newRoot = m_root + "/rootfs";
      // pivot_root accepts only a mount point as the new root, so the directory is bound onto
      // itself.
      if (mkdir(newRoot.c_str(), 0755) != 0 || mount(newRoot.c_str(), newRoot.c_str(), nullptr, MS_BIND, nullptr) != 0)
        fail(errnoText("root " + newRoot));
      std::error_code ec;
      for (const auto& e : fs::directory_iterator("/", ec)) {
        const std::string at = newRoot + "/" + e.path().filename().string();
        // Links are tested first because is_directory follows them: a "/bin" that links to
        // "usr/bin" would otherwise be bound as a directory instead of being copied as a link.
        if (e.is_symlink(ec)) {
          if (symlink(fs::read_symlink(e.path(), ec).c_str(), at.c_str()) != 0) fail(errnoText("symlink " + at));
        } else if (e.is_directory(ec)) {
          if (mkdir(at.c_str(), 0755) != 0 ||
              mount(e.path().c_str(), at.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            fail(errnoText("bind " + at));
        }
      }
      if (ec) fail("listing /: " + ec.message());
      const std::string oldRoot = newRoot + "/.oldroot";
      if (mkdir(oldRoot.c_str(), 0700) != 0 || syscall(SYS_pivot_root, newRoot.c_str(), oldRoot.c_str()) != 0)
        fail(errnoText("pivot_root " + newRoot));
      if (chdir("/") != 0 || umount2("/.oldroot", MNT_DETACH) != 0) fail(errnoText("detach the old root"));
      rmdir("/.oldroot");
    }
    for (size_t i = 0; i < m_mounts.size(); ++i) {
      const Mount& m = m_mounts[i];
      std::error_code ec;
      if (!fs::exists(m.target, ec)) {
        // Only create a missing mount point inside a tree the sandbox already owns.
        bool inside = false;
        // With "/srv" faked, a missing "/srv/app" matches the prefix "/srv/" and may be created,
        // since it lands in the fake's own directory.
        for (size_t j = 0; j < i; ++j)
          if (m.target.rfind(m_mounts[j].target + "/", 0) == 0) inside = true;
        // The private root is the sandbox's own too.
        if (m_privateRoot && fs::path(m.target).parent_path() == "/") inside = true;
        // So is a root file system's overlay.
        if (!m_rootFs.empty()) inside = true;
        // A mount namespace separates mounts, not files: creating the directory here would put it
        // on the host's disk.
        if (!inside) fail("mount point " + m.target + " does not exist; fake or overlay a parent first");
        fs::create_directories(m.target, ec);
        if (ec) fail("creating " + m.target + ": " + ec.message());
      }
      if (m.overlay) {
        // The target is both the lower tree and the mount point: the overlay reads the directory
        // that it then covers.
        std::string opts = "lowerdir=" + m.target + ",upperdir=" + m.hostDir + ",workdir=" + m.workDir;
        if (mount("overlay", m.target.c_str(), "overlay", 0, opts.c_str()) != 0) fail(errnoText("overlay " + m.target));
      } else if (mount(m.hostDir.c_str(), m.target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        fail(errnoText("bind " + m.target));
      }
    }
    pid_t init = fork();
    if (init < 0) fail(errnoText("fork init"));
    if (init == 0) {
      // Pid 1 lives as long as the sandbox, so a copy of the write end left open in it would keep
      // the test waiting in readAll.
      close(p[1]);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      runInit();
    }
    // The holder is in the host's pid namespace, so the number fork gave it is the host's pid of
    // init, not 1.
    writeAll(p[1], "OK " + std::to_string(init));
    close(p[1]);
    int status = waitFor(init);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
  }
  close(p[1]);
  std::string reply = readAll(p[0]);
  close(p[0]);
  if (reply.rfind("OK ", 0) != 0) {
    waitFor(holder);
    throw std::runtime_error("sandbox start failed: " + reply);
  }
  // Set only after a successful start, since the other methods take m_init > 0 to mean that the
  // sandbox runs. "OK 4711" yields 4711.
  m_holder = holder;
  m_init = static_cast<pid_t>(std::stol(reply.substr(3)));
}

// Runs a command in the sandbox's mount namespace through nsenter. Entering is left to that
// native program because a 32-bit test binary runs under emulation, whose helper thread makes
// setns(2) refuse the mount namespace.
int Sandbox::shell(const std::string& script, const std::vector<std::string>& args, const std::string& input,
                   std::string* output) {
  boot();
  // The "sh" after the script becomes $0, so args start at $1 and paths never become part of the
  // script text. There is no --pid: these helpers stay in the host's pid namespace. They also keep
  // the test's own PATH, so stubs do not shadow their commands.
  std::vector<std::string> argv = {"nsenter", "--target", std::to_string(m_init), "--mount", "--", "/bin/sh", "-c",
                                   script,    "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> ptrs;
  for (auto& a : argv) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error(errnoText("pipe"));
  pid_t child = fork();
  if (child == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    execvp(ptrs[0], ptrs.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  // All input is written before any output is read. A script must therefore not produce much
  // output before it has consumed its input, or both sides would block on full pipes.
  writeAll(in[1], input);
  close(in[1]);
  std::string text = readAll(out[0]);
  close(out[0]);
  int status = waitFor(child);
  if (output) *output = std::move(text);
  // 127 means that nsenter could not be executed, 128 that it did not exit normally; callers treat
  // every non-zero value as failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

void Sandbox::WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  const std::string real = coveredPath(path);
  char octal[8];
  std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(mode));
  // A link in the last place is removed first because the redirection would write through it.
  // chmod comes last, so the mode holds whatever the umask and also for a file that already
  // existed.
  if (shell("mkdir -p -- \"$(dirname -- \"$1\")\" && { [ ! -L \"$1\" ] || rm -f -- \"$1\"; } && cat > \"$1\" && "
            "chmod \"$2\" \"$1\"",
            {real, octal}, content) != 0)
    throw std::runtime_error("sandbox WriteFile failed: " + path);
}

void Sandbox::MakeDir(const std::string& path, mode_t mode) {
  const std::string real = coveredPath(path);
  char octal[8];
  std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(mode));
  // An existing directory is accepted and gets the new mode; missing parents are created with
  // default modes.
  if (shell("{ [ ! -L \"$1\" ] || rm -f -- \"$1\"; } && mkdir -p -- \"$1\" && chmod \"$2\" \"$1\"", {real, octal}) != 0)
    throw std::runtime_error("sandbox MakeDir failed: " + path);
}

void Sandbox::Symlink(const std::string& target, const std::string& linkPath) {
  const std::string real = coveredPath(linkPath);
  // The target is stored as given, neither resolved nor checked, so a dangling link can be made.
  // rm without -r refuses a directory at the link's place, which then surfaces as the exception.
  if (shell("mkdir -p -- \"$(dirname -- \"$2\")\" && rm -f -- \"$2\" && ln -s -- \"$1\" \"$2\"", {target, real}) != 0)
    throw std::runtime_error("sandbox Symlink failed: " + linkPath);
}

void Sandbox::Remove(const std::string& path) {
  const std::string real = coveredPath(path);
  // The status is ignored, and a path that does not exist is no error. A link is removed itself,
  // not what it points to.
  shell("rm -rf -- \"$1\"", {real});
}

// test -e follows links, so test -L is needed to find a dangling one. Like ReadFile, this only
// looks and so does not demand a covered path.
bool Sandbox::Exists(const std::string& path) { return shell("test -e \"$1\" || test -L \"$1\"", {path}) == 0; }

std::string Sandbox::ReadFile(const std::string& path) {
  std::string content;
  if (shell("cat -- \"$1\"", {path}, "", &content) != 0) throw std::runtime_error("sandbox ReadFile failed: " + path);
  return content;
}

// The host's pid of the process that is nsPid in the sandbox's pid namespace.
pid_t Sandbox::hostPid(pid_t nsPid) const {
  char buf[256];
  auto link = [&](const std::string& path) {
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  };
  const std::string ns = link("/proc/" + std::to_string(m_init) + "/ns/pid");
  // The leading tab makes the match exact: "\t12" fits the end of "\t5321\t12" but not of
  // "\t5321\t112".
  const std::string wanted = "\t" + std::to_string(nsPid);
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    int fd = open(("/proc/" + name + "/status").c_str(), O_RDONLY | O_CLOEXEC);
    // A process may end between the listing and this open; it is simply skipped.
    if (fd < 0) continue;
    std::string status = readAll(fd);
    close(fd);
    auto at = status.find("\nNSpid:");
    if (at == std::string::npos) continue;
    std::string line = status.substr(at + 7, status.find('\n', at + 1) - at - 7);
    // "<host pid>\t<pid in the sandbox>" for processes of the sandbox's namespace.
    if (line.size() < wanted.size() || line.compare(line.size() - wanted.size(), wanted.size(), wanted) != 0) continue;
    // The number alone is not enough, since another pid namespace can have a process with the same
    // one; the namespace link decides.
    if (link("/proc/" + name + "/ns/pid") != ns) continue;
    return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

// The command ends with "--" so that a program can be appended. It names pid 1 by number and is
// therefore valid only while this Sandbox exists.
std::vector<std::string> Sandbox::EnterCommand() {
  boot();
  std::vector<std::string> out = {"/usr/bin/nsenter", "--target", std::to_string(m_init), "--mount", "--pid"};
  if (!m_shareNetwork) out.push_back("--net");
  out.push_back("--");
  return out;
}

pid_t Sandbox::spawnRelay(const std::vector<std::string>& argv, const RunOptions& options, int outFd, int errFd,
                          pid_t* program) {
  boot();
  // The environment is built from scratch, so the test's own variables do not leak in, apart from
  // the sanitizer options below.
  std::vector<std::string> env = {"PATH=" + m_stubDir + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                  "HOME=/root", "LANG=C.UTF-8"};
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  env.insert(env.end(), options.env.begin(), options.env.end());
  // nsenter enters the namespaces, starts the program as its child and mirrors its end; the
  // shell in between tells us the program's pid (the exec keeps it).
  const bool onHost = options.hostFiles && !m_rootFs.empty();
  std::vector<std::string> full = {"nsenter", "--target", std::to_string(m_init), "--pid"};
  if (!onHost) full.push_back("--mount");
  if (!m_shareNetwork) full.push_back("--net");
  if ((m_privateRoot || !m_rootFs.empty()) && !onHost) {
    // nsenter opens its working directory before it enters, which under a private root would
    // leave the program in a directory outside its own root: the shell changes there instead.
    for (std::string a : {std::string("--"), std::string("/bin/sh"), std::string("-c"),
                          std::string("cd -- \"$1\" || exit 127; shift; echo $$ >&3; exec 3>&-; exec \"$@\""),
                          std::string("sh"), options.cwd})
      full.push_back(a);
  } else {
    for (std::string a : {"--wd=" + options.cwd, std::string("--"), std::string("/bin/sh"), std::string("-c"),
                          std::string("echo $$ >&3; exec 3>&-; exec \"$@\""), std::string("sh")})
      full.push_back(a);
  }
  full.insert(full.end(), argv.begin(), argv.end());
  // These point into the strings of full and env, so neither vector may change between here and
  // the exec.
  std::vector<char*> args, envp;
  for (auto& a : full) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int pidPipe[2];
  if (pipe2(pidPipe, O_CLOEXEC) != 0) throw std::runtime_error(errnoText("pipe"));
  pid_t relay = fork();
  if (relay < 0) throw std::runtime_error(errnoText("fork"));
  if (relay == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, STDIN_FILENO);
    dup2(outFd, STDOUT_FILENO);
    dup2(errFd, STDERR_FILENO);
    dup2(pidPipe[1], 3);  // dup2 clears close-on-exec, so only the shell's fd 3 stays
    execvpe("nsenter", args.data(), envp.data());
    // Standard error is already the caller's pipe, so the message appears in the result's err,
    // together with status 127.
    writeAll(STDERR_FILENO, errnoText("sandbox: exec nsenter") + "\n");
    _exit(127);
  }
  // Without this the read below would never see end of file if nsenter fails before the shell has
  // reported a pid.
  close(pidPipe[1]);
  // One line; nsenter keeps its copy of the pipe open while it waits for the program.
  std::string nsPid;
  char c;
  while (nsPid.size() < 16) {
    ssize_t n = read(pidPipe[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    nsPid += c;
  }
  // No number means that the program never started. *program is then -1, which Signal() ignores,
  // and Wait() still reports how the relay ended.
  close(pidPipe[0]);
  *program = nsPid.empty() ? -1 : hostPid(static_cast<pid_t>(std::stol(nsPid)));
  return relay;
}

Process Sandbox::Spawn(const std::vector<std::string>& argv, const RunOptions& options) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error(errnoText("pipe"));
  Process proc;
  proc.m_relay = spawnRelay(argv, options, out[1], err[1], &proc.m_program);
  // The test must drop its write ends, or the read ends would never report end of file after the
  // program is gone.
  close(out[1]);
  close(err[1]);
  proc.m_out = out[0];
  proc.m_err = err[0];
  return proc;
}

void Sandbox::InNetwork(const std::function<void()>& f) {
  // There is no other namespace to enter here, so f runs on the calling thread and its exceptions
  // pass through unchanged.
  if (m_shareNetwork) {
    f();
    return;
  }
  boot();
  const std::string ns = "/proc/" + std::to_string(m_init) + "/ns/net";
  std::string failure;
  // A thread of its own enters the namespace (setns changes only the calling thread) and ends
  // with f, so no thread of the test is left in the sandbox's network.
  std::thread worker([&] {
    int fd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      failure = errnoText("entering " + ns);
      if (fd >= 0) close(fd);
      return;
    }
    close(fd);
    // An exception that leaves a thread's function ends the whole process, so its text is carried
    // over in failure and thrown again after the join. The original exception type is lost on the
    // way.
    try {
      f();
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  worker.join();
  if (!failure.empty()) throw std::runtime_error("sandbox network: " + failure);
}

RunResult Sandbox::Run(const std::vector<std::string>& argv, const RunOptions& options) {
  // options.timeout takes effect here; Spawn() alone sets no time limit.
  Process proc = Spawn(argv, options);
  return proc.Wait(options.timeout);
}

}  // namespace qvtest
