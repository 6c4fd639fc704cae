/*
 * Drives ReadAllFrom with a scripted source and a table of cases, then runs the descriptor form on
 * a real pipe. The cases compare the kept bytes as well as the error, because a failed or cut-off
 * read still leaves its earlier bytes in the output.
 */
#include "qvutils/base/bytesource.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace qvutils {
namespace {

// A source that hands out text in pieces of at most step bytes, then ends with its last word:
// 0 (the end) or -1 with an errno. Before its pieces it may be interrupted a few times.
struct Scripted {
  std::string text;
  size_t step;
  int finalErrno = 0;  // 0: the stream ends cleanly
  int interruptions = 0;
  size_t at = 0;
  ssize_t operator()(char* out, size_t size) {
    if (interruptions > 0) {
      --interruptions;
      errno = EINTR;
      return -1;
    }
    if (at < text.size()) {
      // The smallest of the three wins: "hello body" with step 3 arrives as 3, 3, 3 and 1 bytes.
      const size_t n = std::min({step, size, text.size() - at});
      std::memcpy(out, text.data() + at, n);
      at += n;
      return static_cast<ssize_t>(n);
    }
    if (finalErrno == 0) return 0;
    errno = finalErrno;
    return -1;
  }
};

TEST(ReadAllFrom, ReadsToTheEndWithinTheBound) {
  // Larger than the reader's 8192-byte chunk: it takes 12 full reads and one of 1696 bytes.
  const std::string big(100000, 'x');
  struct Case {
    const char* label;
    Scripted source;
    size_t limit;
    std::string bytes;
    errors::Error result;
  } cases[] = {
      {"empty stream", {"", 10}, 100, "", errors::NoError},
      {"small pieces, interrupted first", {"hello body", 3, 0, 2}, 100, "hello body", errors::NoError},
      {"more than one chunk", {big, 100000}, 100000, big, errors::NoError},
      {"exactly the bound", {"12345", 5}, 5, "12345", errors::NoError},
      {"one byte over the bound", {"123456", 6}, 5, "12345", {"read: more than 5 bytes", -1}},
      {"failure part-way keeps what was read",
       {"part", 2, ECONNRESET},
       100,
       "part",
       {"read: Connection reset by peer", -1}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string bytes;
    // std::ref lets the ByteSource call this very source instead of a copy of it.
    errors::Error result = ReadAllFrom(std::ref(c.source), c.limit, bytes);
    EXPECT_EQ(bytes, c.bytes);
    EXPECT_EQ(result, c.result);
  }
}

TEST(ReadAllFromDescriptor, ReadsAPipeAndReportsABadDescriptor) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "through a pipe", 14), 14);
  // With the write end still open, the reader would wait for more after the 14 bytes instead of
  // seeing the end.
  close(fds[1]);
  std::string got;
  errors::Error result = ReadAllFromDescriptor(fds[0], 1 << 20, got);
  close(fds[0]);
  EXPECT_EQ(got, "through a pipe");
  EXPECT_TRUE(result.Ok());

  std::string none;
  EXPECT_EQ(ReadAllFromDescriptor(fds[0], 10, none), (errors::Error{"read: Bad file descriptor", -1}));
}

}  // namespace
}  // namespace qvutils
