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

namespace qvutils::http {

namespace {

using logger::log;

// A downloaded credential is never readable by others, not even while it is being written.
mode_t partialFileMode(const std::string& path) {
  const LibraryPaths& paths = Paths();
  const bool credential =
      path == paths.AuthPropsFile || path == paths.PrivateKeyFile || path == paths.ClientCertificateFile;
  return credential ? 0600 : 0666;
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
  if (!download.Resume) ::unlink(tempPath.c_str());
  FileDescriptor file = OpenFile(tempPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, partialFileMode(path));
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
    logger::AppendAccessLogRemarks("Download complete ");
    log().Printf("Download complete: %v", path);
  }
  logger::AppendAccessLogRemarks("-> " + path);
  log().Println("Read Response & Copied to File :", copied, "bytes ->", path);
  return result;
}

}  // namespace qvutils::http
