/*
 * Tests the JSON key lists of the two records and the change detection of ServerInfo. The key test
 * encodes default records and compares the parsed keys with lists written out by hand. The change
 * tests start from a record filled with distinct texts, alter one field or many, and check the
 * returned result, the whole record and the captured log lines. What they expect comes from one
 * table that restates, apart from the production tables, each compared field, its group and its
 * way of logging.
 */
#include "qvutils/agentdetails/serverinfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "qvutils/testing/test_support.h"

namespace qvutils::agentdetails {
namespace {

// The JSON keys of a record, in the order its encoding lists them.
template <class T>
std::vector<std::string> EncodedKeys(const T& record) {
  json::Document doc;
  // EXPECT is used because ASSERT needs a function that returns void; a failed parse marks the
  // test as failed and the loop still runs. The order check depends on doc iterating its keys in
  // the order they were read.
  EXPECT_TRUE(json::Parse(json::Encode(record, "", "\t"), doc).Ok());
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The lists pin both spelling and order, so renaming, moving, adding or dropping a key in a record
// declaration fails here. The default records hold empty texts and a zero rate, yet every key is
// expected, so an encoding that skipped empty fields would fail too.
TEST(ServerInfoRecords, DeclaredKeysInFileOrder) {
  const std::vector<std::string> serverInfoKeys = {
      "serverprotocol",
      "serverlastaccessname",
      "serverflatname",
      "servername",
      "serveripaddress",
      "serversecipaddress",
      "serverport",
      "serversecureport",
      "serverosname",
      "serverinstanceid",
      "agentversion",
      "macagentversion",
      "linuxagentversion",
      "customerid",
      "customername",
      "remoteofficeid",
      "remoteofficename",
      "mspname",
      "installtime",
      "unique_id_status",
      "unique_id_param",
      "linux_domain",
      "linux_ad_domain",
      "performpostinstall",
      "performassetscan",
      "performpatchscan",
      "connectionkeepalive",
      "connectionreceivetimeout",
      "enableproxy",
      "proxyusername",
      "proxypassword",
      "proxyservername",
      "useproxyfromenv",
      "isProxyNeeded",
      "enabledistributionserver",
      "dsserverprotocol",
      "dsserverlastaccessname",
      "ds_dns_name",
      "dsservername",
      "dsserveripaddress",
      "dsserversecipaddress",
      "dsserverport",
      "dsserversecureport",
      "is_ds_route_enabled",
      "isreceivefromserver",
      "skip_ds",
      "dsFailoverEnabled",
      "dsConnectivityCheckEnabled",
      "sc_value",
      "InsecureSkipVerify",
      "clientcertcount",
      "qvCertErrorCode",
      "dsCertErrorCode",
      "data_transfer_rate",
      "resume_download",
      "DID",
      "downloadServerEnabledForAll",
      "downloadServerURL",
      "value1",
      "value2",
      "productcode",
      "probeid",
  };
  const std::vector<std::string> systemDetailsKeys = {
      "LocalMachineName",
      "LocalMachineFQDN",
      "LocalMachineUuid",
      "LocalMachineServiceTag",
      "LocalMachineArchitecture",
      "LocalIPAddress",
      "IsLocalIpMacChanged",
      "LocalMACAddress",
      "LocalSubnetMask",
      "CompCanonicalName",
      "TargetChanged",
      "CompGroups",
      "LastIpAddressList",
      "LocalMachineOsName",
      "LocalMachineOsVersion",
      "LocalMachineOsFlavor",
      "LocalMachineOsFamily",
      "LocalMachineOsEdition",
      "LocalMachineServicePack",
      "QVAgentResourceID",
      "UniqueValue",
      "IsHXDManaged",
      "OldComputerName",
      "OldDomainName",
      "OldUniqueValue",
      "IsComputerNameChanged",
      "IsDomainNameChanged",
      "IsUuidChanged",
      "IsOsChanged",
      "IsOsServer",
      "IsUniqueValueChanged",
      "NeedOsChangeUpdateInPatchScan",
      "IsImagedComputer",
      "IsWOLEnabled",
      "IsInstallStatusUpdated",
      "IsUPEnabled",
  };
  // The counts are checked first and fatally, so a line lost from a list above is reported as that
  // and not as a mismatch with the encoding.
  ASSERT_EQ(serverInfoKeys.size(), 62u);
  ASSERT_EQ(systemDetailsKeys.size(), 36u);
  EXPECT_EQ(EncodedKeys(ServerInfo{}), serverInfoKeys);
  EXPECT_EQ(EncodedKeys(SystemDetails{}), systemDetailsKeys);
}

// Every text field set to prefix + its JSON key, so that any two fields differ.
ServerInfo Filled(const std::string& prefix, int64_t rate) {
  // Filled("stored ", 1) gives M_qvServerPort the text "stored serverport" and M_dataTransferRate
  // the number 1. As the keys are distinct, a value copied into the wrong field shows up in a
  // comparison.
  ServerInfo r;
  auto one = [&](const auto& f) {
    using M = typename std::remove_cvref_t<decltype(f)>::MemberType;
    // The branch must be chosen at compile time: a text cannot be assigned to the integer field,
    // and in a generic lambda the branch not taken is not instantiated.
    if constexpr (std::is_same_v<M, std::string>) {
      r.*f.member = prefix + std::string(f.key);
    } else {
      r.*f.member = rate;
    }
  };
  // The fields are unpacked from the record's own declaration, so a field added there is filled
  // without a change here.
  std::apply([&](const auto&... f) { (one(f), ...); }, json::FieldsOf<ServerInfo>());
  return r;
}

using Group = bool (ServerInfo::*)(const ServerInfo&);

// Compared::group refers to these positions. They also follow the call order in
// UpdateServerDetailsIfChanged, so the rows of kCompared, sorted by group, give the log lines in
// the order the whole check writes them.
const Group kGroups[] = {
    &ServerInfo::UpdateQvServerDetailsIfChanged, &ServerInfo::UpdateAgentVersionDetailsIfChanged,
    &ServerInfo::UpdateCustomerDetailsIfChanged, &ServerInfo::UpdatePostInstallDetailsIfChanged,
    &ServerInfo::UpdateDSDetailsIfChanged,       &ServerInfo::UpdateProxyDetailsIfChanged,
    &ServerInfo::UpdateAuthDetailsIfChanged,     &ServerInfo::UpdateFailOverAndDSConnectivityCheckDetailsIfChanged,
};

enum class Logged { WithValue, LineAlone, Nothing };

// One expected row, kept by hand so that a field moved to another group, dropped or logged
// differently in the production tables makes a test fail. A newly compared field needs a row here
// too, or the test with every field different finds a copy it does not expect.
struct Compared {
  int group;  // index into kGroups
  std::string ServerInfo::*member;
  // Becomes part of the expected log line, so it must be spelled as in the production text.
  const char* name;
  Logged logged;
};

// The compared fields, group by group, each group in the order it tests them.
const Compared kCompared[] = {
    {0, &ServerInfo::M_qvServerLastAccessName, "M_qvServerLastAccessName", Logged::WithValue},
    {0, &ServerInfo::M_qvServerFlatName, "M_qvServerFlatName", Logged::WithValue},
    {0, &ServerInfo::M_qvServerName, "M_qvServerName", Logged::WithValue},
    {0, &ServerInfo::M_productCode, "M_productCode", Logged::WithValue},
    {0, &ServerInfo::M_qvServerIpAddr, "M_qvServerIpAddr", Logged::WithValue},
    {0, &ServerInfo::M_qvServerSecIpAddr, "M_qvServerSecIpAddr", Logged::WithValue},
    {0, &ServerInfo::M_qvServerPort, "M_qvServerPort", Logged::WithValue},
    {0, &ServerInfo::M_qvServerSecurePort, "M_qvServerSecurePort", Logged::WithValue},
    {0, &ServerInfo::M_qvServerOsName, "M_qvServerOsName", Logged::WithValue},
    {0, &ServerInfo::M_qvServerInstanceId, "M_qvServerInstanceId", Logged::WithValue},
    {0, &ServerInfo::M_qvInstallTime, "M_qvInstallTime", Logged::WithValue},
    {0, &ServerInfo::M_scValue, "M_scValue", Logged::WithValue},
    {1, &ServerInfo::M_agentVersion, "M_agentVersion", Logged::WithValue},
    {1, &ServerInfo::M_macAgentVersion, "M_macAgentVersion", Logged::WithValue},
    {1, &ServerInfo::M_linuxAgentVersion, "M_linuxAgentVersion", Logged::WithValue},
    {2, &ServerInfo::M_qvCustomerId, "M_qvCustomerId", Logged::WithValue},
    {2, &ServerInfo::M_qvCustomerName, "M_qvCustomerName", Logged::WithValue},
    {2, &ServerInfo::M_remoteOfficeName, "M_remoteOfficeName", Logged::WithValue},
    {2, &ServerInfo::M_remoteOfficeId, "M_remoteOfficeId", Logged::WithValue},
    {2, &ServerInfo::M_qvMspName, "M_qvMspName", Logged::WithValue},
    {3, &ServerInfo::M_performPatchScan, "M_performPatchScan", Logged::WithValue},
    {3, &ServerInfo::M_performAssetScan, "M_performAssetScan", Logged::WithValue},
    {3, &ServerInfo::M_performPostInstall, "M_performPostInstall", Logged::WithValue},
    {4, &ServerInfo::M_dsEnabled, "M_dsEnabled", Logged::WithValue},
    {4, &ServerInfo::M_dsLastAccessName, "M_dsLastAccessName", Logged::WithValue},
    {4, &ServerInfo::M_dsName, "M_dsName", Logged::WithValue},
    {4, &ServerInfo::M_dsIpAddr, "M_dsIpAddr", Logged::WithValue},
    {4, &ServerInfo::M_dsSecIpAddr, "M_dsSecIpAddr", Logged::WithValue},
    {4, &ServerInfo::M_dsPort, "M_dsPort", Logged::WithValue},
    {4, &ServerInfo::M_dsServerProtocol, "M_dsServerProtocol", Logged::WithValue},
    {4, &ServerInfo::M_dsSecurePort, "M_dsSecurePort", Logged::WithValue},
    {4, &ServerInfo::M_dsFlatName, "M_dsFlatName", Logged::WithValue},
    {4, &ServerInfo::M_dsRouteEnabled, "M_dsRouteEnabled", Logged::WithValue},
    {5, &ServerInfo::M_proxyEnabled, "M_proxyEnabled", Logged::WithValue},
    {5, &ServerInfo::M_proxyUsername, "M_proxyUsername", Logged::WithValue},
    {5, &ServerInfo::M_proxyPassword, "M_proxyPassword", Logged::LineAlone},
    {5, &ServerInfo::M_proxyServerName, "M_proxyServerName", Logged::WithValue},
    {6, &ServerInfo::M_value1, "M_value1", Logged::Nothing},
    {6, &ServerInfo::M_value2, "M_value2", Logged::Nothing},
    {7, &ServerInfo::M_dsFailoverEnabled, "M_dsFailoverEnabled", Logged::Nothing},
    {7, &ServerInfo::M_dsConnectivityCheckEnabled, "M_dsConnectivityCheckEnabled", Logged::Nothing},
    {7, &ServerInfo::M_skipDs, "M_skipDs", Logged::Nothing},
};

// For M_qvServerPort and the value "new M_qvServerPort" this gives "Changed M_qvServerPort to :
// new M_qvServerPort", with one space expected between the two arguments of Println. The password
// gives the line up to the colon, and a silent field gives an empty list.
std::vector<std::string> ChangedLines(const Compared& c, const std::string& value) {
  const std::string line = "Changed " + std::string(c.name) + " to :";
  switch (c.logged) {
    case Logged::WithValue:
      return {line + " " + value};
    case Logged::LineAlone:
      return {line};
    case Logged::Nothing:
      break;
  }
  return {};
}

// One field changed at a time: only its own group copies it, with its own line; the whole check
// does the same; an equal or an empty current value changes nothing.
TEST(ServerInfoChanges, EachComparedFieldInItsOwnGroup) {
  const ServerInfo stored = Filled("stored ", 1);
  for (const Compared& c : kCompared) {
    SCOPED_TRACE(c.name);
    const std::string value = "new " + std::string(c.name);
    ServerInfo current = stored;
    current.*c.member = value;
    ServerInfo expected = stored;
    expected.*c.member = value;

    // The bound is the number of entries in kGroups and has to grow with it.
    for (int g = 0; g < 8; ++g) {
      testing::LogCapture log;
      // Each group gets a fresh copy; otherwise the field would already be equal once its own
      // group had copied it, and a wrong copy by a later group would go unseen.
      ServerInfo record = stored;
      EXPECT_EQ((record.*kGroups[g])(current), g == c.group) << "group " << g + 1;
      EXPECT_EQ(record, g == c.group ? expected : stored) << "group " << g + 1 << ": " << Text(record);
      EXPECT_EQ(log.Lines(), g == c.group ? ChangedLines(c, value) : std::vector<std::string>{}) << "group " << g + 1;
    }

    // This capture spans the three calls below, so the one comparison at the end also shows that
    // the equal and the empty case log nothing.
    testing::LogCapture log;
    ServerInfo record = stored;
    EXPECT_TRUE(record.UpdateServerDetailsIfChanged(current));
    EXPECT_EQ(record, expected) << Text(record);
    EXPECT_FALSE(record.UpdateServerDetailsIfChanged(current)) << "equal values";
    // The current record differs from the stored one again, but by an empty text, which must not
    // clear the value copied before.
    current.*c.member = "";
    EXPECT_FALSE(record.UpdateServerDetailsIfChanged(current)) << "an empty current value";
    EXPECT_EQ(record, expected) << Text(record);
    EXPECT_EQ(log.Lines(), ChangedLines(c, value));
  }
}

// With every field different, every group copies its fields even after earlier groups found
// changes, the lines come in group order, and the fields no group compares keep their values.
TEST(ServerInfoChanges, AllGroupsRunAndUncomparedFieldsStay) {
  testing::LogCapture log;
  ServerInfo record = Filled("stored ", 1);
  const ServerInfo current = Filled("current ", 2);
  ServerInfo expected = record;
  std::vector<std::string> lines;
  // All 42 rows add to expected, but the five silent ones add no line, so 37 lines are expected,
  // in row order.
  for (const Compared& c : kCompared) {
    expected.*c.member = current.*c.member;
    for (const std::string& line : ChangedLines(c, current.*c.member)) lines.push_back(line);
  }
  EXPECT_TRUE(record.UpdateServerDetailsIfChanged(current));
  EXPECT_EQ(record, expected) << Text(record);
  EXPECT_EQ(record.M_qvServerProtocol, "stored serverprotocol");
  EXPECT_EQ(record.M_inSecureSkipVerify, "stored InsecureSkipVerify");
  EXPECT_EQ(record.M_dataTransferRate, 1);
  EXPECT_EQ(log.Lines(), lines);

  // Only uncompared fields differ: nothing to copy.
  ServerInfo again = expected;
  ServerInfo uncomparedOnly = expected;
  // These texts are non-empty on purpose: a group that listed the fields would copy them, while an
  // empty value would be skipped in any case and prove nothing.
  uncomparedOnly.M_qvServerProtocol = "http";
  uncomparedOnly.M_isProxyNeeded = "yes";
  uncomparedOnly.M_dataTransferRate = 0;
  EXPECT_FALSE(again.UpdateServerDetailsIfChanged(uncomparedOnly));
  EXPECT_EQ(again, expected) << Text(again);
}

}  // namespace
}  // namespace qvutils::agentdetails
