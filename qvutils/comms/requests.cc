// The public requests: the send, the downloads, the reachability probe and proxy check, and the
// certificate recovery. The loops hand a certificate failure back here (LoopOutcome); the
// recovery fetches the root certificate again and the request runs once more.
#include "qvutils/comms/requests.h"

#include <atomic>
#include <utility>

#include "qvutils/base/scopeguard.h"
#include "qvutils/base/wholefile.h"
#include "qvutils/comms/authtoken.h"
#include "qvutils/comms/certificate.h"
#include "qvutils/comms/connectionsettings.h"
#include "qvutils/comms/internal/httpgetter.h"
#include "qvutils/comms/internal/httpsender.h"
#include "qvutils/crypto/crypto.h"
#include "qvutils/http/urlbuild.h"
#include "qvutils/logger/accesslog.h"
#include "qvutils/logger/logger.h"
#include "qvutils/store/accesslogflush.h"
#include "qvutils/store/agentpaths.h"
#include "qvutils/store/files.h"
#include "qvutils/store/json.h"
#include "qvutils/store/serverinfofiles.h"

namespace qvutils {

namespace {

using agentdetails::ServerInfo;
using namespace requestloop;

using logger::log;

// The proxy check runs at most once per process.
std::atomic<bool> proxyCheckDone{false};
// Each root certificate is fetched again at most once per process.
std::atomic<bool> serverRootCertRefetched{false};
std::atomic<bool> dsRootCertRefetched{false};

// After a download that got nothing from the management server: is the proxy needed?
void checkProxyAfterNoData() {
  const ServerInfo now = CurrentServerInfoCopy();
  if (now.M_proxyEnabled == "yes" && !proxyCheckDone && now.M_dsEnabled == "no") CheckIsProxyNeeded();
}

const RequestFollowUp kFollowUp{ReDownloadCertificateAndUpdateErrorCode, checkProxyAfterNoData};

// Without the master key no credential can be read or made: a request would go out without
// them, and the server's refusal (401, 403) would delete the agent's credentials, which are
// sound. Nothing is sent; the crypto layer logs why, once.
errors::Error masterKeyGate() { return crypto::CheckMasterKey(); }

void flushAccessLog() { CheckLockAndWriteDataToAccessLog(std::string(logger::kHttpAccessLogName), true, false); }

// Whether a file is to come from the separate download server. This system never chooses it
// (the download-server path is not built): every file comes through the GET loop, whatever its
// name.
bool checkRequestForDownloadServerOrNot(const std::string& remotePath) {
  (void)remotePath;
  return false;
}

// mayRepeat: off in the one repeat after a recovery, which therefore runs no further one.
errors::Error send(const std::string& resource, int contentTypeSelector, const std::string& body, bool mayRepeat) {
  if (errors::Error key = masterKeyGate(); !key.Ok()) return key;
  // The repeat runs inside the first send: it adds to these lines instead of dropping them.
  logger::AccessLogOperation accessLogLines;
  log().Println("Entered HttpSender.Send()");
  errors::Error result;
  const bool completed = errors::Recover("HttpSender.Send()", [&] {
    http::HttpConnection connection(ProcessRecords());
    // The exit actions, in this order, on every way out; a fault inside them is stopped here too.
    auto exitActions = OnExit([&] {
      errors::Recover("HttpSender.Send()", [&] {
        connection.CloseResponseBody();
        if (contentTypeSelector != http::kContentZip) log().Println("Byte Buffer Sent :", body);
        log().Println("Updating Server Info JSON");
        UpdateServerInfoFileIfNeeded();
        log().Println("Exiting HttpSender.Send()");
        if (logger::AccessLogEnabled()) flushAccessLog();
      });
    });
    // Fetching a missing credential runs a loop of its own on this connection, with that loop's
    // settings; this send's settings come after it.
    (void)GetAuthTokenAndCertificate(connection);
    const LoopOutcome outcome = IterateSendWithAccessLog(connection, resource, contentTypeSelector, body);
    result = outcome.Status;
    if (!outcome.CertErrorCode.empty() &&
        ReDownloadCertificateAndUpdateErrorCode(outcome.CertTarget, outcome.CertErrorCode).Ok() && mayRepeat) {
      result = send(resource, contentTypeSelector, body, false);
      return true;
    }
    if (result == errors::HttpPostNotOk && CurrentServerInfoCopy().M_proxyEnabled == "yes" && !proxyCheckDone) {
      CheckIsProxyNeeded();
    }
    return true;
  });
  // A fault is no post: the caller must not take it for one.
  if (!completed) result = errors::UnknownPanic;
  return result;
}

// mayDivert: off for the direct download's own GET, which must not be handed over again (with
// routing on, the two would call each other without end).
errors::Error receiveAndWrite(const std::string& remotePath, const std::string& localPath, int ifModifiedSinceMode,
                              bool mayDivert, int64_t maxSize = 0) {
  if (errors::Error key = masterKeyGate(); !key.Ok()) return key;
  logger::AccessLogOperation accessLogLines;
  log().Println("Entered HttpGetter.ReceiveAndWrite(", remotePath, ")");
  errors::Error result = errors::NoError;
  const bool completed = errors::Recover("HttpGetter.ReceiveAndWrite()", [&] {
    const ServerInfo info = CurrentServerInfoCopy();
    if (mayDivert && info.M_skipDs == "true" && info.M_dsEnabled == "yes") {
      result = ReceiveAndWriteFromQVServer(remotePath, localPath, ifModifiedSinceMode, maxSize);
      return true;
    }
    http::HttpConnection connection(ProcessRecords());
    auto finish = OnExit([&] {
      connection.CloseResponseBody();
      if (logger::AccessLogEnabled()) flushAccessLog();
    });
    // Not taken: see checkRequestForDownloadServerOrNot.
    if (checkRequestForDownloadServerOrNot(remotePath)) return true;
    http::LastModified map;
    (void)ReadJsonFileNoPrint(Paths().LastModifiedFile, map);
    (void)GetAuthTokenAndCertificate(connection);
    (void)CreateDirectoryIfNeeded(Paths().LocksDir, 0755);
    result = RunDownloadWithFollowUp(kFollowUp, [&] {
      return IterateReceiveAndWrite(connection, remotePath, localPath, ifModifiedSinceMode, &map, true, maxSize);
    });
    return true;
  });
  if (!completed && result.Ok()) result = errors::UnknownPanic;
  return result;
}

// Fetches each root certificate that is missing, and the one that replace names even when it is
// there. The download puts a new file in place only once it arrived whole (".tmp", then the
// rename), so a failed fetch leaves the old one.
LatestCertificateResults latestCertificates(const std::string& certificateDir, int ifModifiedSinceMode,
                                            bool replaceServer, bool replaceDs) {
  const LatestCertificateResults fault{errors::UnknownPanic, errors::UnknownPanic};
  return errors::RecoverWith("Certificate.GetLatestCertificate()", fault, [&] {
    log().Println("Entered qvutils.GetLatestCertificate()");
    LatestCertificateResults results{errors::NoError, errors::NoError};
    const std::string serverCert = certificateDir + kServerRootCertName;
    if (replaceServer || !IsPathExists(serverCert)) {
      log().Println("Requesting the Server Root certificate");
      results.Server = ReceiveAndWriteFromQVServer("/client-data/server-certificates/VADuziVE.crt", serverCert,
                                                   ifModifiedSinceMode, kMaxWholeFileSize);
    }
    const std::string dsCert = certificateDir + kDsRootCertName;
    if (replaceDs || !IsPathExists(dsCert)) {
      log().Println("Requesting the DS Root certificate");
      const std::string customerId = CurrentServerInfoCopy().M_qvCustomerId;
      results.Ds = ReceiveAndWriteFromQVServer("client-data/" + customerId + "/server-certificates/VADuziVE.crt",
                                               dsCert, ifModifiedSinceMode, kMaxWholeFileSize);
    }
    log().Println("Exiting qvutils.GetLatestCertificate()");
    return results;
  });
}

}  // namespace

errors::Error Send(const std::string& resource, int contentTypeSelector, const std::string& body) {
  return send(resource, contentTypeSelector, body, true);
}

errors::Error ReceiveAndWrite(const std::string& remotePath, const std::string& localPath, int ifModifiedSinceMode) {
  return receiveAndWrite(remotePath, localPath, ifModifiedSinceMode, true);
}

errors::Error ReceiveAndWriteFromQVServer(const std::string& remotePath, const std::string& localPath,
                                          int ifModifiedSinceMode, int64_t maxSize) {
  // Inside a recovery this download adds to the lines of the operation that failed.
  logger::AccessLogOperation accessLogLines;
  logger::SetAccessLogEnabled(false);
  log().Println("Receiving the Data Directly From the QV Server. And Writing to File.");
  std::string wasReceiveFromServer;
  const bool changedDs = WithCurrentServerInfo([&](ServerInfo& info) {
    const bool change = info.M_dsEnabled == "yes" && info.M_dsRouteEnabled != "true";
    if (change) info.M_dsEnabled = "no";
    wasReceiveFromServer = std::exchange(info.M_isReceiveFromServer, "true");
    return change;
  });
  errors::Error result;
  {
    // Restored, not reset: an outer request (the auth-props request of a routed agent) may have
    // set it for its own repeat.
    auto restore = OnExit(
        [&] { WithCurrentServerInfo([&](ServerInfo& info) { info.M_isReceiveFromServer = wasReceiveFromServer; }); });
    result = receiveAndWrite(remotePath, localPath, ifModifiedSinceMode, false, maxSize);
  }
  logger::SetAccessLogEnabled(true);
  logger::AppendToAccessLogBuffer(
      " Receive And Write Data Directly From the QV Server, irrespective of whether DS is Enabled or Not");
  if (changedDs) WithCurrentServerInfo([](ServerInfo& info) { info.M_dsEnabled = "yes"; });
  flushAccessLog();
  return result;
}

errors::Error SetServerLastAccessName(const std::string& path, bool isDs, int ifModifiedSinceMode) {
  if (errors::Error key = masterKeyGate(); !key.Ok()) return key;
  return errors::Recover("HttpGetter.SetServerLastAccessName()", [&]() -> errors::Error {
    http::HttpConnection connection(ProcessRecords());
    http::LastModified map;
    (void)ReadJsonFileNoPrint(Paths().LastModifiedFile, map);
    connection.SetLastModifiedFilePtr(&map);
    auto close = OnExit([&] { connection.CloseResponseBody(); });

    // A credential fetched here runs a loop of its own on this connection; the probe's settings
    // come after it.
    (void)GetAuthTokenAndCertificate(connection);
    const ServerInfo info = CurrentServerInfoCopy();
    SetProtocol(connection, info, isDs);
    InitSettings(connection, info, isDs);
    const std::string port = isDs ? connection.SetServerPort(info.M_dsPort, info.M_dsSecurePort)
                                  : connection.SetServerPort(info.M_qvServerPort, info.M_qvServerSecurePort);
    for (size_t slot = 0; slot < agentdetails::ServerAddressKindNames.size(); ++slot) {
      const std::string_view slotName = agentdetails::ServerAddressKindNames[slot];
      const std::string& address = SlotAddress(info, isDs, slot);
      log().Println("Using", slotName, ":", address, ":", port);
      (void)connection.ReceiveData(address, port, path, ifModifiedSinceMode);
      if (!connection.IsResponseReceived()) {
        log().Println("No Response Received.");
        continue;
      }
      // The probe resource does not exist: a 404 proves the server itself answered.
      if (connection.GetResponseStatusCode() == 404) {
        log().Println("Setting LastAccessName as :", slotName);
        SetLastAccessName(isDs, address);
        return errors::NoError;
      }
    }
    return errors::HttpRequestFailed;
  });
}

void CheckIsProxyNeeded() {
  errors::Recover("HttpGetter.CheckIsProxyNeeded()", [] {
    log().Println("Entered HttpGetter.CheckIsProxyNeeded");
    proxyCheckDone = true;
    WithCurrentServerInfo([](ServerInfo& info) { info.M_isProxyNeeded = "no"; });
    const errors::Error probe = SetServerLastAccessName("client-data/ipaddrchk.xml", false, 0);
    if (!probe.Ok()) {
      WithCurrentServerInfo([](ServerInfo& info) { info.M_isProxyNeeded = "yes"; });
    }
    log().Println("Exiting HttpGetter.CheckIsProxyNeeded");
  });
}

bool ProxyCheckDone() { return proxyCheckDone; }

void ResetProxyCheckForTesting() { proxyCheckDone = false; }

errors::Error GetAuthTokenAndCertificate(http::HttpConnection& connection) {
  return GetAuthTokenAndCertificate(connection, kFollowUp);
}

const RequestFollowUp& PublicRequestFollowUp() { return kFollowUp; }

errors::Error ReDownloadCertificateAndUpdateErrorCode(const std::string& target, const std::string& code) {
  log().Println("Entered qvutils.ReDownloadCertificateAndUpdateErrorCode()");
  // A fault fetched nothing: no reason to repeat the failed request.
  errors::Error result =
      errors::RecoverWith("Certificate.ReinstallCertificate()", errors::UnknownPanic, [&]() -> errors::Error {
        const std::string certificateDir = Paths().CertificatesDir;
        const std::string scValue = CurrentServerInfoCopy().M_scValue;
        // The old root certificate stays until a complete new one replaces it: a fetch that fails
        // (the same failing addresses, a server that is down) must not leave the agent, whose
        // other programs share the file, with no root at all.
        if (target == "yes") {
          // Marked before the fetch: a fetch that fails on the certificate again must not recover
          // once more from inside this one.
          if (dsRootCertRefetched.exchange(true)) return errors::HttpsCertificateIssue;
          log().Println("Removing the DS certificate file ");
          if (scValue == "0") {
            WithCurrentServerInfo([](agentdetails::ServerInfo& info) { info.M_inSecureSkipVerify = "true"; });
          }
          const LatestCertificateResults latest = latestCertificates(certificateDir, 0, false, true);
          if (!latest.Ds.Ok()) {
            log().Println("Failed to Download DS Certificate file From server ");
            log().Println("Keeping the DS certificate file :", certificateDir + kDsRootCertName);
          }
        } else if (scValue == "0") {
          if (serverRootCertRefetched.exchange(true)) return errors::HttpsCertificateIssue;
          log().Println("Removing the local QV certificate file ");
          WithCurrentServerInfo([](agentdetails::ServerInfo& info) { info.M_inSecureSkipVerify = "true"; });
          const LatestCertificateResults latest = latestCertificates(certificateDir, 0, true, false);
          if (!latest.Server.Ok()) {
            log().Println("Failed to Download QV Certificate file From server ");
            log().Println("Keeping the local QV certificate file :", certificateDir + kServerRootCertName);
          }
        }
        // Only the relaxed setting fetches the management server's root certificate again. With any
        // other value the fetch would run under the verification that just failed, so it could not
        // replace the file (which the rest of the agent shares): the file stays, the code is
        // recorded and nothing goes to the unverified server.
        if (scValue == "1" || (target != "yes" && scValue != "0")) {
          UpdateCertErrorCode(target, code);
          return errors::HttpsCertificateIssue;
        }
        return errors::NoError;
      });
  log().Println("Exiting qvutils.ReDownloadCertificateAndUpdateErrorCode()");
  return result;
}

LatestCertificateResults GetLatestCertificate(const std::string& certificateDir, int ifModifiedSinceMode) {
  return latestCertificates(certificateDir, ifModifiedSinceMode, false, false);
}

void ResetCertificateRefetchForTesting() {
  serverRootCertRefetched = false;
  dsRootCertRefetched = false;
}

}  // namespace qvutils
