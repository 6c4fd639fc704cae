/*
 * Runs external programs through Execute with logging, and reduces each outcome to output plus one
 * status. RunCommand and RunCommandExtn both go through RunLogged, ask StatusOf for the verdict
 * and move the captured text into their result. Both work inside RecoverWith, whose fallback is an
 * empty value with UnknownPanic.
 */
#include "qvutils/store/run.h"

#include "qvutils/logger/logger.h"

namespace qvutils {

namespace {

using logger::CommonLogger;

// Whole seconds print as seconds, anything else as milliseconds: 2000 gives "2s", 1500 gives
// "1500ms".
std::string limitText(std::chrono::milliseconds timeout) {
  const auto ms = timeout.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

}  // namespace

// A command that ran but failed still comes back as a value, so testing the result alone is not
// enough; StatusOf tells the two apart.
errors::Result<ProcessOutcome> RunLogged(const std::string& program, const std::vector<std::string>& args,
                                         const RunOptions& options) {
  CommonLogger().Println("Running Command :", program, args);
  errors::Result<ProcessOutcome> ran = Execute(program, args, {true, options.CaptureStderr, options.Timeout});
  if (ran && ran->timedOut) {
    CommonLogger().Println("Command did not end within", limitText(options.Timeout) + ", ended :", program);
  }
  if (!StatusOf(ran).Ok()) {
    // Called before the trimming below, so the callback gets the output with its trailing
    // newlines.
    if (options.OnFailure) options.OnFailure(ran);
    CommonLogger().Println("Error Running Command. Returning Error :", ran ? ran->FailureText() : ran.error().Message);
  }
  if (ran) {
    TrimTrailingNewlines(ran->out);
    TrimTrailingNewlines(ran->err);
  }
  return ran;
}

errors::Error StatusOf(const errors::Result<ProcessOutcome>& ran) {
  if (!ran) return ran.error();
  // The message is the bare exit status: a command ending with 3 gives "3" with code -2.
  if (!ran->Succeeded()) return {std::to_string(ran->exitStatus), -2};
  return errors::NoError;
}

namespace {

// A stopped fault is a failure, never the success its zero value would be.
template <class T>
CommandResult<T> faultResult() {
  return {T{}, errors::UnknownPanic};
}

}  // namespace

CommandResult<std::string> RunCommand(const std::string& program, const std::vector<std::string>& args,
                                      std::chrono::milliseconds timeout) {
  return errors::RecoverWith(
      "CommonDataCollector.RunCommand()", faultResult<std::string>(), [&]() -> CommandResult<std::string> {
        errors::Result<ProcessOutcome> ran = RunLogged(program, args, RunOptions::Bounded(timeout));
        errors::Error status = StatusOf(ran);
        if (!ran) return {{}, std::move(status)};
        // Output is kept on failure too, beside the non-Ok status.
        return {std::move(ran->out), std::move(status)};
      });
}

CommandResult<CommandOutput> RunCommandExtn(const std::string& program, const std::vector<std::string>& args) {
  return errors::RecoverWith("CommonDataCollector.RunCommandExtn()", faultResult<CommandOutput>(),
                             [&]() -> CommandResult<CommandOutput> {
                               errors::Result<ProcessOutcome> ran = RunLogged(program, args, RunOptions::WithStderr());
                               errors::Error status = StatusOf(ran);
                               if (!ran) return {{}, std::move(status)};
                               return {{std::move(ran->out), std::move(ran->err)}, std::move(status)};
                             });
}

}  // namespace qvutils
