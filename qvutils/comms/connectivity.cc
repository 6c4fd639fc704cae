/*
 * Finds the first address of a list that gives an HTTP answer and records it as the DS address to
 * try first. The old choice is cleared, then the list is split and its pieces are probed in turn
 * over one connection until one answers. Addresses that fail on their certificate are collected
 * and, if the settings allow, joined into a shorter list for one relaxed second pass.
 */
#include "qvutils/comms/connectivity.h"

#include <vector>

#include "qvutils/base/scopeguard.h"
#include "qvutils/comms/authtoken.h"
#include "qvutils/comms/connectionsettings.h"
#include "qvutils/errors/errors.h"
#include "qvutils/http/connection.h"
#include "qvutils/logger/logger.h"
#include "qvutils/store/agentpaths.h"
#include "qvutils/store/json.h"

namespace qvutils {

using agentdetails::ServerInfo;

namespace {

using logger::log;

// A comma is added only once the text is non-empty, so {"a", "b"} gives "a,b" but a leading empty
// address would vanish.
std::string joinAddresses(const std::vector<std::string>& addresses) {
  std::string out;
  for (const std::string& address : addresses) {
    if (!out.empty()) out += ',';
    out += address;
  }
  return out;
}

}  // namespace

// "a,,b" gives "a", "" and "b", and an empty list gives one empty piece, so the result is never
// empty.
std::vector<std::string> SplitAddressList(const std::string& list) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t at = list.find(','); at != std::string::npos; at = list.find(',', from)) {
    out.push_back(list.substr(from, at - from));
    from = at + 1;
  }
  out.push_back(list.substr(from));
  return out;
}

void AssignDsIPBasedOnConnectivity(std::string addressList, ServerInfo& info) {
  // With no answer this stays empty, so an address that has gone silent is not kept as the first
  // choice.
  info.M_dsLastAccessName.clear();
  const ConnectivityResult result = CheckConnectivity(addressList, info, kAddressCheckResource, true, 0);
  if (result.Reached) {
    info.M_dsLastAccessName = result.Address;
    log().Println("Changed M_dsLastAccessName to :", info.M_dsLastAccessName);
    log().Println("Changed M_dsIpAddr to :", info.M_dsIpAddr);
  }
}

ConnectivityResult CheckConnectivity(const std::string& addressList, ServerInfo& info, const std::string& path,
                                     bool isDs, int ifModifiedSinceMode) {
  log().Println("Entered CheckConnectivity()");
  const std::string skipVerify = info.M_inSecureSkipVerify;
  // Restored after the fault guard too: the relaxed verification belongs to this probe only.
  auto restore = OnExit([&] {
    info.M_inSecureSkipVerify = skipVerify;
    log().Println("Exiting CheckConnectivity()");
  });
  return errors::Recover("HttpGetter.CheckConnectivity()", [&]() -> ConnectivityResult {
    if (addressList.empty()) {
      log().Println("Given IP address is empty.");
      return {};
    }
    const std::vector<std::string> addresses = SplitAddressList(addressList);
    log().Println("IP Address Slice :", addresses);
    http::HttpConnection connection(ProcessRecords());
    auto close = OnExit([&] { connection.CloseResponseBody(); });
    http::LastModified lastModified;
    (void)ReadJsonFileNoPrint(Paths().LastModifiedFile, lastModified);
    connection.SetLastModifiedFilePtr(&lastModified);
    SetProtocol(connection, info, isDs);
    // Must come before InitSettings, which passes the flag on to the connection; set later, the
    // probes would still verify.
    if (info.M_scValue == "0") info.M_inSecureSkipVerify = "true";
    InitSettings(connection, info, isDs);
    loadRootCert(connection);
    const std::string port = isDs ? connection.SetServerPort(info.M_dsPort, info.M_dsSecurePort)
                                  : connection.SetServerPort(info.M_qvServerPort, info.M_qvServerSecurePort);

    std::vector<std::string> certificateFailures;
    for (const std::string& address : addresses) {
      log().Println("Trying to connect at", address, ":", port);
      const errors::Error received = connection.ReceiveData(address, port, path, ifModifiedSinceMode);
      // Only noted here: a later address that answers in this pass wins over a relaxed retry of
      // this one.
      if (received.Code == errors::HttpsCertificateIssue.Code) certificateFailures.push_back(address);
      if (!connection.IsResponseReceived()) {
        log().Println("No Response Received.");
        continue;
      }
      log().Println("Response Code :", connection.GetResponseStatusCode());
      log().Println("Reached", address, "Successfully");
      return {address, true};
    }
    // A certificate this agent cannot verify yet (no root certificate fetched so far) must not
    // hide an address that answers; only the administrator's "1" allows the relaxed retry.
    if (info.M_scValue == "1" && !certificateFailures.empty()) {
      // The "0" in the copy keeps the second call from reaching this branch again, so there is at
      // most one retry, while info keeps its "1". If A is silent and B fails on its certificate,
      // the second call gets just "B".
      ServerInfo relaxed = info;
      relaxed.M_scValue = "0";
      return CheckConnectivity(joinAddresses(certificateFailures), relaxed, path, isDs, ifModifiedSinceMode);
    }
    return {};
  });
}

}  // namespace qvutils
