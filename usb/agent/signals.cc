#include "usb/agent/signals.h"

#include <signal.h>
#include <unistd.h>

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
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

}  // namespace qvusbagent
