// The start-up of the current server information against the emulator: which file fills the
// record and when both are rewritten, the run's own settings, the DS address probed first (the
// last one that answered, then the list), what counts as an answer, the relaxed certificate
// check that sc_value allows, and the secrets in the dump.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "qvutils/comms/commondatacollector.h"
#include "qvutils/comms/connectivity.h"
#include "qvutils/testing/comms_test_support.h"

namespace qvutils {
namespace {

using agentdetails::ServerInfo;
using qvtools::emulator::CertificateKind;
using qvtools::emulator::Reply;
using testing::CommsNet;
using ::testing::ElementsAreArray;
using testing::FileText;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::WriteFile;

// Addresses where nothing listens: the probe gets no answer there at once.
const std::string kSilentA = "127.0.0.8";
const std::string kSilentB = "127.0.0.9";

class StartupNet : public CommsNet {
 protected:
  static std::string LogText() { return FileText(testing::AgentDirectory::Path() + "/logs/commsnet0.log"); }

  // The start-up of a process whose current record is still empty; the log from here on.
  std::string Start() {
    m_emulator->ClearRequests();
    SetCurrentServerInfo(ServerInfo{});
    const size_t from = LogText().size();
    InitializeServerInfo();
    return LogText().substr(from);
  }

  // The addresses the probe tried, in order, as its log names them.
  static std::vector<std::string> Tried(const std::string& log) {
    const std::string mark = "[Trying to connect at ";
    std::vector<std::string> out;
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
      const size_t from = at + mark.size();
      out.push_back(log.substr(from, log.find(' ', from) - from));
    }
    return out;
  }
};

// Only a port in the main file is enough: it is used as it stands. Without any server field the
// duplicate fills the record, and both files are brought up to date from it.
TEST_F(StartupNet, ServerInfoFromTheMainFileOrTheDuplicate) {
  struct Case {
    const char* name;
    std::optional<std::string> main;  // none: missing; else the file's text
    bool dupNamesServer;              // else the duplicate holds a customer id only
    bool wantDupRead;
    bool wantRewritten;  // both files, byte-identical, naming the duplicate's server
  };
  const Case cases[] = {
      {"only a port in the main file", R"({"serverport": "8080"})", true, false, false},
      {"main file missing, duplicate complete", std::nullopt, true, true, true},
      {"main file without a server, duplicate complete", R"({"customerid": "7"})", true, true, true},
      {"no server anywhere", R"({"customerid": "7"})", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    m_info.M_qvServerName = "qvserver.test";
    m_info.M_qvServerFlatName = "qvserver";
    m_info.M_qvServerLastAccessName = "127.0.0.3";
    Install();
    if (!c.dupNamesServer) WriteFile(Paths().DupServerInfoFile, R"({"customerid": "9"})");
    std::filesystem::remove(Paths().ServerInfoFile);
    if (c.main) WriteFile(Paths().ServerInfoFile, *c.main);
    const std::string mainBefore = c.main.value_or("");
    const std::string dupBefore = FileText(Paths().DupServerInfoFile);

    const std::string log = Start();

    EXPECT_EQ(log.find("Reading the Latest DupServerInfo.json File") != std::string::npos, c.wantDupRead);
    const ServerInfo current = Current();
    if (!c.wantDupRead) {
      EXPECT_EQ(current.M_qvServerPort, "8080");
      EXPECT_EQ(current.M_qvServerIpAddr, "");
      EXPECT_EQ(current.M_qvCustomerId, "");
    } else if (c.dupNamesServer) {
      for (const auto field : agentdetails::ServerAddressFields) {
        if (field != &ServerInfo::M_qvServerLastAccessName) {
          EXPECT_EQ(current.*field, m_info.*field);
        }
      }
      EXPECT_EQ(current.M_qvServerSecurePort, m_port);
      EXPECT_EQ(current.M_qvServerPort, testing::kDeadPort);
      EXPECT_EQ(current.M_qvCustomerId, "42");
    } else {
      EXPECT_EQ(current.M_qvServerIpAddr, "");
      EXPECT_EQ(current.M_qvServerPort, "");
    }
    if (c.wantRewritten) {
      ASSERT_TRUE(IsPathExists(Paths().ServerInfoFile));
      EXPECT_EQ(FileText(Paths().ServerInfoFile), FileText(Paths().DupServerInfoFile));
      const ServerInfo stored = Stored();
      EXPECT_EQ(stored.M_qvServerName, "qvserver.test");
      EXPECT_EQ(stored.M_qvServerIpAddr, testing::kAddresses[0]);
      EXPECT_EQ(stored.M_qvServerSecurePort, m_port);
      EXPECT_EQ(stored.M_qvServerLastAccessName, "127.0.0.3");
    } else {
      EXPECT_EQ(IsPathExists(Paths().ServerInfoFile), c.main.has_value());
      if (c.main) {
        EXPECT_EQ(FileText(Paths().ServerInfoFile), mainBefore);
      }
      EXPECT_EQ(FileText(Paths().DupServerInfoFile), dupBefore);
    }
  }
}

// Verification back on, the configured proxy assumed needed, no address answered yet: in memory
// only, the files keep what they hold.
TEST_F(StartupNet, TheRunsOwnSettingsStayInMemory) {
  m_info.M_inSecureSkipVerify = "true";
  m_info.M_proxyEnabled = "yes";
  m_info.M_isProxyNeeded = "no";
  m_info.M_qvServerLastAccessName = "127.0.0.3";
  Install();
  const std::string stored = FileText(Paths().ServerInfoFile);

  (void)Start();

  const ServerInfo current = Current();
  EXPECT_EQ(current.M_inSecureSkipVerify, "false");
  EXPECT_EQ(current.M_isProxyNeeded, "yes");
  EXPECT_EQ(current.M_qvServerLastAccessName, "");
  EXPECT_EQ(current.M_qvServerIpAddr, testing::kAddresses[0]);
  EXPECT_EQ(FileText(Paths().ServerInfoFile), stored);
  EXPECT_EQ(FileText(Paths().DupServerInfoFile), stored);
  EXPECT_THAT(m_emulator->Requests(), IsEmpty());
}

// Which DS address is probed first and which one is chosen. Any HTTP answer counts; sc_value "1"
// lets an address that failed only on its certificate be probed again, relaxed; "0" relaxes from
// the start. The probe shows no credentials.
TEST_F(StartupNet, DsAddressProbedFirst) {
  struct Case {
    const char* name;
    std::string list, lastAccess, scValue;
    std::map<std::string, int> statuses;  // for the probe resource; unscripted addresses answer 404
    std::map<std::string, CertificateKind> certificates;
    std::vector<std::string> wantTried;
    std::string wantChosen;
  };
  const std::string a = testing::kAddresses[0], b = testing::kAddresses[1];
  const Case cases[] = {
      {"B last accessed and answering: B alone", a + "," + b, b, "", {}, {}, {b}, b},
      {"B last accessed and silent: B, then A", a + "," + kSilentB, kSilentB, "", {}, {}, {kSilentB, a}, a},
      {"neither answers: B, then A and B",
       kSilentA + "," + kSilentB,
       kSilentB,
       "",
       {},
       {},
       {kSilentB, kSilentA, kSilentB},
       ""},
      {"no last access: A, then B", kSilentA + "," + b, "", "", {}, {}, {kSilentA, b}, b},
      {"a last access outside the list: the list", kSilentA + "," + b, "127.0.0.4", "", {}, {}, {kSilentA, b}, b},
      {"a last access that is a leading part of a listed address: alone first",
       "127.0.0.20," + b,
       a,
       "",
       {},
       {},
       {a},
       a},
      {"a 500 answer counts", a + "," + b, "", "", {{a, 500}}, {}, {a}, a},
      {"a 200 answer counts", a + "," + b, "", "", {{a, 200}}, {}, {a}, a},
      {"sc_value 1: a certificate failure probed again relaxed",
       kSilentA + "," + a,
       "",
       "1",
       {},
       {{a, CertificateKind::UnknownAuthority}},
       {kSilentA, a, a},
       a},
      {"sc_value 1: an expired certificate too", a, "", "1", {}, {{a, CertificateKind::Expired}}, {a, a}, a},
      {"sc_value 0: relaxed from the first probe",
       kSilentA + "," + a,
       "",
       "0",
       {},
       {{a, CertificateKind::UnknownAuthority}},
       {kSilentA, a},
       a},
      {"sc_value unset: a certificate failure is not reached",
       a + "," + b,
       "",
       "",
       {},
       {{a, CertificateKind::UnknownAuthority}, {b, CertificateKind::UnknownAuthority}},
       {a, b},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    m_info.M_dsEnabled = "yes";
    m_info.M_dsIpAddr = c.list;
    m_info.M_dsLastAccessName = c.lastAccess;
    m_info.M_scValue = c.scValue;
    Install();
    for (const auto& [address, kind] : c.certificates) m_emulator->SetCertificate(address, kind);
    for (const auto& [address, status] : c.statuses) {
      m_emulator->SetBehaviour(address, kAddressCheckResource, Reply(status));
    }

    const std::string log = Start();

    EXPECT_THAT(Tried(log), ElementsAreArray(c.wantTried)) << log;
    const ServerInfo current = Current();
    EXPECT_EQ(current.M_dsLastAccessName, c.wantChosen);
    EXPECT_EQ(current.M_dsIpAddr, c.list);
    EXPECT_EQ(current.M_inSecureSkipVerify, "false");
    if (!c.wantChosen.empty()) {
      EXPECT_THAT(log, HasSubstr("[Changed M_dsLastAccessName to : " + c.wantChosen + "]"));
      EXPECT_THAT(log, HasSubstr("[Changed M_dsIpAddr to : " + c.list + "]"));
    }
    // Only the chosen address was asked over a completed handshake, once.
    std::vector<std::string> asked;
    for (const auto& r : m_emulator->Requests()) {
      asked.push_back(r.Address);
      EXPECT_EQ(r.Method, "GET");
      EXPECT_EQ(r.Path, std::string("/") + kAddressCheckResource);
      EXPECT_EQ(r.ClientCertificateSubject, "");
      for (const auto& [name, value] : r.Headers) EXPECT_NE(name, "Authorization");
    }
    EXPECT_EQ(asked, c.wantChosen.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.wantChosen});
  }
}

// The relaxed verification of a probe never outlives it, whichever way sc_value relaxed it.
TEST_F(StartupNet, CheckConnectivityLeavesVerificationAsItFoundIt) {
  m_emulator->SetCertificate(testing::kAddresses[0], CertificateKind::UnknownAuthority);
  for (const std::string sc : {"0", "1"}) {
    SCOPED_TRACE("sc_value " + sc);
    ServerInfo info = m_info;
    info.M_scValue = sc;
    info.M_inSecureSkipVerify = "false";
    const ConnectivityResult result =
        CheckConnectivity(kSilentA + "," + testing::kAddresses[0], info, kAddressCheckResource, true, 0);
    EXPECT_TRUE(result.Reached);
    EXPECT_EQ(result.Address, testing::kAddresses[0]);
    EXPECT_EQ(info.M_inSecureSkipVerify, "false");
    EXPECT_EQ(info.M_scValue, sc);
  }
  ServerInfo info = m_info;
  const ConnectivityResult none = CheckConnectivity("", info, kAddressCheckResource, true, 0);
  EXPECT_FALSE(none.Reached);
  EXPECT_EQ(none.Address, "");
}

// The dump after the start-up names every field and shows the secrets as their lengths.
TEST_F(StartupNet, DumpShowsTheLengthsOfTheSecrets) {
  m_info.M_value1 = "v1-secret-text";            // 14
  m_info.M_value2 = "v2-secret";                 // 9
  m_info.M_proxyPassword = "proxy-pw-secret-x";  // 17
  Install();

  const std::string log = Start();

  const size_t banner = log.find("*************************    Server Info    ****************************");
  ASSERT_NE(banner, std::string::npos) << log;
  const std::string dump = log.substr(banner);
  EXPECT_THAT(dump, HasSubstr(" M_proxyPassword:17 "));
  EXPECT_THAT(dump, HasSubstr(" M_value1:14 M_value2:9 "));
  EXPECT_THAT(dump, HasSubstr("M_qvServerIpAddr:" + testing::kAddresses[0]));
  EXPECT_THAT(dump, HasSubstr("M_inSecureSkipVerify:false"));
  for (const char* secret : {"v1-secret-text", "v2-secret", "proxy-pw-secret-x"}) {
    EXPECT_THAT(log, Not(HasSubstr(secret)));
  }
}

}  // namespace
}  // namespace qvutils
