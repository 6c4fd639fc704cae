/*
 * Copies changed server settings from a current record into the stored one and reports whether
 * anything was copied, so a caller can tell that the stored copy was out of date. Each group of
 * settings is a constant table of member pointers with log lines, and one shared loop walks a
 * table over both records; the group methods only pick the table. The combined update runs the
 * groups in turn and merges their results. A field that no table lists stays as it was, so a new
 * field takes part only once it has a row here.
 */
#include "qvutils/agentdetails/serverinfo.h"

#include <span>

#include "qvutils/logger/logger.h"

namespace qvutils::agentdetails {

namespace {

using logger::CommonLogger;

// One field a group compares, and the line logged after copying it.
struct TrackedField {
  // A pointer to member is bound to no object, so one row serves both to read the field of the
  // current record and to write the same field of the stored one. Its type admits only text
  // fields, which keeps the numeric M_dataTransferRate out.
  std::string ServerInfo::*member;
  const char* changedLine;  // nullptr: copied silently
  bool withValue;           // false: the line alone, for a value that must not be logged
};

// Row order is the order of the log lines, and the tests compare those lines in sequence.
// M_qvServerProtocol is in none of the tables, so a difference in it is neither copied nor
// reported.
constexpr TrackedField kQvServerDetails[] = {
    {&ServerInfo::M_qvServerLastAccessName, "Changed M_qvServerLastAccessName to :", true},
    {&ServerInfo::M_qvServerFlatName, "Changed M_qvServerFlatName to :", true},
    {&ServerInfo::M_qvServerName, "Changed M_qvServerName to :", true},
    {&ServerInfo::M_productCode, "Changed M_productCode to :", true},
    {&ServerInfo::M_qvServerIpAddr, "Changed M_qvServerIpAddr to :", true},
    {&ServerInfo::M_qvServerSecIpAddr, "Changed M_qvServerSecIpAddr to :", true},
    {&ServerInfo::M_qvServerPort, "Changed M_qvServerPort to :", true},
    {&ServerInfo::M_qvServerSecurePort, "Changed M_qvServerSecurePort to :", true},
    {&ServerInfo::M_qvServerOsName, "Changed M_qvServerOsName to :", true},
    {&ServerInfo::M_qvServerInstanceId, "Changed M_qvServerInstanceId to :", true},
    {&ServerInfo::M_qvInstallTime, "Changed M_qvInstallTime to :", true},
    {&ServerInfo::M_scValue, "Changed M_scValue to :", true},
};

constexpr TrackedField kAgentVersionDetails[] = {
    {&ServerInfo::M_agentVersion, "Changed M_agentVersion to :", true},
    {&ServerInfo::M_macAgentVersion, "Changed M_macAgentVersion to :", true},
    {&ServerInfo::M_linuxAgentVersion, "Changed M_linuxAgentVersion to :", true},
};

constexpr TrackedField kCustomerDetails[] = {
    {&ServerInfo::M_qvCustomerId, "Changed M_qvCustomerId to :", true},
    {&ServerInfo::M_qvCustomerName, "Changed M_qvCustomerName to :", true},
    {&ServerInfo::M_remoteOfficeName, "Changed M_remoteOfficeName to :", true},
    {&ServerInfo::M_remoteOfficeId, "Changed M_remoteOfficeId to :", true},
    {&ServerInfo::M_qvMspName, "Changed M_qvMspName to :", true},
};

constexpr TrackedField kPostInstallDetails[] = {
    {&ServerInfo::M_performPatchScan, "Changed M_performPatchScan to :", true},
    {&ServerInfo::M_performAssetScan, "Changed M_performAssetScan to :", true},
    {&ServerInfo::M_performPostInstall, "Changed M_performPostInstall to :", true},
};

constexpr TrackedField kDSDetails[] = {
    {&ServerInfo::M_dsEnabled, "Changed M_dsEnabled to :", true},
    {&ServerInfo::M_dsLastAccessName, "Changed M_dsLastAccessName to :", true},
    {&ServerInfo::M_dsName, "Changed M_dsName to :", true},
    {&ServerInfo::M_dsIpAddr, "Changed M_dsIpAddr to :", true},
    {&ServerInfo::M_dsSecIpAddr, "Changed M_dsSecIpAddr to :", true},
    {&ServerInfo::M_dsPort, "Changed M_dsPort to :", true},
    {&ServerInfo::M_dsServerProtocol, "Changed M_dsServerProtocol to :", true},
    {&ServerInfo::M_dsSecurePort, "Changed M_dsSecurePort to :", true},
    {&ServerInfo::M_dsFlatName, "Changed M_dsFlatName to :", true},
    {&ServerInfo::M_dsRouteEnabled, "Changed M_dsRouteEnabled to :", true},
};

// The password row leaves only "Changed M_proxyPassword to :" in the log; setting its flag to true
// would write the stored value there.
constexpr TrackedField kProxyDetails[] = {
    {&ServerInfo::M_proxyEnabled, "Changed M_proxyEnabled to :", true},
    {&ServerInfo::M_proxyUsername, "Changed M_proxyUsername to :", true},
    {&ServerInfo::M_proxyPassword, "Changed M_proxyPassword to :", false},
    {&ServerInfo::M_proxyServerName, "Changed M_proxyServerName to :", true},
};

// With a null line the withValue flag is not read, so a change here shows only in the returned
// result.
constexpr TrackedField kAuthDetails[] = {
    {&ServerInfo::M_value1, nullptr, false},
    {&ServerInfo::M_value2, nullptr, false},
};

constexpr TrackedField kFailOverAndDSConnectivityCheckDetails[] = {
    {&ServerInfo::M_dsFailoverEnabled, nullptr, false},
    {&ServerInfo::M_dsConnectivityCheckEnabled, nullptr, false},
    {&ServerInfo::M_skipDs, nullptr, false},
};

// An empty current value means "not known here", not "cleared": it never replaces a stored one.
bool copyChanged(ServerInfo& stored, const ServerInfo& current, std::span<const TrackedField> group) {
  bool changed = false;
  for (const TrackedField& f : group) {
    const std::string& now = current.*f.member;
    std::string& kept = stored.*f.member;
    // Texts are compared exactly, so "Yes" replaces "yes". With a stored port of "8020", a current
    // "8383" is copied, while "" or "8020" moves on to the next row without a copy or a log line.
    if (now.empty() || now == kept) continue;
    kept = now;
    changed = true;
    // This test stands after the flag is set and before the logging: a silent field still counts
    // as a change, and no null text reaches Println.
    if (f.changedLine == nullptr) continue;
    if (f.withValue) {
      CommonLogger().Println(f.changedLine, kept);
    } else {
      CommonLogger().Println(f.changedLine);
    }
  }
  return changed;
}

}  // namespace

bool ServerInfo::UpdateQvServerDetailsIfChanged(const ServerInfo& current) {
  return copyChanged(*this, current, kQvServerDetails);
}

bool ServerInfo::UpdateAgentVersionDetailsIfChanged(const ServerInfo& current) {
  return copyChanged(*this, current, kAgentVersionDetails);
}

bool ServerInfo::UpdateCustomerDetailsIfChanged(const ServerInfo& current) {
  return copyChanged(*this, current, kCustomerDetails);
}

bool ServerInfo::UpdatePostInstallDetailsIfChanged(const ServerInfo& current) {
  return copyChanged(*this, current, kPostInstallDetails);
}

bool ServerInfo::UpdateDSDetailsIfChanged(const ServerInfo& current) { return copyChanged(*this, current, kDSDetails); }

bool ServerInfo::UpdateProxyDetailsIfChanged(const ServerInfo& current) {
  return copyChanged(*this, current, kProxyDetails);
}

bool ServerInfo::UpdateAuthDetailsIfChanged(const ServerInfo& current) {
  return copyChanged(*this, current, kAuthDetails);
}

bool ServerInfo::UpdateFailOverAndDSConnectivityCheckDetailsIfChanged(const ServerInfo& current) {
  return copyChanged(*this, current, kFailOverAndDSConnectivityCheckDetails);
}

// No field is in two tables, so the order of the calls decides only the order of the log lines,
// not the values that end up here.
bool ServerInfo::UpdateServerDetailsIfChanged(const ServerInfo& current) {
  // "|", not "||": every group must copy its own changes.
  bool changed = UpdateQvServerDetailsIfChanged(current);
  changed |= UpdateAgentVersionDetailsIfChanged(current);
  changed |= UpdateCustomerDetailsIfChanged(current);
  changed |= UpdatePostInstallDetailsIfChanged(current);
  changed |= UpdateDSDetailsIfChanged(current);
  changed |= UpdateProxyDetailsIfChanged(current);
  changed |= UpdateAuthDetailsIfChanged(current);
  changed |= UpdateFailOverAndDSConnectivityCheckDetailsIfChanged(current);
  return changed;
}

}  // namespace qvutils::agentdetails
