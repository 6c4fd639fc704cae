// The download of a response body to a file: streamed through the rate-limited reader with its
// stall watchdog into path + ".tmp", then renamed over path once complete, so that a failed or
// cut download leaves the file that is there as it was and its part for a later resume. The
// part is made as every whole replacement makes its temporary file, with the final file's exact
// bits (0600 for a credential, 0644 otherwise) whatever the umask; a part resumed is appended to
// only when it is a regular file of this process's user. Every outcome is told in the access-log
// remarks and the log.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "qvutils/http/internal/transfer.h"

namespace qvutils::http {

// The byte rate of a download throttle given in thousands of bytes per second (0: none); a
// setting too large to multiply stays the largest rate instead of wrapping round.
[[nodiscard]] int64_t ThrottleBytesPerSecond(int64_t thousandsPerSecond);

// Moves a file where rename cannot: empty text when moved, else why not.
using MoveFileFunction = std::function<std::string(const std::string& from, const std::string& to)>;

struct FileDownload {
  std::string Path;
  int64_t ExpectedSize = 0;  // 0: unknown, the whole body is taken
  int64_t RateLimit = 0;     // thousands of bytes per second, 0: none
  bool Resume = false;       // keep the partial file and append to it
  int64_t MaxSize = 0;       // bound of the whole file, a resumed part included; 0: none
};

// Copies body (none: nothing to copy) as described above. The number of bytes copied, -1 when
// the result is incomplete, too large or cannot be put in place, or when the part to resume was
// refused (and removed: the range asked for continues it), 0 when the partial file cannot be
// made or examined.
[[nodiscard]] int64_t CopyBodyToFile(Transfer* body, const FileDownload& download, const MoveFileFunction& moveFile);

}  // namespace qvutils::http
