/*
 * Starts the uninstaller: hands the command line, the usage text and a callback to unblock::Main
 * over to ServiceProgramMain, whose result becomes the exit status.
 */
#include <string>
#include <vector>

#include "qvutils/logger/logger.h"
#include "qvutils/store/loggerdetails.h"
#include "usb/service/programmain.h"
#include "usb/unblock/flow.h"

namespace {

// The codes 105 to 107 are those of the deregistration error, passed on by RemoveService, and the
// installed files then stay in place. A missing or unfinished report leaves the status at 0.
const char* const kUsage =
    "Usage: ./unblock [-h | --help | --version]\n"
    "\n"
    "Removes what usbsetup installed: stops the qvusbagent daemons, removes the\n"
    "service qvserviceusb from systemd and SysV init, deletes the installed\n"
    "daemon and policy file, and tells the management server \"unblock\". Run it\n"
    "as root from the directory into which the add-on was unpacked.\n"
    "\n"
    "  -h, --help    print this help and exit; nothing is removed\n"
    "  --version     print the version and the libraries built in, and exit\n"
    "\n"
    "Other arguments are only logged.\n"
    "\n"
    "Exit status: 0 when the service is removed (also when there was nothing to\n"
    "remove); 105, 106 or 107 when the init entry or a run-level link could not\n"
    "be removed; 1 when the log cannot be opened.\n"
    "\n"
    "A hangup does not stop it. Ctrl-C or SIGTERM stops it after the current\n"
    "step; it then says what state it left and exits with status 128 plus the signal.\n"
    "\n"
    "See unblock(8) and qvusbagent(8).\n";

}  // namespace

// Sets the reader first, because unblock::Main starts the program log within the
// ServiceProgramMain call.
int main(int argc, char** argv) {
  // The logs take their limits from the agent's "conf/LoggerDetails.json", read by the store.
  qvutils::logger::SetLoggerDetailsReader(&qvutils::ReadLoggerDetailsFile);
  // Leaving out the steps argument selects the real operations: QvUsbServiceDeRegister and a
  // report bounded by kReportBound.
  return usbservice::ServiceProgramMain(argc, argv, "unblock", kUsage,
                                        [](const std::vector<std::string>& args) { return unblock::Main(args); });
}
