/*
 * Starts the USB-blocking agent: it registers the reader for the log limits, offers the command
 * line to the help and version code, and hands the same arguments to the agent's entry only when
 * that code has no answer.
 */
#include <iostream>
#include <string>
#include <vector>

#include "qvutils/logger/logger.h"
#include "qvutils/store/loggerdetails.h"
#include "usb/about/about.h"
#include "usb/agent/entry.h"

namespace {

// Adjacent literals join into one string, so each line carries its own newline. Nothing here ties
// the text to the argument handling, so change both together.
const char* const kUsage =
    "Usage: qvusbagent -t | start\n"
    "       qvusbagent -p | stop\n"
    "       qvusbagent -h | --help | --version\n"
    "\n"
    "Blocks USB mass-storage devices, MTP devices and iPhones on this computer.\n"
    "It runs as root under the service qvserviceusb, which usbsetup installs;\n"
    "it is not meant to be started by hand.\n"
    "\n"
    "  -t, start     start blocking; run until signalled or stopped\n"
    "  -p, stop      stop the running daemons\n"
    "  -h, --help    print this help and exit\n"
    "  --version     print the version and the libraries built in, and exit\n"
    "\n"
    "Only the first argument is read as a command; further ones are logged. An\n"
    "unknown command, or none, is logged and ends the program.\n"
    "\n"
    "Exit status: 0 after -p or an unknown argument, and when a signal ends the\n"
    "daemon; 1 when no agent directory is found, the policy file cannot be read,\n"
    "or the log cannot be opened.\n"
    "\n"
    "See qvusbagent(8).\n";

}  // namespace

int main(int argc, char** argv) {
  // The logs take their limits from the agent's "conf/LoggerDetails.json", read by the store.
  qvutils::logger::SetLoggerDetailsReader(&qvutils::ReadLoggerDetailsFile);
  // Element 0 is the program name: "qvusbagent -t" gives {"qvusbagent", "-t"}, with the command at
  // index 1.
  const std::vector<std::string> args(argv, argv + argc);
  // Asking for help or the version never finds the agent, logs, blocks or kills anything.
  if (const auto answered = qvabout::Answer(args, "qvusbagent", kUsage, qvabout::CommonComponents, std::cout)) {
    // The condition tests whether an answer exists, not its value, so a status of 0 also ends the
    // program here.
    return *answered;
  }
  return qvusbagent::Main(args);
}
