// The reachability probe of the start-up: which distribution-server (DS) address answers, so
// that the request loops try it first. The probe GETs "client-data/ipaddrchk.xml" without
// credentials or client certificate; any HTTP answer, whatever its status, counts as reached.
//
// Both operations work on the record they are given (the one InitializeServerInfo is building,
// not yet the process's current server information) and leave M_inSecureSkipVerify as they
// found it.
#pragma once

#include <string>
#include <vector>

#include "qvutils/agentdetails/serverinfo.h"

namespace qvutils {

inline constexpr const char* kAddressCheckResource = "client-data/ipaddrchk.xml";

// Every piece of a stored address list between its "," separators, empty ones included.
[[nodiscard]] std::vector<std::string> SplitAddressList(const std::string& list);

struct [[nodiscard]] ConnectivityResult {
  std::string Address;  // the first address that answered; empty when none did
  bool Reached = false;
};

// Clears M_dsLastAccessName, probes the ","-separated addresses in order on the DS port and
// stores the first that answers there. The list is taken by value: callers pass that very
// field of info.
void AssignDsIPBasedOnConnectivity(std::string addressList, agentdetails::ServerInfo& info);

// Probes the ","-separated addresses in order (the DS or the management server's port by isDs).
// With M_scValue "0" verification is relaxed from the start; with "1" the addresses that failed
// only on their certificate are probed once more, relaxed.
ConnectivityResult CheckConnectivity(const std::string& addressList, agentdetails::ServerInfo& info,
                                     const std::string& path, bool isDs, int ifModifiedSinceMode);

}  // namespace qvutils
