#include "qvutils/store/loggerdetails.h"

#include "qvutils/base/wholefile.h"
#include "qvutils/logger/logger.h"

namespace qvutils {

errors::Result<std::string> ReadLoggerDetailsFile(const std::string& path) {
  errors::Error readFailure = errors::NoError;
  errors::Result<std::string> read = ReadWholeFile(path, [&](const errors::Error& failure) { readFailure = failure; });
  if (!read || readFailure.Ok()) return read;
  // A read failing part-way has always been shown as an open failure in the log.
  const std::string prefix = "read " + path + ": ";
  std::string reason =
      readFailure.Message.starts_with(prefix) ? readFailure.Message.substr(prefix.size()) : readFailure.Message;
  return errors::Error{"open " + path + ": " + reason, -1};
}

}  // namespace qvutils
