// The certificate unit: a TLS failure's text turned into a short error code, the code kept in
// ServerInfo.json ("92…" for the management server, "93…" for the DS), and the recovery that
// fetches a root certificate again so that a failed request may run once more.
#pragma once

#include <string>
#include <utility>

#include "qvutils/errors/errors.h"

namespace qvutils {

// "001" incompatible key usage, "002" unknown authority, "003" expired or not yet valid,
// "004" name or address mismatch, "005" any other certificate failure.
[[nodiscard]] std::string SetCertErrorCode(const std::string& errorText);

// target "yes": the DS code, anything else the management server's; an empty code clears it.
// Written to the current server information and to ServerInfo.json at once.
void UpdateCertErrorCode(const std::string& target, const std::string& code);

// Code 0: repeat the failed request (a root certificate was fetched again). Each root
// certificate is fetched again at most once per process.
[[nodiscard]] errors::Error ReDownloadCertificateAndUpdateErrorCode(const std::string& target, const std::string& code);

struct [[nodiscard]] LatestCertificateResults {
  errors::Error Server;  // the management server's root certificate
  errors::Error Ds;      // the DS root certificate
};
LatestCertificateResults GetLatestCertificate(const std::string& certificateDir, int ifModifiedSinceMode);

// Both once-per-process re-download flags back to off (tests run several cases in one process).
void ResetCertificateRefetchForTesting();

}  // namespace qvutils
