// A fault stopped by the fault guard of the send, of the auth-props request's GET loop or of the
// reading of the enrolment answer is reported as a failure, never as the zero code its callers
// take for success. The fault is a real one (testing/failingalloc): an allocation of one chosen
// size fails on the test's thread, and the sizes are those of texts only the guarded code builds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <new>
#include <string>

#include "qvutils/comms/clientcert.h"
#include "qvutils/comms/requests.h"
#include "qvutils/testing/comms_test_support.h"
#include "qvutils/testing/failingalloc.h"

namespace qvutils {
namespace {

using testing::CommsNet;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

using testing::FailingAllocations;

// A long text no other part of a request is as long as.
const std::string kLong(100000, 'q');

TEST_F(CommsNet, GuardedFaultsAreFailures) {
  struct Case {
    const char* name;
    const char* label;  // the guard that must stop the fault
    bool tokenFetched;  // the token is taken from the file only when no fetch failed
    std::function<errors::Error()> run;
  };
  const Case cases[] = {
      // The access-log request text of the attempt: "POST " and the resource.
      {"send", "HttpSender.Send()", true,
       [] {
         FailingAllocations failing(5 + kLong.size() + 1);
         return Send(kLong, 1, "{}");
       }},
      // The auth-props request's path carries the computer name; its attempt's access-log text is
      // "GET " and that path. Without the file the token is fetched, and the fault is no token.
      {"auth-props request", "HttpGetter.IterateReceiveAndWrite()", false,
       [] {
         std::filesystem::remove(Paths().AuthPropsFile);
         SystemDetailsRecord().M_localMachineName = kLong;
         http::HttpConnection connection(ProcessRecords());
         const agentdetails::ServerInfo info = CurrentServerInfoCopy();
         const std::string path = "servlets/agentAuthPropsRequest?BranchName=&Branchid=&ComputerName=" + kLong +
                                  "&CustomerId=" + info.M_qvCustomerId + "&DomainName=&MSPName=";
         FailingAllocations failing(4 + path.size() + 1);
         return GetAuthTokenAndCertificate(connection);
       }},
      // The certificate text of the answer, as the JSON reader copies it out.
      {"enrolment answer", "qvutils.ExtractClientCert()", false,
       [] {
         const std::string answer = crypto::EncryptWithSalt(
             "{\"ResourceID\":1,\"ClientCertificate\":\"" + kLong + "\"}", testing::kInstallTime);
         FailingAllocations failing(kLong.size() + 1);
         return ExtractClientCert(answer);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    m_emulator->SetBehaviour("", "", qvtools::emulator::Reply(200));
    testing::LogCapture log;

    const errors::Error result = c.run();

    EXPECT_NE(result.Code, 0) << result.Message;
    EXPECT_THAT(log.Lines(), Contains(HasSubstr(std::string("In ") + c.label + " => Recovered from Panic :")));
    if (!c.tokenFetched) {
      EXPECT_THAT(log.Lines(), Not(Contains("Successfully got authtoken.")));
    }
    SystemDetailsRecord().M_localMachineName.clear();
  }
}

}  // namespace
}  // namespace qvutils
