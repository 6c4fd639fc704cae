// The real qvusbreport on an endpoint that is not the build machine: the server's name resolves
// without the system's NSS modules (from /etc/hosts, and from the DNS server that
// /etc/resolv.conf names: a real dnsmasq on a loopback address of the sandbox's network), and an
// OpenSSL configuration written for another OpenSSL ($OPENSSL_CONF with an include that does not
// exist and a policy that would leave no usable TLS) does not stop the report. The server is the
// emulator program, as in report_program_systest.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/system/agenttree.h"
#include "tests/system/commsagent.h"
#include "tests/system/commstree.h"
#include "tests/system/sandbox.h"
#include "tests/system/serverprogram.h"

namespace qvtest {
namespace {

const std::string kNameServer = "127.0.0.53";

class ReportEndpointSystemTest : public ::testing::Test {
 protected:
  void SetUp() override { QV_REQUIRE_SANDBOX(); }
};

// An enrolled-to-be agent (identity set, no credentials yet) whose server is the emulator program.
class EndpointAgent {
 public:
  EndpointAgent() : m_agent(QVUSBREPORT_BIN, QV_EMULATOR_PROGRAM) {}

  Sandbox& Box() { return m_agent.Box(); }
  ServerProgram& Server() { return m_agent.Server(); }

  // One report with the server's only slot set to server.
  RunResult Report(const std::string& server, const std::vector<std::string>& env = {}) {
    SetSlots(m_agent.Info(), {"", server, "", "", ""});
    return m_agent.Run({m_agent.Program(), "block"}, env);
  }

  // The addresses the summary posts arrived on.
  std::vector<std::string> PostAddresses() {
    std::vector<std::string> addresses;
    for (const RecordedRequest& r : Server().Requests("usbreport", "POST")) addresses.push_back(r.Address);
    return addresses;
  }

  std::string AgentLog() { return m_agent.AgentLog(); }

 private:
  ProgramServedAgent m_agent;
};

// True once something holds the DNS port of address in the sandbox's network.
bool DnsPortTaken(Sandbox& sb, const std::string& address) {
  bool taken = false;
  sb.InNetwork([&] {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    taken = bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 && errno == EADDRINUSE;
    close(fd);
  });
  return taken;
}

// A name in the sandbox's /etc/hosts, and a name only the DNS server of /etc/resolv.conf knows
// (answered by dnsmasq with an address the emulator listens on): both reach the server at the
// address the name stands for.
TEST_F(ReportEndpointSystemTest, ServerNamesResolveFromHostsAndDns) {
  struct Case {
    const char* name;
    std::string hosts;   // the sandbox's /etc/hosts
    bool dns;            // a DNS server answers for qvserver-flat.test
    std::string server;  // the server slot
    std::string address;
  };
  const Case cases[] = {
      {"/etc/hosts", kHosts, false, "qvserver-a.test", "127.0.0.3"},
      {"DNS server of /etc/resolv.conf", "127.0.0.1\tlocalhost\n", true, "qvserver-flat.test", "127.0.0.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EndpointAgent agent;
    Sandbox& sb = agent.Box();
    sb.WriteFile("/etc/hosts", c.hosts);
    sb.WriteFile("/etc/resolv.conf", "nameserver " + kNameServer + "\noptions timeout:2 attempts:1\n");
    Process dns;
    if (c.dns) {
      dns = sb.Spawn({"/usr/sbin/dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                      "--user=root", "--pid-file=", "--listen-address=" + kNameServer, "--bind-interfaces",
                      "--address=/qvserver-flat.test/127.0.0.5"});
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!DnsPortTaken(sb, kNameServer) && dns.Running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ASSERT_TRUE(DnsPortTaken(sb, kNameServer)) << dns.Wait(std::chrono::seconds(1)).err;
    }

    const RunResult r = agent.Report(c.server);
    EXPECT_EQ(r.status, 0) << r.out << r.err << agent.AgentLog();
    EXPECT_EQ(agent.PostAddresses(), std::vector<std::string>{c.address}) << agent.AgentLog();
    if (c.dns) dns.Signal(SIGTERM);
  }
}

// RHEL's openssl.cnf includes a crypto-policy file this OpenSSL has never seen; here $OPENSSL_CONF
// names one that includes a file that does not exist and sets a policy no server could meet. The
// reporter loads no OpenSSL configuration, so it still enrols and posts over TLS.
TEST_F(ReportEndpointSystemTest, ForeignOpenSslConfigurationIsNotRead) {
  EndpointAgent agent;
  const std::string conf = agent.Box().Scratch() + "/openssl.cnf";
  agent.Box().WriteFile(conf,
                        "openssl_conf = default_modules\n"
                        ".include /etc/crypto-policies/back-ends/qvtest-missing.config\n"
                        "[default_modules]\n"
                        "ssl_conf = ssl_module\n"
                        "[ssl_module]\n"
                        "system_default = crypto_policy\n"
                        "[crypto_policy]\n"
                        "MaxProtocol = TLSv1.2\n"
                        "CipherString = @SECLEVEL=5:QVTEST-NO-SUCH-CIPHER\n"
                        "Ciphersuites = QVTEST_NO_SUCH_SUITE\n");
  const RunResult r = agent.Report("127.0.0.2", {"OPENSSL_CONF=" + conf});
  EXPECT_EQ(r.status, 0) << r.out << r.err << agent.AgentLog();
  EXPECT_EQ(agent.PostAddresses(), std::vector<std::string>{"127.0.0.2"}) << agent.AgentLog();
}

}  // namespace
}  // namespace qvtest
