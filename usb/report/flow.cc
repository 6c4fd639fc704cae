#include "usb/report/flow.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <iostream>

#include "qvutils/comms/requests.h"
#include "qvutils/http/urlbuild.h"
#include "qvutils/logger/logger.h"
#include "qvutils/store/json.h"
#include "qvutils/store/serverinfofiles.h"
#include "usb/report/fetchdetails.h"

namespace qvusbreport {

namespace {

namespace logger = qvutils::logger;

std::string lowerCased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

int Main(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    std::cout << "Insufficient Arguments to Call qvusbreport" << std::endl;
    return 1;
  }
  const std::string argument = lowerCased(args[1]);
  // Any other word would be reported as "unblock", telling the server that a blocked computer
  // is not: refuse it before anything is started or sent.
  if (argument != "block" && argument != "unblock") {
    std::cout << "Unsupported Argument to Call qvusbreport" << std::endl;
    return 1;
  }

  // Everything made below (logs, locks, fetched root certificates the whole agent then trusts) is
  // root's; none of it may take wider bits from the caller's umask.
  umask(022);

  // Held until the process ends, the report sent or given up.
  qvutils::RunLock instance;
  const std::vector<fetchdetails::Usbsummary> summaries = fetchdetails::InitializeSettings(argument, args, instance);
  if (summaries.empty()) {
    logger::CommonLogger().Println("Exiting Main");
    return 0;
  }

  std::string body;
  try {
    body = qvutils::JsonMarshalIndent(summaries, "", "\t");
  } catch (const std::exception& e) {
    logger::CommonLogger().Println("Error in encoding usb summary :", e.what());
  }
  logger::CommonLogger().Println(body);

  const std::string resource =
      fetchdetails::ReportResource(qvutils::SystemDetailsRecord(), qvutils::CurrentServerInfoCopy());
  // A caller (the installer, a script, an administrator) must be able to tell a lost report.
  int status = 0;
  // The body is logged as text and posted as JSON.
  if (!qvutils::Send(resource, qvutils::http::kContentJsonText, body).Ok()) {
    logger::CommonLogger().Println("Failed to post usb report to server");
    std::cout << "Failed to post usb report" << std::endl;
    status = 1;
  }
  logger::CommonLogger().Println("Exiting Main");
  return status;
}

}  // namespace qvusbreport
