// What the request loops over a server's five addresses share: the address of a slot, the last
// access name set on success, the texts of the credentials a refusal deletes, the access-log
// entry of one attempt, and how a loop's caller learns of a certificate failure and repeats the
// loop once after the recovery (which lives with the public requests, requests.h, above the loops).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "qvutils/agentdetails/serverinfo.h"
#include "qvutils/errors/errors.h"
#include "qvutils/http/connection.h"
#include "qvutils/logger/accesslog.h"

namespace qvutils {

// How a loop ended. When no address gave what was asked and the last failure on a certificate
// was not followed by any answer, CertErrorCode holds its code (SetCertErrorCode) and
// CertTarget the side it concerns ("yes" the DS, anything else the management server). The
// loops never recover themselves: their caller asks the recovery whether to run them again.
struct [[nodiscard]] LoopOutcome {
  LoopOutcome(errors::Error status, std::string certErrorCode = {}, std::string certTarget = {})
      : Status(std::move(status)), CertErrorCode(std::move(certErrorCode)), CertTarget(std::move(certTarget)) {}

  errors::Error Status;
  std::string CertErrorCode;
  std::string CertTarget;
};

// The recovery from a certificate failure (ReDownloadCertificateAndUpdateErrorCode, requests.h),
// handed to the floors below it: code 0 asks for the failed request once more.
using CertificateRecovery = errors::Error (*)(const std::string& target, const std::string& code);

// What a download's caller does once the GET loop has given up: the recovery, and the proxy
// check after a download that got nothing. The public requests hand both to the credential
// requests (authtoken.h), which run on a floor below them.
struct RequestFollowUp {
  CertificateRecovery Recover = nullptr;
  void (*AfterNoData)() = nullptr;
};

// Runs loop; when it failed on a certificate and the recovery asks for it, runs it once more.
// A failure of the repeat goes to the recovery as well, which records it and fetches nothing
// again (each root certificate is fetched at most once per process).
template <class Loop>
errors::Error RunWithOneRepeat(CertificateRecovery recover, Loop&& loop) {
  LoopOutcome outcome = loop();
  if (outcome.CertErrorCode.empty() || !recover(outcome.CertTarget, outcome.CertErrorCode).Ok()) {
    return outcome.Status;
  }
  outcome = loop();
  if (!outcome.CertErrorCode.empty()) (void)recover(outcome.CertTarget, outcome.CertErrorCode);
  return outcome.Status;
}

// A GET loop with its follow-up: the repeat after recovery, then, when nothing came, the
// proxy check.
template <class Loop>
errors::Error RunDownloadWithFollowUp(const RequestFollowUp& followUp, Loop&& loop) {
  const errors::Error result = RunWithOneRepeat(followUp.Recover, loop);
  if (result == errors::ReceivedNoData) followUp.AfterNoData();
  return result;
}

namespace requestloop {

inline constexpr const char* kAuthPropsRemoved =
    "Removing Auth-Props file. Will try getting again in the next request.";
inline constexpr const char* kCertificateRemoved =
    "Removing certificate file. Will try getting again in the next request.";

// The address in slot (0 to 4) of the DS's side or the management server's.
[[nodiscard]] const std::string& SlotAddress(const agentdetails::ServerInfo& info, bool ds, size_t slot);
// The side's last access name in the current server information.
void SetLastAccessName(bool ds, const std::string& address);

// The access-log entry of one attempt on the connection, without its response columns
// (status, content type, size): request is e.g. "GET files/a.bin".
[[nodiscard]] logger::HttpAccessLogEntry AttemptEntry(const http::HttpConnection& connection,
                                                      const std::string& address, const std::string& port,
                                                      const std::string& dsEnabled, int ifModifiedSinceMode,
                                                      std::string request, int64_t latencyMillis);

}  // namespace requestloop

}  // namespace qvutils
