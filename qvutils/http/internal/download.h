// The body reader of a download: a rate limit over a Transfer's body with a running count of the
// bytes passed, the one-slot stop signal, and the stall watchdog that closes the reader when the
// count stops growing. The watchdog runs on its own thread: the count is atomic and Close is
// the transfer's thread-safe close, so the copying thread and the watchdog share nothing else.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "qvutils/http/internal/transfer.h"

namespace qvutils::http {

class RateLimitedReader {
 public:
  // bytesPerSecond 0: no limit.
  RateLimitedReader(Transfer& body, int64_t bytesPerSecond);

  // As Transfer::Read, blocking as needed so the average rate stays at or below the limit.
  [[nodiscard]] int64_t Read(char* out, size_t n);
  // Bytes passed so far; any thread.
  [[nodiscard]] int64_t Count() const { return m_count.load(); }
  // Closes the body under the reader and cuts a throttle wait short; any thread.
  void Close();

 private:
  Transfer& m_body;
  const int64_t m_rate;
  const std::chrono::steady_clock::time_point m_start;
  std::atomic<int64_t> m_count{0};
  // m_waitMutex guards m_closed, the flag a throttle wait watches for.
  std::mutex m_waitMutex;
  std::condition_variable m_wake;
  bool m_closed = false;
};

// A queue with one slot: Post never blocks, and a second post is dropped.
class StopSignal {
 public:
  void Post();
  // True when a post arrived within the wait.
  [[nodiscard]] bool WaitFor(std::chrono::milliseconds wait);

 private:
  // m_mutex guards m_posted.
  std::mutex m_mutex;
  std::condition_variable m_postedCv;
  bool m_posted = false;
};

// How often the watchdog looks at the count.
inline constexpr std::chrono::seconds kStallCheckInterval{5};

// Notes the reader's count, then every interval (unless stop was posted: then it returns)
// looks again; a count that did not grow logs "Stalled download." and closes the reader.
void killStalledDownload(RateLimitedReader& reader, StopSignal& stop,
                         std::chrono::milliseconds interval = kStallCheckInterval);

}  // namespace qvutils::http
