// The HTTP getter unit: downloads from the management server or a distribution server (DS)
// with fail-over over their addresses (IterateReceiveAndWrite and its per-address preparation
// ResumeDownloadHandler), the reachability probe behind the proxy check, the credentials and
// certificates every request is equipped with (GetAuthTokenAndCertificate), and the public
// download operations.
//
// Everything here works on the process's current server information (serverinfofiles.h): it
// reads the record afresh where a decision depends on it and changes it under its lock, so the
// download watchdog's thread always sees a whole record. The library is used from one thread.
#pragma once

#include <cstdint>
#include <string>

#include "qvutils/errors/errors.h"
#include "qvutils/http/connection.h"

namespace qvutils {

// GETs remotePath into localPath over the target's addresses in slot order ("Received No Data"
// 200 when none delivered, 205 on 304). lastModified may be null (no If-Modified-Since
// bookkeeping, no resume).
[[nodiscard]] errors::Error IterateReceiveAndWrite(http::HttpConnection& connection, const std::string& remotePath,
                                                   const std::string& localPath, int ifModifiedSinceMode,
                                                   http::LastModified* lastModified, bool resumeAllowed);

struct [[nodiscard]] ResumeDetails {
  int64_t ContentLength = 0;
  bool AcceptsRanges = false;
  errors::Error Status;  // "No Error" -1: another process completed the same download
  // The download lock was taken here and is still held: the caller releases it (UnlockFile) once
  // the attempt has written the file, so that a second process waits for the whole download.
  bool HoldsLock = false;
};
// Prepares one address's download: the download lock, the HEAD request, the partial file's
// Range header or its removal.
ResumeDetails ResumeDownloadHandler(http::HttpConnection& connection, const std::string& remotePath,
                                    const std::string& localPath, const std::string& fileNamePath,
                                    const std::string& address, const std::string& port, bool isDs,
                                    http::LastModified* lastModified, bool resumeAllowed, bool downloadServerMode);

// Probes the five addresses of one side; only a 404 answer counts as reached.
[[nodiscard]] errors::Error SetServerLastAccessName(const std::string& path, bool isDs, int ifModifiedSinceMode);

// Once per process: is the configured proxy needed to reach the management server? The answer
// stays in memory (M_isProxyNeeded).
void CheckIsProxyNeeded();
[[nodiscard]] bool ProxyCheckDone();

// Root certificates, client certificate (enrolling when needed) and basic-auth credentials.
[[nodiscard]] errors::Error GetAuthTokenAndCertificate(http::HttpConnection& connection);
[[nodiscard]] errors::Error loadClientCertificate(http::HttpConnection& connection);
void loadRootCert(http::HttpConnection& connection);

// The public downloads.
[[nodiscard]] errors::Error ReceiveAndWrite(const std::string& remotePath, const std::string& localPath,
                                            int ifModifiedSinceMode);
[[nodiscard]] errors::Error ReceiveAndWriteFromQVServer(const std::string& remotePath, const std::string& localPath,
                                                        int ifModifiedSinceMode);

// The proxy check's once-per-process flag back to off (tests run several cases in one process).
void ResetProxyCheckForTesting();

}  // namespace qvutils
