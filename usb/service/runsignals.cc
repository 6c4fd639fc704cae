// The signal task of the installer and the uninstaller: hangups logged, a stop request recorded
// and passed on to the program the run waits for; and the end after a stop, with the state left.
#include "usb/service/runsignals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "hostutil/fileio.h"
#include "hostutil/process.h"
#include "qvutils/logger/logger.h"
#include "usb/service/names.h"

namespace usbservice {

namespace {

using qvutils::logger::CommonLogger;

// The first interrupt or termination signal taken; written by the signal task only.
std::atomic<int> stopSignal{0};

sigset_t takenSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

std::string signalText(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal " + std::to_string(sig);
  }
}

void writeStderr(const std::string& text) {
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // standard error is gone (the terminal with it): the log has the lines
    data += n;
    left -= static_cast<size_t>(n);
  }
}

void takeSignals() {
  const sigset_t set = takenSignals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGHUP) {
      CommonLogger().Println("Received hangup signal, continuing");
      continue;
    }
    int none = 0;
    if (stopSignal.compare_exchange_strong(none, sig)) {
      CommonLogger().Println("Received signal :", signalText(sig) + ". Stopping after the current step");
    }
    // The program the run waits for ends too: the report runs in a process group of its own,
    // which an interrupt from the terminal does not reach, and may wait minutes for a server.
    (void)hostutil::SignalChildren(SIGTERM);
  }
}

}  // namespace

void TakeRunSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Writing to a terminal or pipe that went away then fails with EPIPE instead of ending the run.
    signal(SIGPIPE, SIG_IGN);
    // Blocked in every thread, taken by the task alone; a program started gets a clear mask.
    const sigset_t set = takenSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(takeSignals).detach();
  });
}

int StopSignal() { return stopSignal.load(); }

void EndAfterStop(const std::string& where, const std::string& again) {
  const int sig = StopSignal() != 0 ? StopSignal() : SIGTERM;
  const hostutil::ProcessInstances daemons = hostutil::GetPidOfAllInstancesOfProcess(kDaemonName);
  std::string daemon = kDaemonName + " not running";
  if (!daemons.NotRunning) {
    daemon = kDaemonName + " running (pid";
    for (const std::string& pid : daemons.Pids) daemon += " " + pid;
    daemon += ")";
  }
  const Places live = LivePlaces();
  const bool installed =
      hostutil::IsPathExists(live.System(kSystemdUnitFile)) || hostutil::IsPathExists(live.System(kInitScript));
  const std::vector<std::string> lines = {
      "Stopped by signal : " + signalText(sig),
      "State left : " + where + "; " + daemon + "; service " + kSysVServiceName +
          (installed ? " installed" : " not installed"),
      again,
  };
  for (const std::string& line : lines) CommonLogger().Println(line);
  for (const std::string& line : lines) writeStderr(line + "\n");

  // The status a shell shows for a program ended by the signal (130, 143). Not re-raised: the
  // signal task waits for this very signal, and where a process-directed signal can reach that
  // wait (user-mode emulation of the 32-bit build), a re-raise would leave the program hanging.
  _exit(128 + sig);
}

}  // namespace usbservice
