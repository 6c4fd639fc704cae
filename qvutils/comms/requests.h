// The public requests to the management server (or the distribution server, DS, standing in for
// it): Send, the downloads ReceiveAndWrite and ReceiveAndWriteFromQVServer, the reachability
// probe and the once-per-process proxy check, and the recovery from a certificate failure that
// fetches a root certificate again and repeats the failed request once. The loops below report
// a certificate failure here; this is the only floor that recovers and repeats.
//
// Everything here works on the process's current server information (serverinfofiles.h); the
// library is used from one thread. Without the master key (crypto::CheckMasterKey) the requests
// send nothing and return that failure.
#pragma once

#include <cstdint>
#include <string>

#include "qvutils/errors/errors.h"
#include "qvutils/http/connection.h"

namespace qvutils {

struct RequestFollowUp;  // internal/requestloop.h

// Posts body to resource: "No Error" 0 on 200, 211 on 404 (no further address), else 202.
[[nodiscard]] errors::Error Send(const std::string& resource, int contentTypeSelector, const std::string& body);

// Downloads remotePath into localPath ("Received No Data" 200 when nothing came, 205 when
// unmodified), from the DS when one is enabled.
[[nodiscard]] errors::Error ReceiveAndWrite(const std::string& remotePath, const std::string& localPath,
                                            int ifModifiedSinceMode);
// The same straight from the management server (through the DS's addresses when routed).
// maxSize (0: no limit) bounds the file: a larger answer is refused and the old file stays.
[[nodiscard]] errors::Error ReceiveAndWriteFromQVServer(const std::string& remotePath, const std::string& localPath,
                                                        int ifModifiedSinceMode, int64_t maxSize = 0);

// Probes the five addresses of one side; only a 404 answer counts as reached.
[[nodiscard]] errors::Error SetServerLastAccessName(const std::string& path, bool isDs, int ifModifiedSinceMode);

// Once per process: is the configured proxy needed to reach the management server? The answer
// stays in memory (M_isProxyNeeded).
void CheckIsProxyNeeded();
[[nodiscard]] bool ProxyCheckDone();

// Code 0: repeat the failed request (a root certificate was fetched again). Each root
// certificate is fetched again at most once per process.
[[nodiscard]] errors::Error ReDownloadCertificateAndUpdateErrorCode(const std::string& target, const std::string& code);

struct [[nodiscard]] LatestCertificateResults {
  errors::Error Server;  // the management server's root certificate
  errors::Error Ds;      // the DS root certificate
};
LatestCertificateResults GetLatestCertificate(const std::string& certificateDir, int ifModifiedSinceMode);

// A connection equipped as the public requests equip theirs (authtoken.h), with this floor's
// recovery and proxy check for the credential requests.
[[nodiscard]] errors::Error GetAuthTokenAndCertificate(http::HttpConnection& connection);
// That follow-up, for whoever runs a credential request of its own.
[[nodiscard]] const RequestFollowUp& PublicRequestFollowUp();

// The once-per-process flags back to off (tests run several cases in one process).
void ResetProxyCheckForTesting();
void ResetCertificateRefetchForTesting();

}  // namespace qvutils
