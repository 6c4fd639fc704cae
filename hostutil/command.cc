#include "hostutil/command.h"

#include "qvutils/base/command.h"
#include "qvutils/base/run.h"
#include "qvutils/errors/errors.h"
#include "qvutils/logger/logger.h"

namespace hostutil {

using qvutils::logger::CommonLogger;

TextResult RunCommand(const std::string& program, const std::vector<std::string>& args) {
  return qvutils::RunCommand(program, args, qvutils::CommandForm::Service);
}

BoundedResult RunCommandWithin(const std::string& program, const std::vector<std::string>& args,
                               std::chrono::milliseconds timeout) {
  qvutils::BoundedOutput ran = qvutils::RunCommandWithin(program, args, timeout, qvutils::CommandForm::Service);
  return {std::move(ran.Output), ran.TimedOut};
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

}  // namespace hostutil
