#include "usb/agent/signals.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <thread>

#include "qvutils/logger/logger.h"
#include "usb/agent/state.h"

namespace qvusbagent {

namespace {
// The termination signals, and the hangup that the signal task takes too but only logs.
sigset_t takenSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  sigaddset(&set, SIGHUP);
  return set;
}
}  // namespace

void IgnoreHangupAndBrokenPipe() {
  // A closed standard output or error (the terminal or pipe that started the daemon went away)
  // makes writes fail with EPIPE instead of ending the program.
  signal(SIGPIPE, SIG_IGN);
  // Held until the signal task takes it; children start with a clear mask.
  sigset_t hangup;
  sigemptyset(&hangup);
  sigaddset(&hangup, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &hangup, nullptr);
}

void BlockTerminationSignals() {
  sigset_t set = takenSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void StartSignalTask(std::string farewell, void (*beforeExit)()) {
  std::thread([farewell = std::move(farewell), beforeExit] {
    sigset_t set = takenSignals();
    int sig = 0;
    // A hangup only means the terminal that started the daemon has gone: it goes on.
    while (sigwait(&set, &sig) != 0 || sig == SIGHUP) {
      if (sig == SIGHUP) Log().Println("Received hangup signal, continuing");
      sig = 0;
    }
    Log().Println(farewell);
    if (beforeExit) beforeExit();
    // Other tasks are still running: leave without static destructors racing them. Every log
    // line is already in the file (the logger does not buffer).
    _exit(0);
  }).detach();
}

void WriteStderrLine(const std::string& text) {
  std::string line = qvutils::logger::TimestampNow() + " " + text;
  if (line.empty() || line.back() != '\n') line += '\n';
  // The whole line or nothing more: a write cut short by a signal or a full pipe goes on where
  // it stopped, so a listing line is never left half-written.
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // standard error is gone: nothing to tell anyone
    data += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace qvusbagent
