#include "hostutil/command.h"

#include "qvutils/command.h"
#include "qvutils/errors/errors.h"
#include "qvutils/logger/logger.h"

namespace hostutil {

namespace {

using qvutils::logger::CommonLogger;

TextResult runCommand(const std::string& program, const std::vector<std::string>& args,
                      bool logStatusLine) {
  return qvutils::errors::RecoverSilently([&] {
    CommonLogger().Println("Running Command :", program, args);
    qvutils::ProcessOutcome outcome = qvutils::Execute(program, args);
    TextResult result;
    if (!outcome.started) {
      result.Result = Failed(outcome.startError, -1);
    } else if (outcome.exitStatus != 0 || outcome.signaled) {
      result.Result = Failed(std::to_string(outcome.exitStatus), -2);
    } else {
      result.Result = qvutils::errors::NoError;
    }
    if (!result.Result.Ok()) {
      if (logStatusLine) {
        if (outcome.started) {
          CommonLogger().Println(outcome.exitStatus);
        } else {
          CommonLogger().Println(outcome.startError);
        }
      }
      CommonLogger().Println("Error Running Command. Returning Error :", outcome.FailureText());
    }
    result.Text = std::move(outcome.out);
    qvutils::TrimTrailingNewlines(result.Text);
    return result;
  });
}

}  // namespace

TextResult RunCommand(const std::string& program, const std::vector<std::string>& args) {
  return runCommand(program, args, false);
}

Status RunCommandAtBackground(const std::string& program, const std::vector<std::string>& args) {
  return qvutils::errors::RecoverSilently([&] {
    CommonLogger().Println("Running Command in the Background :", program, args);
    std::string failure = qvutils::StartDetached(program, args);
    if (!failure.empty()) {
      CommonLogger().Println("Error Running Command. Returning Error");
      return Failed(std::move(failure), -1);
    }
    return qvutils::errors::NoError;
  });
}

namespace agent {

std::string RunCommand(const std::string& program, const std::vector<std::string>& args) {
  return runCommand(program, args, true).Text;
}

}  // namespace agent

}  // namespace hostutil
