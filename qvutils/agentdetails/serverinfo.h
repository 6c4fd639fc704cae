// The records of the agent's server and machine files (ServerInfo for conf/ServerInfo.json and
// its duplicate, SystemDetails for conf/SystemDetails.json), the names of the five kinds of
// server address, and the change detection that decides what of the in-memory server
// information may be written back to the stored file.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "qvutils/base/jsonrecord.h"

namespace qvutils::agentdetails {

// The agent's own encodings also give some fields XML attribute and property-list names
// (e.g. "server_fqdn", "INSTALLTIME"); this system reads and writes only the JSON form, so only
// the JSON keys are declared. Flags are texts: only the exact lower-case "yes"/"true" count.
struct ServerInfo {
  std::string M_qvServerProtocol;        // "http" or "https"
  std::string M_qvServerLastAccessName;  // the address that last answered, tried first
  std::string M_qvServerFlatName;
  std::string M_qvServerName;
  std::string M_qvServerIpAddr;
  std::string M_qvServerSecIpAddr;
  std::string M_qvServerPort;
  std::string M_qvServerSecurePort;
  std::string M_qvServerOsName;
  std::string M_qvServerInstanceId;
  std::string M_agentVersion;
  std::string M_macAgentVersion;
  std::string M_linuxAgentVersion;
  std::string M_qvCustomerId;
  std::string M_qvCustomerName;
  std::string M_remoteOfficeId;
  std::string M_remoteOfficeName;
  std::string M_qvMspName;
  std::string M_qvInstallTime;  // the salt key of the stored secrets
  std::string M_uniqueIdStatus;
  std::string M_uniqueIdParam;
  std::string M_domainNetbiosName;
  std::string M_domainAdName;
  std::string M_performPostInstall;
  std::string M_performAssetScan;
  std::string M_performPatchScan;
  std::string M_connectionKeepAlive;
  std::string M_connectionReceiveTimeout;
  std::string M_proxyEnabled;
  std::string M_proxyUsername;
  std::string M_proxyPassword;  // encrypted
  std::string M_proxyServerName;
  std::string M_useProxyFromEnv;
  std::string M_isProxyNeeded;
  std::string M_dsEnabled;
  std::string M_dsServerProtocol;
  std::string M_dsLastAccessName;
  std::string M_dsFlatName;
  std::string M_dsName;
  std::string M_dsIpAddr;  // may list several addresses separated by ","
  std::string M_dsSecIpAddr;
  std::string M_dsPort;
  std::string M_dsSecurePort;
  std::string M_dsRouteEnabled;
  std::string M_isReceiveFromServer;
  std::string M_skipDs;
  std::string M_dsFailoverEnabled;
  std::string M_dsConnectivityCheckEnabled;
  std::string M_scValue;
  std::string M_inSecureSkipVerify;
  std::string M_clientCertCount;
  std::string M_qvCertErrorCode;
  std::string M_dsCertErrorCode;
  int64_t M_dataTransferRate = 0;  // download rate limit; quoted digits in the file
  std::string M_resumeDownload;
  std::string M_did;
  std::string M_downloadServerEnabledForAll;
  std::string M_downloadServerURL;
  std::string M_value1;  // the authentication token, encrypted
  std::string M_value2;  // its dynamic key, encrypted
  std::string M_productCode;
  std::string M_probeId;

  // Change detection. The receiver is the stored record (as read from the file), current the
  // in-memory one. A field whose current value is non-empty and differs from the stored one is
  // copied here, so this path can set or change a field but never clear it. Each returns true
  // when it copied at least one field.

  // All eight groups below, every one of them even after an earlier one found a change.
  bool UpdateServerDetailsIfChanged(const ServerInfo& current);

