// The ground floor of file reading: an owned descriptor, open(2) without leaking it to children,
// and opening a file to read it whole only when it is a regular file of bounded size, so that no
// reader of the agent's files hangs on a FIFO or reads a device until memory runs out.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "qvutils/errors/errors.h"

namespace qvutils {

// A failed system call as the system's messages show it, e.g.
// "open /etc/x.json: No such file or directory".
std::string OsErrorText(std::string_view op, std::string_view path, int err);

// Owns one descriptor and closes it on every way out.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : m_fd(fd) {}
  ~FileDescriptor();
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  // The moved-from descriptor is left empty; an assignment closes the descriptor it replaces.
  FileDescriptor(FileDescriptor&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  int Get() const { return m_fd; }
  bool Ok() const { return m_fd >= 0; }
  // Closes now and reports close's errno (0 on success).
  int Close();

 private:
  int m_fd;
};

// open(2) with O_CLOEXEC, retried on EINTR.
FileDescriptor OpenFile(const std::string& path, int flags, mode_t mode = 0);

// The largest file read whole: far above any file of the agent, far below what would exhaust
// the memory of a 32-bit process.
inline constexpr int64_t kMaxWholeFileSize = 16 * 1024 * 1024;

// Reads path whole: the one reader of whole files. It opens path as OpenWholeFile does (a regular
// file of at most kMaxWholeFileSize bytes; a FIFO cannot hang it) and reads it to its end. The
// failure (code -1) names the step and the path: "open <path>: <reason>" when it cannot be
// opened, "read <path>: not a regular file" or "read <path>: larger than ... bytes" when it is
// refused (also for a file grown past the limit while read), "read <path>: <reason>" when reading
// fails part-way.
[[nodiscard]] errors::Result<std::string> ReadWholeFile(const std::string& path);
// The same, except that a read failure part-way (not a refusal) is handed to onReadFailure and
// what was read before it is the result: for readers that keep what they could read.
[[nodiscard]] errors::Result<std::string> ReadWholeFile(const std::string& path,
                                                        const std::function<void(const errors::Error&)>& onReadFailure);

// The building blocks below serve readers that are not whole-file reads (e.g. /proc files,
// whose size is not known beforehand).

// Opens path to read it whole: without blocking, so a FIFO cannot hang the reader, and only when
// the opened file is a regular one (links to one are followed) of at most kMaxWholeFileSize
// bytes. Otherwise the result is empty and failure says why, "open <path>: ..." for an open
// failure, "read <path>: ..." for a refusal.
[[nodiscard]] FileDescriptor OpenWholeFile(const std::string& path, std::string& failure);

// Appends what fd holds up to its end; EFBIG once it holds more than kMaxWholeFileSize bytes.
// Returns 0, or the errno of the failure.
[[nodiscard]] int ReadBounded(int fd, std::string& out);

// "read <path>: larger than ... bytes", the refusal of a file over kMaxWholeFileSize.
std::string TooLargeText(const std::string& path);

}  // namespace qvutils
