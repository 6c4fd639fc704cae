/*
 * Pins the exact text that the reporter sends: which list field holds "2" for an argument, the
 * indented JSON body, and the escaped resource query. The tests call MakeSummary and
 * ReportResource directly with values built here, so neither the run lock nor a server takes part.
 * Expected strings are written out in full, so a changed key, order or escape shows up as a
 * mismatch.
 */
#include "usb/report/fetchdetails.h"

#include <gtest/gtest.h>

#include "qvutils/store/json.h"

namespace qvusbreport::fetchdetails {
namespace {

struct SummaryCase {
  const char* argument;
  const char* blocked;
  const char* unblocked;
};

// The "status" and empty rows show that MakeSummary rejects nothing and falls back to unblocked;
// refusing such words is left to Main, which does so before it asks for a summary.
TEST(Usbsummary, OnlyBlockMarksTheComputerBlocked) {
  const SummaryCase cases[] = {
      {"block", "2", ""},
      {"unblock", "", "2"},
      {"status", "", "2"},
      {"", "", "2"},
  };
  for (const SummaryCase& c : cases) {
    SCOPED_TRACE(c.argument);
    const Usbsummary s = MakeSummary(c.argument, "31337");
    EXPECT_EQ(s.Blocked_list, c.blocked);
    EXPECT_EQ(s.Unblocked_list, c.unblocked);
    EXPECT_EQ(s.ResourceId, "31337");
    EXPECT_EQ(s.ConfigType, "1");
    EXPECT_EQ(s.DomainName, "--");
    EXPECT_EQ(s.UserName, "--");
  }
}

// The server parses the list as the agent's JSON: tab indent, keys in this order, empty fields
// present, no newline at the end.
TEST(Usbsummary, BodyIsTheOneElementListInTheAgentsForm) {
  const std::vector<Usbsummary> list = {MakeSummary("block", "")};
  EXPECT_EQ(qvutils::JsonMarshalIndent(list, "", "\t"),
            "[\n"
            "\t{\n"
            "\t\t\"blocked_list\": \"2\",\n"
            "\t\t\"configType\": \"1\",\n"
            "\t\t\"domainName\": \"--\",\n"
            "\t\t\"resourceId\": \"\",\n"
            "\t\t\"unblocked_list\": \"\",\n"
            "\t\t\"userName\": \"--\"\n"
            "\t}\n"
            "]");
}

struct ResourceCase {
  const char* name;
  const char* computer;
  const char* customer;
  const char* domain;
  const char* office;
  const char* resourceId;
  const char* want;
};

// In the second row a bare "&" in "a&b=c" would end customerId and start another parameter, so it
// must arrive as a%26b%3Dc. Likewise "1+1" becomes 1%2B1, because an unescaped plus stands for a
// blank.
TEST(Usbsummary, ResourceQueryInNameOrderAndEscaped) {
  const ResourceCase cases[] = {
      {"plain values", "host1", "4711", "CORP", "3", "31337",
       "usbreport?actionToCall=2&computer=host1&customerId=4711&domain=CORP&remoffId=3&resourceid=31337"},
      {"a blank is a plus, reserved bytes are escaped", "qv test host", "a&b=c", "x/y", "1+1", "id?",
       "usbreport?actionToCall=2&computer=qv+test+host&customerId=a%26b%3Dc&domain=x%2Fy&remoffId=1%2B1&"
       "resourceid=id%3F"},
      {"empty values keep their names", "", "", "", "", "",
       "usbreport?actionToCall=2&computer=&customerId=&domain=&remoffId=&resourceid="},
  };
  for (const ResourceCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Built afresh for each row, so no value carries over from the row before.
    qvutils::agentdetails::SystemDetails details;
    details.M_localMachineName = c.computer;
    details.M_qvAgentResourceId = c.resourceId;
    qvutils::agentdetails::ServerInfo info;
    info.M_qvCustomerId = c.customer;
    info.M_domainNetbiosName = c.domain;
    info.M_remoteOfficeId = c.office;
    EXPECT_EQ(ReportResource(details, info), c.want);
  }
}

}  // namespace
}  // namespace qvusbreport::fetchdetails
