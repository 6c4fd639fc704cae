/*
 * Starts the installer: hands the command line, the usage text and a callback to usbsetup::Main
 * over to ServiceProgramMain, whose result becomes the exit status.
 */
#include <string>
#include <vector>

#include "qvutils/logger/logger.h"
#include "qvutils/store/loggerdetails.h"
#include "usb/service/programmain.h"
#include "usb/setup/flow.h"

namespace {

// The statuses named here must stay in step with Main, which returns 1 from each failed step. An
// interrupt (signal 2) gives 128 + 2 = 130, SIGTERM (15) gives 143.
const char* const kUsage =
    "Usage: ./usbsetup [-h | --help | --version]\n"
    "\n"
    "Installs the USB blocking daemon qvusbagent as the service qvserviceusb and\n"
    "starts it. Run it as root from the directory into which the add-on was\n"
    "unpacked: it takes qvusbagent, usb.json and qvusbreport from the current\n"
    "directory, and tells the management server \"block\" before it installs.\n"
    "\n"
    "  -h, --help    print this help and exit; nothing is installed\n"
    "  --version     print the version and the libraries built in, and exit\n"
    "\n"
    "Other arguments are only logged.\n"
    "\n"
    "Exit status: 0 when the service is installed and started; 1 otherwise (the\n"
    "log <agent>/logs/qvwrapperusb0.log tells why).\n"
    "\n"
    "A hangup does not stop it. Ctrl-C or SIGTERM stops it after the current\n"
    "step; it then says what state it left and exits with status 128 plus the signal.\n"
    "\n"
    "See usbsetup(8) and qvusbagent(8).\n";

}  // namespace

// Sets the reader first, because usbsetup::Main starts the program log within the
// ServiceProgramMain call.
int main(int argc, char** argv) {
  // The logs take their limits from the agent's "conf/LoggerDetails.json", read by the store.
  qvutils::logger::SetLoggerDetailsReader(&qvutils::ReadLoggerDetailsFile);
  // The lambda fits Main to a callback with one argument and leaves reportBound at its default,
  // kReportBound.
  return usbservice::ServiceProgramMain(argc, argv, "usbsetup", kUsage,
                                        [](const std::vector<std::string>& args) { return usbsetup::Main(args); });
}
