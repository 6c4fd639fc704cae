// Reading a whole byte stream from any source (a descriptor, a response body, a test's buffer)
// up to a bound: the bytes and an Error, never more than the caller allows in memory.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <string>

#include "qvutils/base/wholefile.h"
#include "qvutils/errors/errors.h"

namespace qvutils {

// Fills up to size bytes at out; returns the count, 0 at the end of the stream, or -1 with errno
// set, like read(2).
using ByteSource = std::function<ssize_t(char* out, size_t size)>;

struct ReadAllResult {
  std::string Bytes;     // everything read, also when reading failed part-way
  errors::Error Result;  // NoError at the end of the stream
};

// Reads until the end of the stream, a failure, or more than limit bytes (then the first limit
// bytes are kept and the result says so). EINTR is retried.
[[nodiscard]] inline ReadAllResult ReadAllFrom(const ByteSource& source, size_t limit) {
  ReadAllResult out{{}, errors::NoError};
  char chunk[8192];
  for (;;) {
    const ssize_t n = source(chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.Result = {OsErrorText("read", "", errno), -1};
      return out;
    }
    if (n == 0) return out;
    const size_t got = static_cast<size_t>(n);
    if (got > limit - out.Bytes.size()) {
      out.Bytes.append(chunk, limit - out.Bytes.size());
      out.Result = {"read: more than " + std::to_string(limit) + " bytes", -1};
      return out;
    }
    out.Bytes.append(chunk, got);
  }
}

// The same over a file descriptor, which stays open.
[[nodiscard]] inline ReadAllResult ReadAllFromDescriptor(int fd, size_t limit) {
  return ReadAllFrom([fd](char* out, size_t size) { return ::read(fd, out, size); }, limit);
}

}  // namespace qvutils
