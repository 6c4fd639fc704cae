// The HTTP getter unit: the download loop over the addresses of the management server or a
// distribution server (DS), IterateReceiveAndWrite, and its per-address preparation
// ResumeDownloadHandler. The public downloads built on them are in requests.h.
//
// Everything here works on the process's current server information (serverinfofiles.h): it
// reads the record afresh where a decision depends on it and changes it under its lock, so the
// download watchdog's thread always sees a whole record. The library is used from one thread.
#pragma once

#include <cstdint>
#include <string>

#include "qvutils/comms/internal/requestloop.h"
#include "qvutils/errors/errors.h"
#include "qvutils/http/connection.h"

namespace qvutils {

// GETs remotePath into localPath over the target's addresses in slot order ("Received No Data"
// 200 when none delivered, 205 on 304) on a connection already equipped with its credentials.
// lastModified may be null (no If-Modified-Since bookkeeping, no resume). A certificate failure
// that stands at the end is handed back (LoopOutcome) for the caller's recovery. maxSize (0: no
// limit) bounds the file: a larger answer is refused and the old file stays.
LoopOutcome IterateReceiveAndWrite(http::HttpConnection& connection, const std::string& remotePath,
                                   const std::string& localPath, int ifModifiedSinceMode,
                                   http::LastModified* lastModified, bool resumeAllowed, int64_t maxSize = 0);

struct ResumeDetails {
  int64_t ContentLength = 0;
  bool AcceptsRanges = false;
  // The download lock was taken here and is still held: the caller releases it (UnlockFile) once
  // the attempt has written the file, so that a second process waits for the whole download.
  bool HoldsLock = false;
};
// The failure of a preparation that found the same download completed by another process: the
// caller counts the file as downloaded.
inline const errors::Error kDownloadedByAnother{"No Error", -1};
// Prepares one address's download: the download lock, the HEAD request, the partial file's
// Range header or its removal.
[[nodiscard]] errors::Result<ResumeDetails> ResumeDownloadHandler(
    http::HttpConnection& connection, const std::string& remotePath, const std::string& localPath,
    const std::string& fileNamePath, const std::string& address, const std::string& port, bool isDs,
    http::LastModified* lastModified, bool resumeAllowed, bool downloadServerMode);

}  // namespace qvutils
