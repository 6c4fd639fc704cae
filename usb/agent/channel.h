// An unbuffered channel between two threads: Send waits until a receiver has taken the value
// (or the channel is closed), so a producer never runs ahead of the consumer.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace qvusbagent {

template <class T>
class Channel {
 public:
  // Hands v to a receiver; false when the channel was closed first.
  bool Send(T v) {
    std::unique_lock lock(m_mutex);
    m_sendable.wait(lock, [&] { return m_closed || !m_slot; });
    if (m_closed) return false;
    m_slot.emplace(std::move(v));
    const unsigned long ticket = ++m_sent;
    m_receivable.notify_one();
    m_taken.wait(lock, [&] { return m_closed || m_received >= ticket; });
    return m_received >= ticket;
  }

  // The next value; none once the channel is closed and empty.
  std::optional<T> Receive() {
    std::unique_lock lock(m_mutex);
    m_receivable.wait(lock, [&] { return m_closed || m_slot; });
    if (!m_slot) return std::nullopt;
    std::optional<T> v = std::move(m_slot);
    m_slot.reset();
    ++m_received;
    m_taken.notify_all();
    m_sendable.notify_one();
    return v;
  }

  void Close() {
    std::lock_guard lock(m_mutex);
    m_closed = true;
    m_receivable.notify_all();
    m_sendable.notify_all();
    m_taken.notify_all();
  }

 private:
  std::mutex m_mutex;  // guards everything below
  std::condition_variable m_sendable, m_receivable, m_taken;
  std::optional<T> m_slot;
  unsigned long m_sent = 0;
  unsigned long m_received = 0;
  bool m_closed = false;
};

}  // namespace qvusbagent
