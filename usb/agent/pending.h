// The accepted events waiting for their handling: each is handled one second after its own
// arrival, in arrival order, on a handler thread of its own, so the event loop never waits and a
// burst of one device does not hold back another device's event. What waits is bounded: one event
// per USB device (an event that blocks takes the place of one that does not) and an overall cap;
// what is dropped is logged.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include "usb/agent/event.h"

namespace qvusbagent {

struct PendingLimits {
  std::chrono::milliseconds delay{1000};  // from an event's arrival to its handling
  // Far more devices than are ever plugged in within one second.
  size_t maxPending = 256;
};

class PendingEvents {
 public:
  using Clock = std::chrono::steady_clock;
  using Handler = std::function<void(const UEvent&)>;

  explicit PendingEvents(Handler handler, PendingLimits limits = {});
  // Drops what is still waiting and waits for a handling under way.
  ~PendingEvents();
  PendingEvents(const PendingEvents&) = delete;
  PendingEvents& operator=(const PendingEvents&) = delete;

  // Takes an event that arrived at `arrival`; false when it was dropped (logged).
  bool Add(UEvent event, Clock::time_point arrival);

  // Waits until nothing waits or is being handled (for tests).
  void WaitIdle();

 private:
  struct Entry {
    Clock::time_point due;
    std::string key;  // the USB device, or the ids of an event below none
    bool blocks;      // ShouldBlock: such an event is kept before one that blocks nothing
    UEvent event;
  };
  void run();

  Handler m_handler;
  PendingLimits m_limits;
  std::mutex m_mutex;  // guards m_queue, m_keys, m_handling and m_stop
  std::condition_variable m_changed;
  std::deque<Entry> m_queue;  // in arrival order, so in due order
  std::unordered_set<std::string> m_keys;
  bool m_handling = false;
  bool m_stop = false;
  std::thread m_thread;  // started last: run() uses everything above
};

}  // namespace qvusbagent
