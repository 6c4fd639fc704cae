// The HTTP getter unit: the download loop over the target's addresses and its per-address
// preparation (download lock, HEAD, resume). A certificate failure goes back to the caller.
#include "qvutils/comms/internal/httpgetter.h"

#include <chrono>
#include <set>
#include <string_view>
#include <utility>

#include "qvutils/base/scopeguard.h"
#include "qvutils/base/timeutil.h"
#include "qvutils/comms/certificate.h"
#include "qvutils/comms/connectionsettings.h"
#include "qvutils/comms/internal/requestloop.h"
#include "qvutils/logger/accesslog.h"
#include "qvutils/logger/logger.h"
#include "qvutils/store/agentpaths.h"
#include "qvutils/store/files.h"
#include "qvutils/store/json.h"
#include "qvutils/store/locks.h"
#include "qvutils/store/processes.h"
#include "qvutils/store/serverinfofiles.h"

namespace qvutils {

namespace {

using agentdetails::ServerInfo;
using namespace requestloop;

using logger::log;

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

void saveLastModified(const http::LastModified& map) { UpdateJsonFileNoPrint(Paths().LastModifiedFile, map); }

}  // namespace

LoopOutcome IterateReceiveAndWrite(http::HttpConnection& connection, const std::string& remotePath,
                                   const std::string& localPath, int ifModifiedSinceMode,
                                   http::LastModified* lastModified, bool resumeAllowed, int64_t maxSize) {
  // A fault wrote nothing: the caller must not take it for a download.
  const LoopOutcome fault{errors::UnknownPanic};
  return errors::RecoverWith("HttpGetter.IterateReceiveAndWrite()", fault, [&]() -> LoopOutcome {
    connection.SetLastModifiedFilePtr(lastModified);
    errors::Error result = errors::NoError;
    const ServerInfo info = CurrentServerInfoCopy();
    const bool ds = info.M_dsEnabled == "yes";
    SetProtocol(connection, info, ds);
    InitSettings(connection, info, ds);
    std::string port;
    if (ds && info.M_dsRouteEnabled == "true" && info.M_isReceiveFromServer == "true") {
      port = connection.SetServerPort(info.M_qvServerPort, info.M_qvServerSecurePort);
    } else if (ds) {
      port = connection.SetServerPort(info.M_dsPort, info.M_dsSecurePort);
    } else {
      port = connection.SetServerPort(info.M_qvServerPort, info.M_qvServerSecurePort);
    }
    // The Last-Modified map is keyed as the connection keys it: by the escaped path.
    const std::string key = http::UrlEncodePath(remotePath);
    std::string remembered;
    std::string pendingCertCode;
    std::set<std::string> tried;
    int64_t written = 0;
    // The download lock, once taken, is held over the remaining addresses and released at the
    // end: a process waiting for it must not take it between two of them and then find this
    // one's partial file.
    bool holdsLock = false;
    auto release = OnExit([&] {
      if (holdsLock) UnlockFile(localPath, false, false);
    });

    for (size_t slot = 0; slot < agentdetails::ServerAddressKindNames.size() && written <= 0; ++slot) {
      const std::string_view slotName = agentdetails::ServerAddressKindNames[slot];
      const std::string& address = SlotAddress(info, ds, slot);
      if (address.empty() || tried.count(address) != 0) {
        log().Println(slotName, "is Empty or Same as previous.");
        continue;
      }
      // A Range prepared for an earlier address must not reach this one.
      connection.ClearRangeHeader();
      const errors::Result<ResumeDetails> resume = ResumeDownloadHandler(connection, remotePath, localPath, "", address,
                                                                         port, ds, lastModified, resumeAllowed, false);
      if (!resume) {
        if (resume.error() == kDownloadedByAnother) return {errors::NoError};
        return {resume.error()};
      }
      holdsLock = holdsLock || resume->HoldsLock;
      tried.insert(address);
      log().Println("Using", slotName, ":", address, ":", port);
      if (lastModified) {
        const auto found = lastModified->find(key);
        remembered = found == lastModified->end() ? std::string() : found->second;
      }
      const auto when = std::chrono::system_clock::now();
      const int64_t start = GetSystemTimeMillisAsUint();
      result = connection.ReceiveData(address, port, remotePath, ifModifiedSinceMode);
      if (result.Code == errors::HttpsCertificateIssue.Code) pendingCertCode = SetCertErrorCode(result.Message);
      const int64_t latency = static_cast<int64_t>(GetTimeDifferenceMillisAsUnit(start, GetSystemTimeMillisAsUint()));

      logger::HttpAccessLogEntry entry =
          AttemptEntry(connection, address, port, info.M_dsEnabled, ifModifiedSinceMode, "GET " + remotePath, latency);

      if (!connection.IsResponseReceived()) {
        log().Println("No Response Received.");
        entry.Size = "0";
        logger::FormatHttpAccessLogMessage(std::move(entry), when);
        continue;
      }
      entry.Status = connection.GetResponseStatus();
      entry.ContentType = connection.GetResponseContentTypeHeader();
      const int status = connection.GetResponseStatusCode();
      if (status == 200 || status == 206 || status == 304) {
        log().Println("Setting LastAccessName as :", slotName);
        SetLastAccessName(ds, address);
        if (status == 304) {
          log().Println("File Unmodified [Path -> Code] : [", remotePath, "->", 304, "]");
          logger::AppendAccessLogRemarks("Content UnModified " + localPath);
          logger::FormatHttpAccessLogMessage(std::move(entry), when);
          return {errors::HttpGetUnmodified};
        }
        written = connection.ReadAndCopyResponseBodyToFile(
            localPath, resume->ContentLength, ds ? 0 : info.M_dataTransferRate, resume->AcceptsRanges, maxSize);
      } else if (status == 401) {
        const std::string text = kAuthPropsRemoved;
        logger::AppendAccessLogRemarks(text);
        log().Println(text);
        RemoveDirectoryWithContents(Paths().AuthPropsFile);
      } else if (status == 403) {
        log().Println(kCertificateRemoved);
        RemoveDirectoryWithContents(Paths().PrivateKeyFile);
      } else {
        logger::AppendAccessLogRemarks("Error while getting file from server");
      }
      const std::string range = connection.GetResponseRangeHeader();
      if (!range.empty()) {
        const std::string_view prefix = "bytes=";
        const std::string_view bounds =
            std::string_view(range).substr(range.compare(0, prefix.size(), prefix) == 0 ? prefix.size() : 0);
        entry.Size = std::string(bounds) + "/" + std::to_string(resume->ContentLength);
      } else {
        entry.Size = std::to_string(written);
      }
      logger::FormatHttpAccessLogMessage(std::move(entry), when);
      pendingCertCode.clear();
    }

    if (written <= 0) {
      if (lastModified) {
        (*lastModified)[key] = remembered;
        saveLastModified(*lastModified);
      }
      // Recovery, the repeat and the proxy check are the caller's (RunDownloadWithFollowUp).
      if (pendingCertCode.empty()) return {errors::ReceivedNoData};
      return {errors::ReceivedNoData, pendingCertCode, CurrentServerInfoCopy().M_dsEnabled};
    }

    const ServerInfo now = CurrentServerInfoCopy();
    if ((now.M_dsEnabled == "no" && !now.M_qvCertErrorCode.empty()) ||
        (now.M_dsEnabled == "yes" && !now.M_dsCertErrorCode.empty())) {
      UpdateCertErrorCode(now.M_dsEnabled, "");
    }
    if (lastModified) {
      lastModified->erase(key + ".tmp");
      saveLastModified(*lastModified);
    }
    return {result};
  });
}

errors::Result<ResumeDetails> ResumeDownloadHandler(http::HttpConnection& connection, const std::string& remotePath,
                                                    const std::string& localPath, const std::string& fileNamePath,
                                                    const std::string& address, const std::string& port, bool isDs,
                                                    http::LastModified* lastModified, bool resumeAllowed,
                                                    bool downloadServerMode) {
  // The download-server preparation (a "File-Name" header from fileNamePath) is not built: this
  // system never chooses the download server.
  (void)fileNamePath;
  (void)downloadServerMode;
  // A fault prepared nothing (and took no lock): the download does not go on unprepared.
  return errors::Recover("HttpGetter.ResumeDownloadHandler()", [&]() -> errors::Result<ResumeDetails> {
    const bool resumable = CurrentServerInfoCopy().M_resumeDownload != "0" && lastModified && resumeAllowed &&
                           !endsWith(localPath, ".json") && !endsWith(localPath, ".xml");
    if (!resumable) return ResumeDetails{};

    http::HttpConnection head(ProcessRecords());
    head.CopyAuthTokenAndCertificate(connection);

    if (!CheckAndLockFile(localPath, false, true, nullptr, false, 0)) {
      log().Println("File is already being downloaded.");
      // The wait has a bound: a download still running then is not ours to unlock, and its
      // file is not finished, so this request fails.
      if (!CheckAndLockFile(localPath, true, true, nullptr, false, 0)) {
        log().Println("Other download still running. Returning failure.");
        return errors::OtherDownloadFailed;
      }
      auto unlock = OnExit([&] { UnlockFile(localPath, false, false); });
      if (IsPathExists(localPath + ".tmp")) {
        log().Println("Other download failed. Returning failure.");
        return errors::OtherDownloadFailed;
      }
      log().Println("Other download succeeded. Returning success.");
      return kDownloadedByAnother;
    }
    // Released here only on a fault; otherwise it stays with the download (HoldsLock).
    auto unlock = OnExit([&] { UnlockFile(localPath, false, false); });

    const http::HeadDetails details = head.GetDetailsUsingHeadRequest(address, port, remotePath, isDs);
    log().Printf("Content Length: %v \t Last Modified: %v \t Range Enabled: %v", details.ContentLength,
                 details.LastModified, details.AcceptsRanges);

    const std::string partialPath = localPath + ".tmp";
    const std::string tmpKey = http::UrlEncodePath(remotePath) + ".tmp";
    // A HEAD request that failed (no Last-Modified) tells nothing about the resource: the partial
    // file and the Last-Modified it was begun with stay for the next address or the next run.
    if (!details.LastModified.empty()) {
      const auto previous = lastModified->find(tmpKey);
      const bool changed = previous != lastModified->end() && previous->second != details.LastModified;
      (*lastModified)[tmpKey] = details.LastModified;
      if (changed) RemoveDirectoryWithContents(partialPath);
    }

    if (details.AcceptsRanges && details.ContentLength != 0) {
      const int64_t size = IsPathExists(partialPath) ? GetFileSize(partialPath).value_or(0) : 0;
      if (size < details.ContentLength) {
        connection.SetRangeHeader(size, details.ContentLength - 1);
      } else {
        RemoveDirectoryWithContents(partialPath);
      }
    }
    unlock.Cancel();
    return ResumeDetails{details.ContentLength, details.AcceptsRanges, true};
  });
}

}  // namespace qvutils
