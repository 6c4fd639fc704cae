// Test tool: prints what the agent-directory search finds, in the service programs' form
// ("service <dir>|<status>|<code>") or the daemon's ("agent <dir>|<failure or none>").
#include <cstring>
#include <iostream>

#include "hostutil/agentdir.h"
#include "usb/agent/host.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "agent") == 0) {
    auto r = qvusbagent::getAgentInstalledDirectory();
    std::cout << "agent " << r.Directory << "|" << (r.Status.Ok() ? "none" : r.Status.Message) << "\n";
  } else {
    auto r = hostutil::getAgentInstalledDirectory();
    std::cout << "service " << r.Directory << "|" << r.Status.Message << "|" << r.Status.Code << "\n";
  }
  return 0;
}