  bool UpdateQvServerDetailsIfChanged(const ServerInfo& current);
  bool UpdateAgentVersionDetailsIfChanged(const ServerInfo& current);
  bool UpdateCustomerDetailsIfChanged(const ServerInfo& current);
  bool UpdatePostInstallDetailsIfChanged(const ServerInfo& current);
  bool UpdateDSDetailsIfChanged(const ServerInfo& current);
  bool UpdateProxyDetailsIfChanged(const ServerInfo& current);
  // These two groups copy without logging.
  bool UpdateAuthDetailsIfChanged(const ServerInfo& current);
  bool UpdateFailOverAndDSConnectivityCheckDetailsIfChanged(const ServerInfo& current);
};

QV_JSON_RECORD(
    ServerInfo, QV_JSON_FIELD(M_qvServerProtocol, "serverprotocol"),
    QV_JSON_FIELD(M_qvServerLastAccessName, "serverlastaccessname"),
    QV_JSON_FIELD(M_qvServerFlatName, "serverflatname"), QV_JSON_FIELD(M_qvServerName, "servername"),
    QV_JSON_FIELD(M_qvServerIpAddr, "serveripaddress"), QV_JSON_FIELD(M_qvServerSecIpAddr, "serversecipaddress"),
    QV_JSON_FIELD(M_qvServerPort, "serverport"), QV_JSON_FIELD(M_qvServerSecurePort, "serversecureport"),
    QV_JSON_FIELD(M_qvServerOsName, "serverosname"), QV_JSON_FIELD(M_qvServerInstanceId, "serverinstanceid"),
    QV_JSON_FIELD(M_agentVersion, "agentversion"), QV_JSON_FIELD(M_macAgentVersion, "macagentversion"),
    QV_JSON_FIELD(M_linuxAgentVersion, "linuxagentversion"), QV_JSON_FIELD(M_qvCustomerId, "customerid"),
    QV_JSON_FIELD(M_qvCustomerName, "customername"), QV_JSON_FIELD(M_remoteOfficeId, "remoteofficeid"),
    QV_JSON_FIELD(M_remoteOfficeName, "remoteofficename"), QV_JSON_FIELD(M_qvMspName, "mspname"),
    QV_JSON_FIELD(M_qvInstallTime, "installtime"), QV_JSON_FIELD(M_uniqueIdStatus, "unique_id_status"),
    QV_JSON_FIELD(M_uniqueIdParam, "unique_id_param"), QV_JSON_FIELD(M_domainNetbiosName, "linux_domain"),
    QV_JSON_FIELD(M_domainAdName, "linux_ad_domain"), QV_JSON_FIELD(M_performPostInstall, "performpostinstall"),
    QV_JSON_FIELD(M_performAssetScan, "performassetscan"), QV_JSON_FIELD(M_performPatchScan, "performpatchscan"),
    QV_JSON_FIELD(M_connectionKeepAlive, "connectionkeepalive"),
    QV_JSON_FIELD(M_connectionReceiveTimeout, "connectionreceivetimeout"), QV_JSON_FIELD(M_proxyEnabled, "enableproxy"),
    QV_JSON_FIELD(M_proxyUsername, "proxyusername"), QV_JSON_FIELD(M_proxyPassword, "proxypassword", json::Secret),
    QV_JSON_FIELD(M_proxyServerName, "proxyservername"), QV_JSON_FIELD(M_useProxyFromEnv, "useproxyfromenv"),
    QV_JSON_FIELD(M_isProxyNeeded, "isProxyNeeded"), QV_JSON_FIELD(M_dsEnabled, "enabledistributionserver"),
    QV_JSON_FIELD(M_dsServerProtocol, "dsserverprotocol"), QV_JSON_FIELD(M_dsLastAccessName, "dsserverlastaccessname"),
    QV_JSON_FIELD(M_dsFlatName, "ds_dns_name"), QV_JSON_FIELD(M_dsName, "dsservername"),
    QV_JSON_FIELD(M_dsIpAddr, "dsserveripaddress"), QV_JSON_FIELD(M_dsSecIpAddr, "dsserversecipaddress"),
    QV_JSON_FIELD(M_dsPort, "dsserverport"), QV_JSON_FIELD(M_dsSecurePort, "dsserversecureport"),
    QV_JSON_FIELD(M_dsRouteEnabled, "is_ds_route_enabled"), QV_JSON_FIELD(M_isReceiveFromServer, "isreceivefromserver"),
    QV_JSON_FIELD(M_skipDs, "skip_ds"), QV_JSON_FIELD(M_dsFailoverEnabled, "dsFailoverEnabled"),
    QV_JSON_FIELD(M_dsConnectivityCheckEnabled, "dsConnectivityCheckEnabled"), QV_JSON_FIELD(M_scValue, "sc_value"),
    QV_JSON_FIELD(M_inSecureSkipVerify, "InsecureSkipVerify"), QV_JSON_FIELD(M_clientCertCount, "clientcertcount"),
    QV_JSON_FIELD(M_qvCertErrorCode, "qvCertErrorCode"), QV_JSON_FIELD(M_dsCertErrorCode, "dsCertErrorCode"),
    QV_JSON_FIELD(M_dataTransferRate, "data_transfer_rate", json::Quoted),
    QV_JSON_FIELD(M_resumeDownload, "resume_download"), QV_JSON_FIELD(M_did, "DID"),
    QV_JSON_FIELD(M_downloadServerEnabledForAll, "downloadServerEnabledForAll"),
    QV_JSON_FIELD(M_downloadServerURL, "downloadServerURL"), QV_JSON_FIELD(M_value1, "value1", json::Secret),
    QV_JSON_FIELD(M_value2, "value2", json::Secret), QV_JSON_FIELD(M_productCode, "productcode"),
    QV_JSON_FIELD(M_probeId, "probeid"))

// What the agent knows about this machine; read, never written by this system.
struct SystemDetails {
  std::string M_localMachineName;  // the computer name
  std::string M_localMachineFQDN;
  std::string M_localMachineUuid;
  std::string M_localMachineServiceTag;
  std::string M_localMachineArchitecture;
  std::string M_localIpAddress;
  std::string M_isLocalIpMacChanged;
  std::string M_localMacAddress;
  std::string M_localSubnetMask;
  std::string M_compCannonicalName;
  std::string M_targetChanged;
  std::string M_compGroups;
  std::string M_lastIpAddrList;
  std::string M_localMachineOsName;
  std::string M_localMachineOsVersion;
  std::string M_localMachineOsFlavor;
  std::string M_localMachineOsFamily;
  std::string M_localMachineOsEdition;
  std::string M_localMachineServicePack;
  std::string M_qvAgentResourceId;  // the agent's resource identifier
  std::string M_uniqueValue;
  std::string M_isHXDManaged;
  std::string M_oldComputerName;
  std::string M_oldDomainName;
  std::string M_oldUniqueValue;
  std::string M_isComputerNameChanged;
  std::string M_isDomainNameChanged;
  std::string M_isUuidChanged;
  std::string M_isOsChanged;
  std::string M_isOsServer;
  std::string M_isUniqueValueChanged;
  std::string M_needOsChangeUpdateInPatchScan;
  std::string M_isImagedComputer;
  std::string M_isWOLEnabled;
  std::string M_isInstallStatusUpdated;
  std::string M_isUPEnabled;
};

QV_JSON_RECORD(
    SystemDetails, QV_JSON_FIELD(M_localMachineName, "LocalMachineName"),
    QV_JSON_FIELD(M_localMachineFQDN, "LocalMachineFQDN"), QV_JSON_FIELD(M_localMachineUuid, "LocalMachineUuid"),
    QV_JSON_FIELD(M_localMachineServiceTag, "LocalMachineServiceTag"),
    QV_JSON_FIELD(M_localMachineArchitecture, "LocalMachineArchitecture"),
    QV_JSON_FIELD(M_localIpAddress, "LocalIPAddress"), QV_JSON_FIELD(M_isLocalIpMacChanged, "IsLocalIpMacChanged"),
    QV_JSON_FIELD(M_localMacAddress, "LocalMACAddress"), QV_JSON_FIELD(M_localSubnetMask, "LocalSubnetMask"),
    // The member keeps its historical double "n"; the key has one.
    QV_JSON_FIELD(M_compCannonicalName, "CompCanonicalName"), QV_JSON_FIELD(M_targetChanged, "TargetChanged"),
    QV_JSON_FIELD(M_compGroups, "CompGroups"), QV_JSON_FIELD(M_lastIpAddrList, "LastIpAddressList"),
    QV_JSON_FIELD(M_localMachineOsName, "LocalMachineOsName"),
    QV_JSON_FIELD(M_localMachineOsVersion, "LocalMachineOsVersion"),
    QV_JSON_FIELD(M_localMachineOsFlavor, "LocalMachineOsFlavor"),
    QV_JSON_FIELD(M_localMachineOsFamily, "LocalMachineOsFamily"),
    QV_JSON_FIELD(M_localMachineOsEdition, "LocalMachineOsEdition"),
    QV_JSON_FIELD(M_localMachineServicePack, "LocalMachineServicePack"),
    QV_JSON_FIELD(M_qvAgentResourceId, "QVAgentResourceID"), QV_JSON_FIELD(M_uniqueValue, "UniqueValue"),
    QV_JSON_FIELD(M_isHXDManaged, "IsHXDManaged"), QV_JSON_FIELD(M_oldComputerName, "OldComputerName"),
    QV_JSON_FIELD(M_oldDomainName, "OldDomainName"), QV_JSON_FIELD(M_oldUniqueValue, "OldUniqueValue"),
    QV_JSON_FIELD(M_isComputerNameChanged, "IsComputerNameChanged"),
    QV_JSON_FIELD(M_isDomainNameChanged, "IsDomainNameChanged"), QV_JSON_FIELD(M_isUuidChanged, "IsUuidChanged"),
    QV_JSON_FIELD(M_isOsChanged, "IsOsChanged"), QV_JSON_FIELD(M_isOsServer, "IsOsServer"),
    QV_JSON_FIELD(M_isUniqueValueChanged, "IsUniqueValueChanged"),
    QV_JSON_FIELD(M_needOsChangeUpdateInPatchScan, "NeedOsChangeUpdateInPatchScan"),
    QV_JSON_FIELD(M_isImagedComputer, "IsImagedComputer"), QV_JSON_FIELD(M_isWOLEnabled, "IsWOLEnabled"),
    QV_JSON_FIELD(M_isInstallStatusUpdated, "IsInstallStatusUpdated"), QV_JSON_FIELD(M_isUPEnabled, "IsUPEnabled"))

// The five kinds of server address the request loops try, in this order. An index names the
// kind in log lines and picks the address field of the management server or of the DS.
inline constexpr std::array<std::string_view, 5> ServerAddressKindNames = {
    "SERVER_LAST_ACCESS_NAME", "SERVER_PRIMARY_IP", "SERVER_SECONDARY_IP", "SERVER_FLAT_NAME", "SERVER_NAME",
};
inline constexpr std::array<std::string ServerInfo::*, 5> ServerAddressFields = {
    &ServerInfo::M_qvServerLastAccessName, &ServerInfo::M_qvServerIpAddr, &ServerInfo::M_qvServerSecIpAddr,
    &ServerInfo::M_qvServerFlatName,       &ServerInfo::M_qvServerName,
};
inline constexpr std::array<std::string ServerInfo::*, 5> DSAddressFields = {
    &ServerInfo::M_dsLastAccessName, &ServerInfo::M_dsIpAddr, &ServerInfo::M_dsSecIpAddr,
    &ServerInfo::M_dsFlatName,       &ServerInfo::M_dsName,
};

}  // namespace qvutils::agentdetails
