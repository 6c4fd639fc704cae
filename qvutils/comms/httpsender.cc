// The HTTP sender unit: the POST loops over the management server's addresses (or the DS's when
// routed), with the statuses that delete a credential; the public send's loop also writes an
// access-log line per attempt. A certificate failure goes back to the caller.
#include "qvutils/comms/httpsender.h"

#include <chrono>
#include <set>
#include <string_view>

#include "qvutils/base/timeutil.h"
#include "qvutils/comms/certificate.h"
#include "qvutils/comms/requestloop.h"
#include "qvutils/logger/accesslog.h"
#include "qvutils/logger/logger.h"
#include "qvutils/store/agentpaths.h"
#include "qvutils/store/files.h"
#include "qvutils/store/serverinfofiles.h"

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

// The end of a POST loop that got no 200. A routed request's certificate failure is the DS's,
// whose root certificate the management server's recovery does not fetch: it is not handed on.
LoopOutcome failedPost(const std::string& pendingCertCode) {
  if (pendingCertCode.empty() || CurrentServerInfoCopy().M_dsRouteEnabled == "true") return {errors::HttpPostNotOk};
  return {errors::HttpPostNotOk, pendingCertCode, "no"};
}

bool skipAddress(const std::string& address, const std::set<std::string>& tried, std::string_view slotName) {
  if (!address.empty() && tried.count(address) == 0) return false;
  log().Println("For", slotName);
  log().Println("Empty ServerName or Same as previous. Looking for next ServerName.");
  return true;
}

}  // namespace

LoopOutcome IterateSendAndReadResponse(http::HttpConnection& connection, const std::string& resource,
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
    if (sent.Code == errors::HttpsCertificateIssue.Code) pendingCertCode = SetCertErrorCode(sent.Message);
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
        return {errors::ReceivedNoData};
      }
      return {errors::NoError};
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

  return failedPost(pendingCertCode);
}

LoopOutcome IterateSendWithAccessLog(http::HttpConnection& connection, const std::string& resource,
                                     int contentTypeSelector, const std::string& body) {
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
    if (sent.Code == errors::HttpsCertificateIssue.Code) pendingCertCode = SetCertErrorCode(sent.Message);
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
      return {errors::NoError};
    }
    if (status == 404) return {errors::HttpGetNotFound};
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

  return failedPost(pendingCertCode);
}

}  // namespace qvutils
