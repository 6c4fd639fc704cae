// The agent's side of a system test against the management server: the agent tree that an agent
// program in the sandbox uses to reach a server listening on 127.0.0.2 to 127.0.0.6 of the
// sandbox's network (ServerInfo.json and its duplicate, SystemDetails.json, the master-key
// setting, /etc/hosts naming some of the addresses), and readers of what the program printed and
// logged. Nothing here knows which server answers: the in-process emulator (commsagent.h) and the
// emulator program (serverprogram.h) both build on it, the latter also in the 32-bit build.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "qvutils/agentdetails/serverinfo.h"
#include "qvutils/store/agentsettings.h"
#include "tests/system/sandbox.h"

namespace qvtest {
namespace ad = qvutils::agentdetails;

inline const std::string kDir = qvutils::kDefaultAgentDirectory;
inline const std::string kConf = kDir + "/conf/";
inline const std::string kCerts = kDir + "/data/certificates/";
inline const std::string kAuthProps = kDir + "/data/auth-props.json";
inline const std::string kKeyFile = kCerts + "certpk.crt";
inline const std::string kClientCert = kCerts + "clientcert.crt";
inline const std::string kServerRoot = kCerts + "VADuziVE-Server.crt";
inline const std::string kLastModified = kDir + "/data/LastModified.json";
inline const std::string kInstallTime = "1700000123";
inline const std::string kToken = "agent-token-4711";
inline const std::string kResourceId = "31337";

// The server's addresses; the names below resolve to some of them in the sandbox only.
inline const std::vector<std::string> kAddresses = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"};
inline const std::string kHosts =
    "127.0.0.1\tlocalhost\n"
    "127.0.0.3\tqvserver-a.test\n"
    "127.0.0.5\tqvserver-flat.test\n"
    "127.0.0.6\tqvserver.test\n"
    "127.0.0.4\tqvds-b.test\n";
// The names of kHosts, which the server's certificates must name too.
inline const std::vector<std::string> kCertificateNames = {"qvserver-a.test", "qvserver-flat.test", "qvserver.test",
                                                           "qvds-b.test"};
// Where nothing listens: a port of no service, an address of no server.
inline const std::string kClosedPort = "1";
inline const std::string kDeadAddress = "127.0.0.9";

using Fields = std::map<std::string, std::string>;

// "name: value" lines into a map ("name:" alone gives an empty value).
Fields ParseFields(const std::string& out);
std::vector<std::string> Lines(const std::string& text);
// How often what occurs in text, without overlaps.
int Count(const std::string& text, const std::string& what);
std::string Base64(const std::string& text);

// Prepares the sandbox for an agent program that talks to the server: the agent paths overlaid,
// the agent directory with its settings file and master-key setting, kHosts as /etc/hosts, and
// program linked as <scratch>/qvusbreport (an agent program whose locks others wait for). Returns
// the link.
std::string PrepareCommsTree(Sandbox& sb, const std::string& program);

// The server information of an agent whose server listens on securePort (HTTPS only), with the
// slots {"", "127.0.0.2", "qvserver-a.test", "qvserver-flat.test", "qvserver.test"}, the DS off,
// customer 4711, installtime kInstallTime, and value1/value2 as the install left them.
ad::ServerInfo CommsServerInfo(const std::string& securePort, const std::string& value1, const std::string& value2);
void SetSlots(ad::ServerInfo& info, const std::vector<std::string>& slots);
void SetDsSlots(ad::ServerInfo& info, const std::vector<std::string>& slots);
// The machine's details, without a resource id.
ad::SystemDetails CommsSystemDetails();

// Both server-information files.
void WriteServerInfo(Sandbox& sb, const ad::ServerInfo& info);
void WriteSystemDetails(Sandbox& sb, const ad::SystemDetails& details);

// The text of the log file below <kDir>/logs/ whose name starts with prefix ("" when there is none).
std::string AgentLogFile(Sandbox& sb, const std::string& prefix);

// One line of "httpaccess" cut into its columns, trimmed.
struct AccessLine {
  std::string Server, Port, Request, Status, Size, Remarks;
};
// The lines of the access log whose request starts with requestPrefix.
std::vector<AccessLine> AccessLines(const std::string& log, const std::string& requestPrefix);

}  // namespace qvtest
