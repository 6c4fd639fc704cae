// The download of a response body to a file: the partial file, the throttle and stall watchdog,
// the checks before the rename into place, and the access-log remarks of each outcome.
#include "qvutils/http/internal/filedownload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <thread>
#include <vector>

#include "qvutils/base/scopeguard.h"
#include "qvutils/base/wholefile.h"
#include "qvutils/http/internal/download.h"
#include "qvutils/http/urlbuild.h"
#include "qvutils/logger/accesslog.h"
#include "qvutils/logger/logger.h"
#include "qvutils/store/agentpaths.h"
#include "qvutils/store/files.h"

namespace qvutils::http {

namespace {

using logger::log;

// The exact bits of a downloaded file, whatever the umask: a credential is its owner's alone, and
// anything else (the root certificates the whole agent trusts) is readable by all and written by
// its owner only.
mode_t downloadedFileMode(const std::string& path) {
  const LibraryPaths& paths = Paths();
  const bool credential =
      path == paths.AuthPropsFile || path == paths.PrivateKeyFile || path == paths.ClientCertificateFile;
  return credential ? 0600 : 0644;
}

// Why the part on disk may not be appended to, or empty when it may: only a regular file of this
// process's user (root), with one name and no bits beyond mode for anyone else to write it, is a
// part an earlier download of the agent left.
std::string refusedPartial(const struct stat& st, mode_t mode) {
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_uid != ::geteuid()) return "not owned by this user";
  if (st.st_nlink != 1) return "more than one link";
  if ((st.st_mode & 07777 & ~mode) != 0) return "wider permission bits";
  return "";
}

// The partial file to write to. A resumed part is opened without following a link and kept only
// when refusedPartial allows it; its bits are then set exactly. Anything else at that name is
// removed: when it was there to be resumed (refused), this attempt wrote nothing, since the range
// asked for continues a part that is gone, and the next one starts afresh. Without a part a new
// file is made as every whole replacement makes its temporary file.
struct PartialFile {
  FileDescriptor File;
  bool Refused = false;
};
PartialFile openPartialFile(const std::string& tempPath, mode_t mode, bool resume) {
  if (resume) {
    FileDescriptor file = OpenFile(tempPath, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK);
    const int openError = file.Ok() ? 0 : errno;
    if (openError != ENOENT) {
      struct stat st {};
      std::string why;
      if (!file.Ok()) {
        why = OsErrorText("open", tempPath, openError);
      } else if (::fstat(file.Get(), &st) != 0) {
        why = OsErrorText("fstat", tempPath, errno);
      } else {
        why = refusedPartial(st, mode);
      }
      if (why.empty() && ::fchmod(file.Get(), mode) == 0) return {std::move(file), false};
      if (why.empty()) why = OsErrorText("fchmod", tempPath, errno);
      log().Println("Partial file not resumed, removed :", tempPath, ":", why);
      (void)file.Close();
      ::unlink(tempPath.c_str());
      return {FileDescriptor(), true};
    }
  }
  std::string failure;
  FileDescriptor file = CreateReplacementFile(tempPath, mode, false, failure);
  if (!file.Ok()) log().Println("Unable to create the partial file :", failure);
  return {std::move(file), false};
}

std::string leftAligned17(int64_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%-17lld", static_cast<long long>(n));
  return buf;
}

}  // namespace

int64_t ThrottleBytesPerSecond(int64_t thousandsPerSecond) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (thousandsPerSecond <= 0) return 0;
  return thousandsPerSecond > kMax / 1000 ? kMax : thousandsPerSecond * 1000;
}

