// The uevent source: a netlink kobject-uevent socket on udev's multicast group, and the reader task
// that receives messages, keeps only those of the kernel or a root sender, parses and filters them
// with the rule matcher, and hands accepted events and failures to the event loop.
#pragma once

#include <cstdint>
#include <mutex>
#include <thread>

#include "qvutils/base/wholefile.h"
#include "qvutils/errors/errors.h"
#include "usb/agent/channel.h"
#include "usb/agent/event.h"
#include "usb/agent/policy.h"

namespace qvusbagent {

// What the reader hands to the loop: an accepted event, or a failure to report.
using SourceItem = qvutils::errors::Result<UEvent>;

// udev republishes processed events, with their properties, on this group (the kernel uses 1).
inline constexpr uint32_t kUdevMulticastGroup = 2;
// Room for bursts (a hub full of disks, a device that keeps re-enumerating) that arrive faster than
// the reader parses and the loop logs them.
inline constexpr int kReceiveBufferBytes = 128 * 1024 * 1024;

class UEventSource {
 public:
  UEventSource() = default;
  ~UEventSource();
  UEventSource(const UEventSource&) = delete;
  UEventSource& operator=(const UEventSource&) = delete;

  // Opens the socket on the udev group, asking for a receive buffer of that size; the failure
  // when it cannot. Already open: no-op.
  qvutils::errors::Error Open(int receiveBufferBytes = kReceiveBufferBytes);

  // Starts the reader task. Accepted events reach sink as values, failures as errors: a parse
  // failure or a dropped message is reported and reading goes on; a receive failure is reported
  // and ends the task, as does a closed sink. Without an open socket the task reports one receive
  // failure and ends. matcher must outlive the task (until Quit or Close). Returns the failure
  // when a task is already running or cannot be started.
  qvutils::errors::Error Monitor(Channel<SourceItem>& sink, const CompiledMatcher& matcher);

  // Tells the reader task to stop and waits for it. A task waiting in Send stops once the loop
  // has taken its item or the sink is closed.
  void Quit();
  // Quits, then closes the socket.
  void Close();

 private:
  static void read(Channel<SourceItem>& sink, const CompiledMatcher& matcher, int sock, int wake);

  std::mutex m_mutex;  // guards m_socket, m_wake and m_reader
  qvutils::FileDescriptor m_socket;
  qvutils::FileDescriptor m_wake;  // eventfd, made readable by Quit to wake the reader's poll
  std::thread m_reader;
};

}  // namespace qvusbagent
