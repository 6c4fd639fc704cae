#include "usb/agent/monitor.h"

#include <sys/prctl.h>

#include <thread>

#include "usb/agent/blocking.h"
#include "usb/agent/pending.h"
#include "usb/agent/signals.h"
#include "usb/agent/state.h"
#include "usb/agent/uevent_source.h"

namespace qvusbagent {

namespace {
// Lives for the program's life: the signal task quits it on the way out.
UEventSource& source() {
  static UEventSource* s = new UEventSource;
  return *s;
}
Channel<SourceItem>& channel() {
  static Channel<SourceItem>* c = new Channel<SourceItem>;
  return *c;
}
}  // namespace

void monitor(const RuleSet& rules) {
  Log().Println("Monitoring UEvent kernel message to user-space...");
  if (!source().Open().Ok()) Log().Println("Unable to connect to Netlink Kobject UEvent socket");

  // The matcher must outlive the reader task, which runs until the program ends.
  static const qvutils::errors::Result<CompiledMatcher> compiled = Compile(rules);
  if (!compiled) {
    // Without a matcher no event can be filtered; the sweep goes on and the daemon stays up.
    const std::string report = "Wrong matcher, err: " + compiled.error().Message;
    Log().Println(report);
    WriteStderrLine("ERROR: " + report);
  } else if (qvutils::errors::Error failure = source().Monitor(channel(), *compiled); !failure.Ok()) {
    WriteStderrLine("ERROR: " + failure.Message);
  }

  PrepareHandling();
  // Wake for a due event on time rather than within the default 50 us slack; the handler thread
  // started below inherits this.
  prctl(PR_SET_TIMERSLACK, 1000UL);
  // Never destroyed: the signal task ends the program while events may wait.
  static PendingEvents* const pending = new PendingEvents([](const UEvent& event) { processmessage(event); });
  StartSignalTask("Exiting monitor mode...", [] {
    channel().Close();
    source().Quit();
  });

  for (;;) {
    std::optional<SourceItem> item = channel().Receive();
    if (!item) {
      // Closed on the way out; wait for the signal task to end the program.
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    if (!item->Ok()) {
      WriteStderrLine("ERROR: " + item->error().Message);
      continue;
    }
    // The one-second pause counts from the event's arrival, not from after its log line.
    const auto arrival = std::chrono::steady_clock::now();
    Log().Println("uevent : ", "\n" + item->value().KernelText());
    pending->Add(std::move(item->value()), arrival);
  }
}

}  // namespace qvusbagent
