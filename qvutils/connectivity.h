// The reachability probe of the start-up: which distribution-server (DS) address answers, so
// that the request loops try it first. The probe GETs "client-data/ipaddrchk.xml" without
// credentials or client certificate; any HTTP answer, whatever its status, counts as reached.
//
// Both operations work on the record they are given (the one InitializeServerInfo is building,
// not yet the process's current server information) and leave M_inSecureSkipVerify as they
// found it.
#pragma once

#include <string>

#include "qvutils/agentdetails/serverinfo.h"

namespace qvutils {

inline constexpr const char* kAddressCheckResource = "client-data/ipaddrchk.xml";

struct [[nodiscard]] ConnectivityResult {
  std::string Address;  // the first address that answered; empty when none did
  bool Reached = false;
};

// Clears M_dsLastAccessName, probes the ","-separated addresses in order on the DS port and
// stores the first that answers there.
void AssignDsIPBasedOnConnectivity(const std::string& addressList, agentdetails::ServerInfo& info);

// Probes the ","-separated addresses in order (the DS or the management server's port by isDs).
// With M_scValue "0" verification is relaxed from the start; with "1" the addresses that failed
// only on their certificate are probed once more, relaxed.
ConnectivityResult CheckConnectivity(const std::string& addressList, agentdetails::ServerInfo& info,
                                     const std::string& path, bool isDs, int ifModifiedSinceMode);

}  // namespace qvutils
