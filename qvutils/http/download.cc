#include "qvutils/http/internal/download.h"

#include <algorithm>

#include "qvutils/logger/logger.h"

namespace qvutils::http {

namespace {
// A throttled read takes at most this share of a second's allowance at once, so the rate stays
// even within a second instead of arriving in bursts.
constexpr int64_t kSlicesPerSecond = 10;
}  // namespace

RateLimitedReader::RateLimitedReader(Transfer& body, int64_t bytesPerSecond)
    : m_body(body), m_rate(bytesPerSecond > 0 ? bytesPerSecond : 0), m_start(std::chrono::steady_clock::now()) {}

int64_t RateLimitedReader::Read(char* out, size_t n) {
  if (m_rate > 0) {
    // Compared as 64-bit numbers: a slice of a large rate does not fit a 32-bit size_t.
    const int64_t slice = std::max<int64_t>(1, m_rate / kSlicesPerSecond);
    if (static_cast<uint64_t>(slice) < n) n = static_cast<size_t>(slice);
    // Wait until the bytes passed so far fit the allowance of the time gone by.
    const auto due = m_start + std::chrono::microseconds(m_count.load() * 1000000 / m_rate);
    std::unique_lock lock(m_waitMutex);
    m_wake.wait_until(lock, due, [&] { return m_closed; });
  }
  const int64_t got = m_body.Read(out, n);
  if (got > 0) m_count.fetch_add(got);
  return got;
}

void RateLimitedReader::Close() {
  {
    std::lock_guard lock(m_waitMutex);
    m_closed = true;
  }
  m_wake.notify_all();
  m_body.Close();
}

void StopSignal::Post() {
  {
    std::lock_guard lock(m_mutex);
    m_posted = true;
  }
  m_postedCv.notify_all();
}

bool StopSignal::WaitFor(std::chrono::milliseconds wait) {
  std::unique_lock lock(m_mutex);
  return m_postedCv.wait_for(lock, wait, [&] { return m_posted; });
}

void killStalledDownload(RateLimitedReader& reader, StopSignal& stop, std::chrono::milliseconds interval) {
  int64_t previous = reader.Count();
  while (!stop.WaitFor(interval)) {
    const int64_t now = reader.Count();
    if (now == previous) {
      logger::CommonLogger().Println("Stalled download.");
      reader.Close();
      return;
    }
    previous = now;
  }
}

}  // namespace qvutils::http
