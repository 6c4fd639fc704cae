#include "usb/agent/signals.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <thread>

#include "qvutils/logger/logger.h"
#include "usb/agent/state.h"

namespace qvusbagent {

namespace {
sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  return set;
}
}  // namespace

void BlockTerminationSignals() {
  sigset_t set = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void StartSignalTask(std::string farewell, void (*beforeExit)()) {
  std::thread([farewell = std::move(farewell), beforeExit] {
    sigset_t set = terminationSignals();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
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