int64_t CopyBodyToFile(Transfer* body, const FileDownload& download, const MoveFileFunction& moveFile) {
  const std::string& path = download.Path;
  const int64_t expectedSize = download.ExpectedSize;
  const int64_t maxSize = download.MaxSize;
  const std::string tempPath = path + ".tmp";
  PartialFile partial = openPartialFile(tempPath, downloadedFileMode(path), download.Resume);
  if (partial.Refused) return -1;
  FileDescriptor& file = partial.File;
  if (!file.Ok()) {
    log().Println("Unable to Open the Local File to Write To.", path);
    return 0;
  }
  if (!body) return 0;
  // A resumed download continues a part already on disk, which counts towards the limit.
  int64_t already = 0;
  if (struct stat partial{}; ::fstat(file.Get(), &partial) == 0) already = partial.st_size;

  int64_t bytesPerSecond = ThrottleBytesPerSecond(download.RateLimit);
  if (EndsWith(path, "json") || EndsWith(path, "xml")) {
    log().Printf("Skipping throttle download for %v", path);
    bytesPerSecond = 0;
  } else if (download.RateLimit != 0) {
    log().Printf("Downloading %v with throttle limit: %v", path, bytesPerSecond);
  }
  RateLimitedReader reader(*body, bytesPerSecond);
  StopSignal stop;
  std::thread watchdog([&reader, &stop] { killStalledDownload(reader, stop); });
  const auto stopWatchdog = [&] {
    stop.Post();
    if (watchdog.joinable()) watchdog.join();
  };
  auto joinWatchdog = OnExit(stopWatchdog);

  int64_t copied = 0;
  bool tooLarge = false;
  bool copyFailed = false;
  std::string copyError;
  std::vector<char> chunk(64 * 1024);
  while (true) {
    const int64_t got = reader.Read(chunk.data(), chunk.size());
    if (got == 0) break;
    if (got < 0) {
      copyFailed = true;
      copyError = body->ErrorText();
      break;
    }
    // A peer must not be able to fill the disk through a file that has a known bound.
    if (maxSize > 0 && already + copied + got > maxSize) {
      tooLarge = true;
      break;
    }
    size_t done = 0;
    while (done < static_cast<size_t>(got)) {
      const ssize_t w = ::write(file.Get(), chunk.data() + done, static_cast<size_t>(got) - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
    copied += static_cast<int64_t>(done);
    if (done < static_cast<size_t>(got)) {
      copyFailed = true;
      copyError = OsErrorText("write", tempPath, errno);
      break;
    }
  }
  if (tooLarge) {
    stopWatchdog();
    body->Close();
    (void)file.Close();
    ::unlink(tempPath.c_str());
    logger::AppendAccessLogRemarks(leftAligned17(copied) + " Response Body larger than " + std::to_string(maxSize) +
                                   " bytes -> " + path);
    log().Println("Response Body larger than", maxSize, "bytes. Not written to :", path);
    return -1;
  }
  if (copyFailed) {
    logger::AppendAccessLogRemarks(leftAligned17(copied) + " Error Reading Response Body   ");
    log().Println("Error Reading the Response Body :", copyError);
  }
  stopWatchdog();
  // What is renamed into place must be on the disk first, and a failed close may mean it is not.
  bool notWritten = false;
  if (!copyFailed) {
    std::string failure;
    if (::fsync(file.Get()) != 0) {
      failure = OsErrorText("fsync", tempPath, errno);
    } else if (const int closeError = file.Close(); closeError != 0) {
      failure = OsErrorText("close", tempPath, closeError);
    }
    if (!failure.empty()) {
      notWritten = true;
      logger::AppendAccessLogRemarks(leftAligned17(copied) + " Error while writing the file ");
      log().Println("Error while writing the file :", failure);
    }
  }
  (void)file.Close();

  struct stat st {};
  if (::stat(tempPath.c_str(), &st) != 0) {
    log().Println("Error while stating the file :", OsErrorText("stat", tempPath, errno));
    return 0;
  }
  const int64_t size = st.st_size;
  int64_t result = copied;
  // A failed copy is complete only when it reached a known full size; without one (every
  // download that is not resumed) nothing tells the part from the whole, and an empty or cut
  // answer must not replace the file that is there.
  const bool incomplete = notWritten || (copyFailed ? (expectedSize == 0 || size != expectedSize)
                                                    : (expectedSize != 0 && size != expectedSize));
  if (incomplete) {
    logger::AppendAccessLogRemarks(leftAligned17(copied) + " Current Size: " + std::to_string(size) +
                                   " \t Full Size: " + std::to_string(expectedSize));
    log().Printf("Current Size: %v \t Full Size: %v", size, expectedSize);
    result = -1;
  } else if (::rename(tempPath.c_str(), path.c_str()) != 0) {
    const std::string moved = moveFile(tempPath, path);
    if (!moved.empty()) {
      logger::AppendAccessLogRemarks(leftAligned17(copied) + " Error while making temp file ");
      log().Println("Error while making temp file as original :", moved);
      result = -1;
    } else {
      logger::AppendAccessLogRemarks("Download complete ");
      log().Printf("Download complete: %v", path);
    }
  } else {
    SyncDirectoryOf(path);
    logger::AppendAccessLogRemarks("Download complete ");
    log().Printf("Download complete: %v", path);
  }
  logger::AppendAccessLogRemarks("-> " + path);
  log().Println("Read Response & Copied to File :", copied, "bytes ->", path);
  return result;
}

}  // namespace qvutils::http
