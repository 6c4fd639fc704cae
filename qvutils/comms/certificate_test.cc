// The certificate codes: the failure texts the connection really gives for each kind of bad
// certificate and the phrases they are told apart by, and the record of a code in the server
// information and its file.
#include <gtest/gtest.h>

#include "qvutils/comms/authtoken.h"
#include "qvutils/comms/certificate.h"
#include "qvutils/comms/connectionsettings.h"
#include "qvutils/http/connection.h"
#include "qvutils/testing/comms_test_support.h"

namespace qvutils {
namespace {

using qvtools::emulator::CertificateKind;
using testing::CommsNet;
using testing::FileText;

TEST(SetCertErrorCode, PhrasesInAnyCaseFirstRowWins) {
  struct Case {
    std::string text;
    std::string code;
  };
  const Case cases[] = {
      {"x509: certificate specifies an incompatible key usage", "001"},
      {"x509: certificate signed by unknown authority", "002"},
      {"Get \"https://h/x\": X509: Certificate Signed By Unknown Authority", "002"},
      {"x509: certificate has expired or is not yet valid", "003"},  // "not" too, yet 003 comes first
      {"x509: cannot validate certificate for 10.0.0.1 because it doesn't contain any IP SANs", "004"},
      {"X509: CANNOT VALIDATE CERTIFICATE FOR 10.0.0.1 BECAUSE IT DOESN'T CONTAIN ANY IP SANS", "004"},
      {"x509: certificate is valid for a.example, b.example, not c.example", "004"},
      {"x509: certificate is not valid for any names, but wanted to match h", "004"},
      {"x509: \"h\" is not a valid hostname", "004"},
      {"x509: certificate is valid for a.example", "005"},  // the name rule needs "not" as well
      {"incompatible and expired", "001"},
      {"x509: certificate verification failed: unable to get local issuer certificate", "005"},
      {"", "005"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SetCertErrorCode(c.text), c.code);
  }
}

// Each bad certificate the emulator can show, through a real TLS handshake.
TEST_F(CommsNet, SetCertErrorCodeOfTheConnectionsFailureTexts) {
  struct Case {
    CertificateKind kind;
    std::string code;
  };
  const Case cases[] = {
      {CertificateKind::WrongKeyUsage, "001"},
      {CertificateKind::UnknownAuthority, "002"},
      {CertificateKind::Expired, "003"},
      {CertificateKind::NoIpSan, "004"},
  };
  m_emulator->SetResource("/r", "ok");
  for (const Case& c : cases) {
    SCOPED_TRACE(qvtools::emulator::CertificateKindName(c.kind));
    m_emulator->SetCertificate("127.0.0.2", c.kind);
    http::HttpConnection connection(ProcessRecords());
    SetProtocol(connection, m_info, false);
    InitSettings(connection, m_info, false);
    loadRootCert(connection);
    const errors::Error result = connection.ReceiveData("127.0.0.2", m_port, "r", 0);
    ASSERT_EQ(result.Code, 212) << result.Message;
    EXPECT_EQ(SetCertErrorCode(result.Message), c.code) << result.Message;
  }
}

// The code goes to memory and to ServerInfo.json; an unchanged code leaves the file alone, while
// clearing always rewrites it.
TEST_F(CommsNet, UpdateCertErrorCodeWritesUnlessUnchanged) {
  struct Case {
    std::string target, code, before, after;
    bool rewritten;
  };
  const Case cases[] = {
      {"yes", "002", "93002", "93002", false}, {"no", "002", "92002", "92002", false}, {"no", "", "", "", true},
      {"no", "002", "", "92002", true},        {"yes", "004", "93002", "93004", true}, {"yes", "", "93001", "", true},
      {"maybe", "003", "", "92003", true},  // anything but "yes" is the management server
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.code + " over " + c.before);
    const bool ds = c.target == "yes";
    (ds ? m_info.M_dsCertErrorCode : m_info.M_qvCertErrorCode) = c.before;
    SetCurrentServerInfo(m_info);
    // Compact JSON: any rewrite shows as the agent's tab-indented form.
    const std::string compact = std::string("{\"serverprotocol\":\"https\",\"") +
                                (ds ? "dsCertErrorCode" : "qvCertErrorCode") + "\":\"" + c.before + "\"}";
    testing::WriteFile(Paths().ServerInfoFile, compact, 0600);

    UpdateCertErrorCode(c.target, c.code);

    const agentdetails::ServerInfo current = Current();
    EXPECT_EQ(ds ? current.M_dsCertErrorCode : current.M_qvCertErrorCode, c.after);
    const std::string text = FileText(Paths().ServerInfoFile);
    EXPECT_EQ(text != compact, c.rewritten) << text;
    const agentdetails::ServerInfo stored = Stored();
    EXPECT_EQ(ds ? stored.M_dsCertErrorCode : stored.M_qvCertErrorCode, c.after);
    EXPECT_EQ(stored.M_qvServerProtocol, "https");  // the rest of the record is kept
  }
}

}  // namespace
}  // namespace qvutils
