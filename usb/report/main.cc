/*
 * Answers help and version requests on its own and passes other command lines to
 * qvusbreport::Main, whose result becomes the exit status. The log limits reader is registered
 * before that call, since Main's path starts the log.
 */
#include <iostream>
#include <string>
#include <vector>

#include "qvutils/base/stdfds.h"
#include "qvutils/logger/logger.h"
#include "qvutils/store/loggerdetails.h"
#include "qvutils/store/processes.h"
#include "usb/about/about.h"
#include "usb/about/transport.h"
#include "usb/report/flow.h"

namespace {

// The exit statuses promised here are the ones Main returns, so the two must change together.
const char* const kUsage =
    "Usage: qvusbreport block | unblock\n"
    "       qvusbreport -h | --help | --version\n"
    "\n"
    "Tells the management server whether USB storage is blocked on this\n"
    "computer. usbsetup runs it with \"block\", unblock with \"unblock\".\n"
    "\n"
    "  block, unblock  the state to report (in any letter case)\n"
    "  -h, --help      print this help and exit; nothing is sent\n"
    "  --version       print the version and the libraries built in, and exit\n"
    "\n"
    "Exit status: 0 when the report was posted, or another instance is posting\n"
    "it; 1 when it was not posted, or the argument is missing or unknown.\n"
    "\n"
    "See qvusbreport(8).\n";

// Transport components come first, then the common ones. The function itself is handed to Answer,
// not its result.
std::vector<qvabout::Component> components() {
  std::vector<qvabout::Component> all = qvabout::TransportComponents();
  const std::vector<qvabout::Component> common = qvabout::CommonComponents();
  all.insert(all.end(), common.begin(), common.end());
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  qvutils::PrepareStandardDescriptors();
  // The logs take their limits from the agent's "conf/LoggerDetails.json", read by the store.
  qvutils::logger::SetLoggerDetailsReader(&qvutils::ReadLoggerDetailsFile);
  // The program name stays at index 0, so "qvusbreport block" gives two entries and Main reads the
  // state from args[1].
  const std::vector<std::string> args(argv, argv + argc);
  // Asking for help or the version never reads the agent's files, logs or sends anything.
  if (const auto answered = qvabout::Answer(args, "qvusbreport", kUsage, components, std::cout)) {
    // A filled result is the exit status itself, so the run ends here without a report.
    return *answered;
  }
  qvutils::SetProgramName(argv[0]);
  return qvusbreport::Main(args);
}
