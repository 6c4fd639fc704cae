// The HTTP sender unit: the POST loop over the management server's addresses (or the DS's when
// routed), with the statuses that delete a credential, certificate recovery, and for the public
// send the access-log lines and the persisting of what was learnt about the server.
#include "qvutils/httpsender.h"

#include <chrono>
#include <set>
#include <string_view>

#include "qvutils/accesslogflush.h"
#include "qvutils/agentpaths.h"
#include "qvutils/certificate.h"
#include "qvutils/files.h"
#include "qvutils/httpgetter.h"
#include "qvutils/logger/accesslog.h"
#include "qvutils/logger/logger.h"
#include "qvutils/requestloop.h"
#include "qvutils/scopeguard.h"
#include "qvutils/serverinfofiles.h"
#include "qvutils/timeutil.h"

namespace qvutils {

namespace {

using agentdetails::ServerInfo;
using namespace requestloop;

using logger::log;

bool routed(const ServerInfo& info) { return info.M_dsEnabled == "yes" && info.M_dsRouteEnabled == "true"; }

// A response of any kind from the management server ends an earlier certificate failure.
void clearServerCertErrorOnResponse() {
  const ServerInfo now = CurrentServerInfoCopy();
  if (now.M_dsRouteEnabled != "true" && !now.M_qvCertErrorCode.empty()) UpdateCertErrorCode("no", "");
}

bool skipAddress(const std::string& address, const std::set<std::string>& tried, std::string_view slotName) {
  if (!address.empty() && tried.count(address) == 0) return false;
  log().Println("For", slotName);
  log().Println("Empty ServerName or Same as previous. Looking for next ServerName.");
  return true;
}

errors::Error sendOnce(http::HttpConnection& connection, const std::string& resource, int contentTypeSelector,
                       const std::string& body) {
  // Fetching a missing credential runs a loop of its own on this connection, with that loop's
  // settings; this send's settings come after it.
  (void)GetAuthTokenAndCertificate(connection);
  const ServerInfo info = CurrentServerInfoCopy();
  const bool viaDs = routed(info);
  connection.SetProtocol(info, viaDs);
  connection.InitSettings(info, viaDs);
  connection.SetContentType(contentTypeSelector);
  // Routed requests go to the DS addresses but keep the management server's port.
  const std::string port = connection.SetServerPort(info.M_qvServerPort, info.M_qvServerSecurePort);
  std::set<std::string> tried;
  std::string pendingCertCode;

  for (size_t slot = 0; slot < agentdetails::ServerAddressKindNames.size(); ++slot) {
    const std::string_view slotName = agentdetails::ServerAddressKindNames[slot];
    const std::string& address = SlotAddress(info, viaDs, slot);
    if (skipAddress(address, tried, slotName)) continue;
    tried.insert(address);
    const auto when = std::chrono::system_clock::now();
    const int64_t start = GetSystemTimeMillisAsUint();
    log().Println("Posting Data To :", address, ":", port, "/", resource);
    const errors::Error sent = connection.SendData(address, port, resource, body);
    if (sent.Code == 212) pendingCertCode = SetCertErrorCode(sent.Message);
    const int64_t latency = static_cast<int64_t>(GetTimeDifferenceMillisAsUnit(start, GetSystemTimeMillisAsUint()));
    log().Println("For Server", slotName, ":", address, ":", port);

    logger::HttpAccessLogEntry entry =
        AttemptEntry(connection, address, port, info.M_dsEnabled, -1, "POST " + resource, latency);
    if (!connection.IsResponseReceived()) {
      log().Println("No Response Received.");
      logger::FormatHttpAccessLogMessage(std::move(entry), when);
      continue;
    }
    clearServerCertErrorOnResponse();
    const int status = connection.GetResponseStatusCode();
    log().Println("Response Code :", status);
    entry.Status = connection.GetResponseStatus();
    entry.ContentType = connection.GetRequestContentTypeHeader();
    entry.Size = std::to_string(body.size());
    if (status == 200) {
      log().Println("Succesfully Connected to Server with :", slotName, ".Hence, Setting it as LastAccessName");
      SetLastAccessName(viaDs, address);
      logger::AppendAccessLogRemarks("Successfully posted data to the server.");
      logger::FormatHttpAccessLogMessage(std::move(entry), when);
      return errors::NoError;
    }
    if (status == 404) return errors::HttpGetNotFound;
    if (status == 401) {
      logger::AppendAccessLogRemarks(kAuthPropsRemoved);
      log().Println(kAuthPropsRemoved);
      RemoveDirectoryWithContents(Paths().AuthPropsFile);
    } else if (status == 403) {
      log().Println(kCertificateRemoved);
      RemoveDirectoryWithContents(Paths().PrivateKeyFile);
    } else {
      logger::AppendAccessLogRemarks("Error while sending file to the server");
    }
    logger::FormatHttpAccessLogMessage(std::move(entry), when);
    pendingCertCode.clear();
  }

  const ServerInfo now = CurrentServerInfoCopy();
  if (now.M_dsRouteEnabled != "true" && !pendingCertCode.empty()) {
    if (ReDownloadCertificateAndUpdateErrorCode("no", pendingCertCode).Code == 0) {
      return Send(resource, contentTypeSelector, body);
    }
  }
  if (now.M_proxyEnabled == "yes" && !ProxyCheckDone()) CheckIsProxyNeeded();
  return errors::HttpPostNotOk;
}

}  // namespace

errors::Error IterateSendAndReadResponse(http::HttpConnection& connection, const std::string& resource,
                                         int contentTypeSelector, const std::string& body, std::string& response) {
  const ServerInfo info = CurrentServerInfoCopy();
  const bool viaDs = routed(info);
  connection.SetContentType(contentTypeSelector);
  connection.SetProtocol(info, viaDs);
  connection.InitSettings(info, viaDs);
  const std::string port = connection.SetServerPort(info.M_qvServerPort, info.M_qvServerSecurePort);
  std::set<std::string> tried;
  std::string pendingCertCode;

  for (size_t slot = 0; slot < agentdetails::ServerAddressKindNames.size() && response.empty(); ++slot) {
    const std::string_view slotName = agentdetails::ServerAddressKindNames[slot];
    const std::string& address = SlotAddress(info, viaDs, slot);
    if (skipAddress(address, tried, slotName)) continue;
    tried.insert(address);
    log().Println("Posting Data To :", address, ":", port, "/", resource);
    const errors::Error sent = connection.SendData(address, port, resource, body);
    if (sent.Code == 212) pendingCertCode = SetCertErrorCode(sent.Message);
    log().Println("For Server", slotName, ":", address, ":", port);
    if (!connection.IsResponseReceived()) {
      log().Println("No Response Received.");
      continue;
    }
    const int status = connection.GetResponseStatusCode();
    log().Println("Response Code :", status);
    clearServerCertErrorOnResponse();
    if (status == 200) {
      log().Println("Succesfully Connected to Server with :", slotName, ".Hence, Setting it as LastAccessName");
      SetLastAccessName(viaDs, address);
      if (!connection.ReadResponseBody(response)) {
        // Too large to be an answer of this server: nothing of it is used.
        response.clear();
        return errors::ReceivedNoData;
      }
      return errors::NoError;
    }
    if (status == 401) {
      log().Println(kAuthPropsRemoved);
      RemoveDirectoryWithContents(Paths().AuthPropsFile);
    } else if (status == 403) {
      log().Println(kCertificateRemoved);
      RemoveDirectoryWithContents(Paths().PrivateKeyFile);
    }
    pendingCertCode.clear();
  }

  if (CurrentServerInfoCopy().M_dsRouteEnabled == "true" || pendingCertCode.empty()) return errors::HttpPostNotOk;
  if (ReDownloadCertificateAndUpdateErrorCode("no", pendingCertCode).Code == 0) {
    return IterateSendAndReadResponse(connection, resource, contentTypeSelector, body, response);
  }
  return errors::HttpPostNotOk;
}

errors::Error Send(const std::string& resource, int contentTypeSelector, const std::string& body) {
  // A repeated send runs inside this one: it adds to these lines instead of dropping them.
  logger::AccessLogOperation accessLogLines;
  log().Println("Entered HttpSender.Send()");
  errors::Error result;
  const bool completed = errors::Recover("HttpSender.Send()", [&] {
    http::HttpConnection connection;
    // The exit actions, in this order, on every way out; a fault inside them is stopped here too.
    auto exitActions = OnExit([&] {
      errors::Recover("HttpSender.Send()", [&] {
        connection.CloseResponseBody();
        if (contentTypeSelector != 3) log().Println("Byte Buffer Sent :", body);
        log().Println("Updating Server Info JSON");
        UpdateServerInfoFileIfNeeded();
        log().Println("Exiting HttpSender.Send()");
        if (logger::AccessLogEnabled()) {
          CheckLockAndWriteDataToAccessLog(std::string(logger::kHttpAccessLogName), true, false);
        }
      });
    });
    result = sendOnce(connection, resource, contentTypeSelector, body);
    return true;
  });
  // A fault is no post: the caller must not take it for one.
  if (!completed) result = errors::UnknownPanic;
  return result;
}

}  // namespace qvutils
