#include "usb/agent/pending.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "usb/agent/blocking.h"
#include "usb/agent/state.h"

namespace qvusbagent {

namespace {

// An event below a USB device is known by that device; one below none (a broad policy's) by its ids.
std::string pendingKey(const UEvent& event) {
  std::string key(UsbDeviceOfDevpath(event.devpath));
  if (key.empty()) key = "ids " + event.Get("ID_VENDOR_ID") + ":" + event.Get("ID_MODEL_ID");
  return key;
}

void logDropped(const UEvent& event, const char* why) {
  Log().Println("Dropped uevent", event.action + "@" + event.devpath, why);
}

constexpr const char* kSameDevicePending = "(an event of the same device is pending)";
constexpr const char* kTooMany = "(too many events are pending)";
constexpr const char* kReplaced = "(an event of the same device that blocks takes its place)";

}  // namespace

PendingEvents::PendingEvents(Handler handler, PendingLimits limits)
    : m_handler(std::move(handler)), m_limits(limits), m_thread([this] { run(); }) {}

PendingEvents::~PendingEvents() {
  {
    std::lock_guard lock(m_mutex);
    m_stop = true;
  }
  m_changed.notify_all();
  m_thread.join();
}

bool PendingEvents::Add(UEvent event, Clock::time_point arrival) {
  const bool blocks = ShouldBlock(event);
  std::string key = pendingKey(event);
  std::unique_lock lock(m_mutex);
  // The one entry that must make room for this event, when one must.
  auto victim = m_queue.end();
  const char* why = nullptr;
  if (m_keys.count(key) != 0) {
    victim = std::find_if(m_queue.begin(), m_queue.end(), [&](const Entry& e) { return e.key == key; });
    why = kReplaced;
    // The pending event of the device is handled first; this one would then be a repeat, or block
    // nothing, unless it blocks and the pending one does not.
    if (!blocks || victim->blocks) {
      lock.unlock();
      logDropped(event, kSameDevicePending);
      return false;
    }
  } else if (m_queue.size() >= m_limits.maxPending) {
    victim = std::find_if(m_queue.begin(), m_queue.end(), [](const Entry& e) { return !e.blocks; });
    why = kTooMany;
    if (!blocks || victim == m_queue.end()) {
      lock.unlock();
      logDropped(event, kTooMany);
      return false;
    }
  }
  std::optional<UEvent> dropped;
  if (victim != m_queue.end()) {
    dropped = std::move(victim->event);
    m_keys.erase(victim->key);
    m_queue.erase(victim);
  }
  m_keys.insert(key);
  m_queue.push_back(Entry{arrival + m_limits.delay, std::move(key), blocks, std::move(event)});
  lock.unlock();
  m_changed.notify_all();
  if (dropped) logDropped(*dropped, why);
  return true;
}

void PendingEvents::WaitIdle() {
  std::unique_lock lock(m_mutex);
  m_changed.wait(lock, [&] { return m_queue.empty() && !m_handling; });
}

void PendingEvents::run() {
  std::unique_lock lock(m_mutex);
  while (!m_stop) {
    if (m_queue.empty()) {
      m_changed.wait(lock);
      continue;
    }
    const Clock::time_point due = m_queue.front().due;
    if (Clock::now() < due) {
      m_changed.wait_until(lock, due);
      continue;
    }
    Entry entry = std::move(m_queue.front());
    m_queue.pop_front();
    m_keys.erase(entry.key);
    m_handling = true;
    lock.unlock();
    m_handler(entry.event);
    lock.lock();
    m_handling = false;
    m_changed.notify_all();
  }
}

}  // namespace qvusbagent
