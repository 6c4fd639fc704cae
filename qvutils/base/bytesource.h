// Reading a whole byte stream from any source (a descriptor, a response body, a test's buffer)
// up to a bound into the caller's buffer, never more than the caller allows in memory.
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

// Appends to out until the end of the stream (NoError), a failure, or more than limit bytes
// (then the first limit bytes are kept and the result says so); what was read before a failure
// stays in out. EINTR is retried.
[[nodiscard]] inline errors::Error ReadAllFrom(const ByteSource& source, size_t limit, std::string& out) {
  const size_t start = out.size();
  char chunk[8192];
  for (;;) {
    const ssize_t n = source(chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {OsErrorText("read", "", errno), -1};
    if (n == 0) return errors::NoError;
    const size_t got = static_cast<size_t>(n), held = out.size() - start;
    if (got > limit - held) {
      out.append(chunk, limit - held);
      return {"read: more than " + std::to_string(limit) + " bytes", -1};
    }
    out.append(chunk, got);
  }
}

// The same over a file descriptor, which stays open.
[[nodiscard]] inline errors::Error ReadAllFromDescriptor(int fd, size_t limit, std::string& out) {
  return ReadAllFrom([fd](char* buffer, size_t size) { return ::read(fd, buffer, size); }, limit, out);
}

}  // namespace qvutils
