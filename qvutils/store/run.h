// RunCommand and RunCommandExtn, and the logged run beneath them that every program's command
// helpers share: "Running Command :" with the program and its arguments first, a time-out when
// one ended the program, and "Error Running Command. Returning Error :" with a failure. The
// runner itself (base/command.h) logs nothing.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "qvutils/base/command.h"
#include "qvutils/errors/errors.h"

namespace qvutils {

struct RunOptions {
  bool CaptureStderr = false;  // otherwise discarded
  // Zero: no bound. Otherwise a program still running then is ended with its process group
  // (CommandOptions::timeout), the end is logged, and the outcome is that of a signal.
  std::chrono::milliseconds Timeout{0};
  // Called with a failed run right before the "Error Running Command" line, for a caller whose
  // log shows more of the failure there (the daemon puts the bare exit status first).
  std::function<void(const errors::Result<ProcessOutcome>&)> OnFailure;

  static RunOptions Bounded(std::chrono::milliseconds timeout) {
    RunOptions options;
    options.Timeout = timeout;
    return options;
  }
  static RunOptions WithStderr() {
    RunOptions options;
    options.CaptureStderr = true;
    return options;
  }
};

// Runs program as Execute does, logged. The outputs come back without trailing newlines, also
// those of a program that failed: for the callers that read what a failing program printed.
errors::Result<ProcessOutcome> RunLogged(const std::string& program, const std::vector<std::string>& args,
                                         const RunOptions& options = {});

// The status of a run: NoError; its exit status in decimal ("-1" when a signal ended it) with
// code -2; or why it could not be run, with -1.
errors::Error StatusOf(const errors::Result<ProcessOutcome>& ran);

// What RunCommand and RunCommandExtn hand back: the output, in every case (also that of a
// program that failed, which its caller may read), and the status of the run (StatusOf). Read
// like a Result by the callers that want the output of a success only: Ok(), error(), * and ->,
// and the conversion to Result<T>, which keeps the output of a success alone.
template <class T>
struct CommandResult {
  T Output{};
  errors::Error Status = errors::NoError;

  bool Ok() const { return Status.Ok(); }
  explicit operator bool() const { return Ok(); }
  const errors::Error& error() const { return Status; }
  T& operator*() & { return Output; }
  const T& operator*() const& { return Output; }
  T* operator->() { return &Output; }
  const T* operator->() const { return &Output; }
  operator errors::Result<T>() const& {  // NOLINT: implicit by design
    if (Ok()) return Output;
    return Status;
  }
  operator errors::Result<T>() && {  // NOLINT: implicit by design
    if (Ok()) return std::move(Output);
    return std::move(Status);
  }
};

// Standard output without trailing newlines, with StatusOf's status. A fault is logged under
// "CommonDataCollector.RunCommand()" and gives no output and "Unknown error caused panic".
CommandResult<std::string> RunCommand(const std::string& program, const std::vector<std::string>& args,
                                      std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

struct CommandOutput {
  std::string Stdout;
  std::string Stderr;
};
// RunCommand with standard error captured too (also without trailing newlines).
CommandResult<CommandOutput> RunCommandExtn(const std::string& program, const std::vector<std::string>& args);

}  // namespace qvutils
