// Test tool, run inside the sandbox: starts the library as the agent's programs do (agent
// settings and paths, the "qvusb" log, the start-up of the current server information and the
// system details), runs one operation of the communication library, and prints its result
// and what it left in the process-wide records, one "name: value" line each.
//
//   comms_probe send RESOURCE SELECTOR BODYFILE
//   comms_probe receive REMOTE LOCAL MODE
//   comms_probe proxycheck
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "qvutils/agentdetails/serverinfo.h"
#include "qvutils/agentdetails/settings.h"
#include "qvutils/comms/commondatacollector.h"
#include "qvutils/comms/requests.h"
#include "qvutils/logger/logger.h"
#include "qvutils/store/agentpaths.h"
#include "qvutils/store/agentsettings.h"
#include "qvutils/store/json.h"
#include "qvutils/store/loggerdetails.h"
#include "qvutils/store/processes.h"
#include "qvutils/store/serverinfofiles.h"

namespace {

int usage() {
  std::cerr << "usage: comms_probe send RESOURCE SELECTOR BODYFILE | receive REMOTE LOCAL MODE | proxycheck\n";
  return 2;
}

std::string readBody(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string op = argv[1];
  if (!((op == "send" && argc == 5) || (op == "receive" && argc == 5) || (op == "proxycheck" && argc == 2)))
    return usage();

  qvutils::SetProgramName(argv[0]);
  const qvutils::errors::Error settings = qvutils::InitializeAgentSettings();
  if (!settings.Ok()) {
    std::cerr << "agent settings: " << settings.Message << " " << settings.Code << "\n";
    return 3;
  }
  const std::string dir = qvutils::agentdetails::AgentDirectoryPath();
  qvutils::logger::SetLoggerDetailsReader(&qvutils::ReadLoggerDetailsFile);
  qvutils::logger::StartLoggingToFile("qvusb", dir, false, "");
  qvutils::logger::SetCommonLogger("qvusb");

  qvutils::InitializeServerInfo();
  qvutils::InitializeSystemDetailsFromFile(qvutils::SystemDetailsRecord());

  qvutils::errors::Error result;
  if (op == "send") {
    result = qvutils::Send(argv[2], std::atoi(argv[3]), readBody(argv[4]));
  } else if (op == "receive") {
    result = qvutils::ReceiveAndWrite(argv[2], argv[3], std::atoi(argv[4]));
  } else {
    qvutils::CheckIsProxyNeeded();
  }

  const qvutils::agentdetails::ServerInfo now = qvutils::CurrentServerInfoCopy();
  std::cout << "result: " << result.Message << " " << result.Code << "\n"
            << "serverlastaccessname: " << now.M_qvServerLastAccessName << "\n"
            << "dsserverlastaccessname: " << now.M_dsLastAccessName << "\n"
            << "qvCertErrorCode: " << now.M_qvCertErrorCode << "\n"
            << "InsecureSkipVerify: " << now.M_inSecureSkipVerify << "\n"
            << "isProxyNeeded: " << now.M_isProxyNeeded << "\n"
            << "enabledistributionserver: " << now.M_dsEnabled << "\n"
            << "isreceivefromserver: " << now.M_isReceiveFromServer << "\n"
            << "resourceid: " << qvutils::SystemDetailsRecord().M_qvAgentResourceId << "\n";
  qvutils::logger::EndLoggingToFile("qvusb");
  return 0;
}
