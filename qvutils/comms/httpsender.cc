// The HTTP sender unit: the one POST loop over the management server's addresses (or the DS's
// when routed), with the statuses that delete a credential, and its two callers: the loop that
// reads the answer, and the public send's, whose hooks write an access-log line per attempt. A
// certificate failure goes back to the caller.
#include "qvutils/comms/internal/httpsender.h"

#include <chrono>
#include <functional>
#include <set>
#include <string_view>

#include "qvutils/base/timeutil.h"
#include "qvutils/comms/certificate.h"
#include "qvutils/comms/connectionsettings.h"
#include "qvutils/comms/internal/requestloop.h"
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

// One attempt of the POST loop, as its caller's hooks see it. When and Latency are taken only for
// a caller that times its attempts.
struct PostAttempt {
  const std::string& Address;
  const std::string& Port;
  std::chrono::system_clock::time_point When{};
  int64_t Latency = 0;
  bool Responded = false;
  int Status = 0;  // with a response
};

// What the callers of the one POST loop do differently.
struct PostHooks {
  // The public send has cleared a stored certificate error before it logs the status; the loop
  // that reads the answer logs the status first.
  bool ClearCertErrorFirst = false;
  // The public send ends at a 404 at once.
  bool StopAt404 = false;
  // The public send's access-log lines carry each attempt's date, time and latency; the loop that
  // reads the answer reads no clock (each reading logs "Got System Time :").
  bool TimesAttempts = false;
  // A 200: what the loop returns (after the last access name was set).
  std::function<errors::Error(const PostAttempt&)> Succeeded;
  // Every other attempt, once its answer (or none) was handled: the access-log line.
  std::function<void(const PostAttempt&)> Failed;
};

// POSTs body to the addresses of the management server (the DS's when routed) until one answers
// 200; 401 and 403 delete a credential. The port is the management server's, routed or not.
LoopOutcome postLoop(http::HttpConnection& connection, const std::string& resource, int contentTypeSelector,
                     const std::string& body, const PostHooks& hooks) {
  const ServerInfo info = CurrentServerInfoCopy();
  const bool viaDs = routed(info);
  connection.SetContentType(contentTypeSelector);
  SetProtocol(connection, info, viaDs);
  InitSettings(connection, info, viaDs);
  const std::string port = connection.SetServerPort(info.M_qvServerPort, info.M_qvServerSecurePort);
  std::set<std::string> tried;
  std::string pendingCertCode;

  for (size_t slot = 0; slot < agentdetails::ServerAddressKindNames.size(); ++slot) {
    const std::string_view slotName = agentdetails::ServerAddressKindNames[slot];
    const std::string& address = SlotAddress(info, viaDs, slot);
    if (skipAddress(address, tried, slotName)) continue;
    tried.insert(address);
    PostAttempt attempt{address, port};
    int64_t start = 0;
    if (hooks.TimesAttempts) {
      attempt.When = std::chrono::system_clock::now();
      start = GetSystemTimeMillisAsUint();
    }
    log().Println("Posting Data To :", address, ":", port, "/", resource);
    const errors::Error sent = connection.SendData(address, port, resource, body);
    if (sent.Code == errors::HttpsCertificateIssue.Code) pendingCertCode = SetCertErrorCode(sent.Message);
    if (hooks.TimesAttempts) {
      attempt.Latency = static_cast<int64_t>(GetTimeDifferenceMillisAsUnit(start, GetSystemTimeMillisAsUint()));
    }
    log().Println("For Server", slotName, ":", address, ":", port);
    if (!connection.IsResponseReceived()) {
      log().Println("No Response Received.");
      hooks.Failed(attempt);
      continue;
    }
    attempt.Responded = true;
    if (hooks.ClearCertErrorFirst) clearServerCertErrorOnResponse();
    attempt.Status = connection.GetResponseStatusCode();
    log().Println("Response Code :", attempt.Status);
    if (!hooks.ClearCertErrorFirst) clearServerCertErrorOnResponse();
    if (attempt.Status == 200) {
      log().Println("Succesfully Connected to Server with :", slotName, ".Hence, Setting it as LastAccessName");
      SetLastAccessName(viaDs, address);
      return {hooks.Succeeded(attempt)};
    }
    if (attempt.Status == 404 && hooks.StopAt404) return {errors::HttpGetNotFound};
    if (attempt.Status == 401) {
      log().Println(kAuthPropsRemoved);
      RemoveDirectoryWithContents(Paths().AuthPropsFile);
    } else if (attempt.Status == 403) {
      log().Println(kCertificateRemoved);
      RemoveDirectoryWithContents(Paths().PrivateKeyFile);
    }
    hooks.Failed(attempt);
    pendingCertCode.clear();
  }

  return failedPost(pendingCertCode);
}

}  // namespace

LoopOutcome IterateSendAndReadResponse(http::HttpConnection& connection, const std::string& resource,
                                       int contentTypeSelector, const std::string& body, std::string& response) {
  PostHooks hooks;
  hooks.Succeeded = [&](const PostAttempt&) {
    if (!connection.ReadResponseBody(response)) {
      // Too large to be an answer of this server: nothing of it is used.
      response.clear();
      return errors::ReceivedNoData;
    }
    return errors::NoError;
  };
  hooks.Failed = [](const PostAttempt&) {};  // no access-log line
  return postLoop(connection, resource, contentTypeSelector, body, hooks);
}

LoopOutcome IterateSendWithAccessLog(http::HttpConnection& connection, const std::string& resource,
                                     int contentTypeSelector, const std::string& body) {
  const std::string dsEnabled = CurrentServerInfoCopy().M_dsEnabled;
  const auto entryOf = [&](const PostAttempt& attempt) {
    logger::HttpAccessLogEntry entry =
        AttemptEntry(connection, attempt.Address, attempt.Port, dsEnabled, -1, "POST " + resource, attempt.Latency);
    if (attempt.Responded) {
      entry.Status = connection.GetResponseStatus();
      entry.ContentType = connection.GetRequestContentTypeHeader();
      entry.Size = std::to_string(body.size());
    }
    return entry;
  };
  PostHooks hooks;
  hooks.ClearCertErrorFirst = true;
  hooks.StopAt404 = true;
  hooks.TimesAttempts = true;
  hooks.Succeeded = [&](const PostAttempt& attempt) {
    logger::AppendAccessLogRemarks("Successfully posted data to the server.");
    logger::FormatHttpAccessLogMessage(entryOf(attempt), attempt.When);
    return errors::NoError;
  };
  hooks.Failed = [&](const PostAttempt& attempt) {
    if (attempt.Responded && attempt.Status == 401) {
      logger::AppendAccessLogRemarks(kAuthPropsRemoved);
    } else if (attempt.Responded && attempt.Status != 403) {
      logger::AppendAccessLogRemarks("Error while sending file to the server");
    }
    logger::FormatHttpAccessLogMessage(entryOf(attempt), attempt.When);
  };
  return postLoop(connection, resource, contentTypeSelector, body, hooks);
}

}  // namespace qvutils
