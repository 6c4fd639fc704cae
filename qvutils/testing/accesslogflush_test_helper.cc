// One writer of the access-log race in accesslog_test. Uses the agent directory given for its
// locks and logs, waits until descriptor 3 closes so that all writers start together, then
// formats and flushes one line at a time, the given number of times, into the named access log,
// and ends: the others then also judge the locks of writers that have gone.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "qvutils/logger/accesslog.h"
#include "qvutils/logger/logger.h"
#include "qvutils/store/accesslogflush.h"
#include "qvutils/store/agentpaths.h"
#include "qvutils/store/loggerdetails.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <agent directory> <access log name> <flushes>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1], name = argv[2];
  const int flushes = std::stoi(argv[3]);
  const std::string pid = std::to_string(getpid());
  qvutils::JoinLibraryPaths(dir);
  qvutils::logger::SetLoggerDetailsReader(&qvutils::ReadLoggerDetailsFile);
  // Its own log: the lock diagnostics of one writer, and the agent directory of the access log.
  const std::string logName = "contender" + pid;
  qvutils::logger::StartLoggingToFile(logName, dir, false, "");
  qvutils::logger::SetCommonLogger(logName);

  char byte;
  while (read(3, &byte, 1) > 0) {
  }
  for (int i = 0; i < flushes; ++i) {
    // accesslog_test rebuilds these lines to compare them.
    qvutils::logger::SetAccessLogRemarks("line " + std::to_string(i));
    qvutils::logger::FormatHttpAccessLogMessage({"2024-05-06", "10:11:12", pid + " | contender", "qvserver", "443",
                                                 "https", "No", "false", -1, "POST /contender/" + pid, "200 OK",
                                                 "application/json", std::to_string(i), i});
    qvutils::CheckLockAndWriteDataToAccessLog(name, true, false, std::chrono::milliseconds(5));
  }
  qvutils::logger::EndLoggingToFile(logName);
  return 0;
}
