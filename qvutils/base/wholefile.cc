/*
 * Opens files under an owning descriptor and reads them whole within a size limit. ReadWholeFile
 * first has OpenWholeFile check the opened file, then ReadBounded collect its bytes, and turns a
 * failure of either into an error with code -1. The size is checked twice because a file can grow
 * after it was opened.
 */
#include "qvutils/base/wholefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qvutils {

std::string OsErrorText(std::string_view op, std::string_view path, int err) {
  std::string out(op);
  if (!path.empty()) {
    out += ' ';
    out += path;
  }
  out += ": ";
  out += std::strerror(err);
  return out;
}

std::string TooLargeText(const std::string& path) {
  return "read " + path + ": larger than " + std::to_string(kMaxWholeFileSize) + " bytes";
}

FileDescriptor::~FileDescriptor() { Close(); }

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  // Without this check a self-assignment would close the descriptor and lose it.
  if (this != &other) {
    Close();
    m_fd = other.m_fd;
    other.m_fd = -1;
  }
  return *this;
}

int FileDescriptor::Close() {
  if (m_fd < 0) return 0;
  int err = close(m_fd) == 0 ? 0 : errno;
  // Cleared even when close fails: Linux has released the number by then, and a second close could
  // hit a file opened since under the same number. For that reason EINTR counts as success.
  m_fd = -1;
  return err == EINTR ? 0 : err;
}

FileDescriptor OpenFile(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return FileDescriptor(fd);
}

FileDescriptor OpenWholeFile(const std::string& path, std::string& failure) {
  // Non-blocking, so that opening a FIFO returns at once; the check below then refuses it.
  FileDescriptor file = OpenFile(path, O_RDONLY | O_NONBLOCK);
  if (!file.Ok()) {
    failure = OsErrorText("open", path, errno);
    return file;
  }
  struct stat st {};
  // The check goes through the descriptor, not the path, so it covers the very file that will be
  // read even if the path is replaced meanwhile.
  if (fstat(file.Get(), &st) != 0) {
    failure = OsErrorText("stat", path, errno);
  } else if (S_ISDIR(st.st_mode)) {
    // Opening a directory read-only succeeds, so it is refused here with the reason a read would
    // give.
    failure = OsErrorText("read", path, EISDIR);
  } else if (!S_ISREG(st.st_mode)) {
    failure = "read " + path + ": not a regular file";
  } else if (st.st_size > kMaxWholeFileSize) {
    failure = TooLargeText(path);
  } else {
    // Back to blocking reads, as a regular file ignores the flag anyway.
    int flags = fcntl(file.Get(), F_GETFL);
    if (flags >= 0) (void)fcntl(file.Get(), F_SETFL, flags & ~O_NONBLOCK);
    return file;
  }
  // The refused file is closed by its destructor; the caller gets an empty descriptor and the
  // reason in failure.
  return FileDescriptor();
}

int ReadBounded(int fd, std::string& out) {
  char chunk[8192];
  size_t total = 0;
  while (true) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    total += static_cast<size_t>(n);
    // Counts only bytes read in this call, not what out held before. Exactly 16777216 bytes pass;
    // the chunk that goes over is not appended.
    if (total > static_cast<size_t>(kMaxWholeFileSize)) return EFBIG;
    out.append(chunk, static_cast<size_t>(n));
  }
}

errors::Result<std::string> ReadWholeFile(const std::string& path,
                                          const std::function<void(const errors::Error&)>& onReadFailure) {
  std::string refusal;
  FileDescriptor file = OpenWholeFile(path, refusal);
  if (!file.Ok()) return errors::Error{std::move(refusal), -1};
  std::string text;
  const int err = ReadBounded(file.Get(), text);
  // Tested before other errors, so an oversized file is refused outright and never reaches
  // onReadFailure.
  if (err == EFBIG) return errors::Error{TooLargeText(path), -1};
  if (err != 0) {
    errors::Error failure{OsErrorText("read", path, err), -1};
    if (!onReadFailure) return failure;
    // Falls through to return the text read so far, which ReadBounded leaves in place on an error.
    onReadFailure(failure);
  }
  return text;
}

errors::Result<std::string> ReadWholeFile(const std::string& path) { return ReadWholeFile(path, nullptr); }

}  // namespace qvutils
