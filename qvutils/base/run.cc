/*
 * Runs a program through Execute and folds the way it ended into a text and a code. The public
 * forms share runCommand, which logs the call, waits for the outcome, picks the status and cuts
 * trailing newlines from the output. They differ in whether standard error is kept, whether a time
 * limit can apply and what is logged on failure. Each does its work inside errors::Recover.
 */
#include "qvutils/base/run.h"

#include "qvutils/base/command.h"
#include "qvutils/logger/logger.h"

namespace qvutils {

namespace {

using logger::CommonLogger;

CommandOutput runCommand(const std::string& program, const std::vector<std::string>& args, bool captureStderr,
                         bool logStatusLine, std::chrono::milliseconds timeout = {}, bool* timedOut = nullptr) {
  CommonLogger().Println("Running Command :", program, args);
  ProcessOutcome outcome = Execute(program, args, {true, captureStderr, timeout});
  if (timedOut) *timedOut = outcome.timedOut;
  if (outcome.timedOut) {
    const auto ms = timeout.count();
    // Whole seconds print as seconds, anything else as milliseconds: 2000 gives "2s", 1500 gives
    // "1500ms".
    const std::string limit = ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
    CommonLogger().Println("Command did not end within", limit + ", ended :", program);
  }
  CommandOutput result;
  // A program that never started has no exit status to report, so this case is tested first. An
  // exit with 3 becomes {"3", -2}, and a signal counts as a failure whatever exitStatus holds.
  if (!outcome.started) {
    result.Result = {outcome.startError, -1};
  } else if (outcome.exitStatus != 0 || outcome.signaled) {
    result.Result = {std::to_string(outcome.exitStatus), -2};
  } else {
    result.Result = errors::NoError;
  }
  if (!result.Result.Ok()) {
    if (logStatusLine) {
      if (outcome.started) {
        CommonLogger().Println(outcome.exitStatus);
      } else {
        CommonLogger().Println(outcome.startError);
      }
    }
    // FailureText is taken while outcome is still whole; its out and err are moved away below.
    CommonLogger().Println("Error Running Command. Returning Error :", outcome.FailureText());
  }
  result.Stdout = std::move(outcome.out);
  result.Stderr = std::move(outcome.err);
  TrimTrailingNewlines(result.Stdout);
  TrimTrailingNewlines(result.Stderr);
  return result;
}

}  // namespace

TextResult RunCommand(const std::string& program, const std::vector<std::string>& args, CommandForm form,
                      std::chrono::milliseconds timeout) {
  std::string_view label = form == CommandForm::Library ? "CommonDataCollector.RunCommand()" : "";
  return errors::Recover(label, [&] {
    CommandOutput out = runCommand(program, args, false, form == CommandForm::Daemon, timeout);
    return TextResult{std::move(out.Stdout), std::move(out.Result)};
  });
}

BoundedOutput RunCommandWithin(const std::string& program, const std::vector<std::string>& args,
                               std::chrono::milliseconds timeout, CommandForm form) {
  std::string_view label = form == CommandForm::Library ? "CommonDataCollector.RunCommand()" : "";
  return errors::Recover(label, [&] {
    BoundedOutput bounded;
    // TimedOut is filled through the pointer, because the status alone looks the same as for a
    // program ended by a signal.
    CommandOutput out = runCommand(program, args, false, form == CommandForm::Daemon, timeout, &bounded.TimedOut);
    bounded.Output = TextResult{std::move(out.Stdout), std::move(out.Result)};
    return bounded;
  });
}

CommandOutput RunCommandExtn(const std::string& program, const std::vector<std::string>& args) {
  return errors::Recover("CommonDataCollector.RunCommandExtn()",
                         [&] { return runCommand(program, args, true, false); });
}

}  // namespace qvutils
