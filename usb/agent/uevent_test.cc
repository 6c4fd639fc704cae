/*
 * Tests the parser on captured and hand-built messages, and the reader task on a real netlink
 * socket. The parser tests run tables of cases through ParseUEvent. Two of the reader tests run in
 * a private network namespace: they compile rules, open the socket, start the reader, send
 * messages and then check what comes out of the channel, in order. Those two need root and are
 * skipped without it, or fail when CI is set. A Watchdog bounds their waiting.
 */
#include "usb/agent/uevent.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "tests/system/uevent_sender.h"
#include "usb/agent/uevent_source.h"

namespace qvusbagent {
namespace {

using namespace std::string_literals;

// Uses EXPECT because gtest's ASSERT macros need a void function. A missing file therefore yields
// an empty string, and the caller fails later as well.
std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(QV_AGENT_TESTDATA) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << "missing fixture " << name;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes value in host byte order, which is right for the header fields except the magic. The four
// bytes at offset must already exist.
void patch32(std::string& message, size_t offset, uint32_t value) {
  std::memcpy(message.data() + offset, &value, sizeof value);
}

// A libudev message whose properties are the raw bytes items (NULs included).
std::string udevRaw(std::string_view items) {
  std::string m = qvtest::LibudevUEvent({});
  m += items;
  // 20 is the offset of propertiesLength: 8 bytes of prefix, then magic, headerSize and
  // propertiesOffset of 4 bytes each.
  patch32(m, 20, static_cast<uint32_t>(items.size()));
  return m;
}

// DEVPATH must stay the second entry, because the overrun test replaces props[1]. The rules of the
// reader tests select on ID_TYPE.
const qvtest::UEventProperties kUsbDisk = {{"ACTION", "add"},        {"DEVPATH", "/devices/usb1/1-1"},
                                           {"SUBSYSTEM", "block"},   {"ID_TYPE", "disk"},
                                           {"ID_VENDOR_ID", "0781"}, {"ID_MODEL_ID", "5567"}};

TEST(ParseUEventTest, GenuineCaptures) {
  struct Case {
    const char* file;
    const char* action;
    const char* devpath;
    size_t count;
    const char* key;  // one property worth checking, and the last one (cut messages lose it)
    const char* value;
    const char* lastKey;
    const char* lastValue;
  };
  const Case cases[] = {
      {"udev-add-block-disk-vda.bin", "add", "/devices/pci0000:00/0000:00:02.0/virtio1/block/vda", 15, "DEVNAME",
       "/dev/vda", "UDEV_WORKER_ERRNO_NAME", "EPERM"},
      {"udev-add-net-enp0s3.bin", "add", "/devices/pci0000:00/0000:00:03.0/virtio2/net/enp0s3", 29,
       "ID_MODEL_FROM_DATABASE", "Virtio 1.0 network device", "INTERFACE_OLD", "eth0"},
      {"udev-add-other.bin", "change", "/devices/virtual/mem/null", 11, "DEVMODE", "0666", "MINOR", "3"},
      {"kernel-add-block-disk-vda.bin", "add", "/devices/pci0000:00/0000:00:02.0/virtio1/block/vda", 10, "DEVNAME",
       "vda", "SEQNUM", "902"},
      {"kernel-add-block-loop0.bin", "add", "/devices/virtual/block/loop0", 10, "DEVTYPE", "disk", "SEQNUM", "903"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // view points into message, so message has to live until the last comparison.
    const std::string message = readFixture(c.file);
    UEventView view;
    ASSERT_TRUE(ParseUEvent(message, view).Ok());
    EXPECT_EQ(view.action, c.action);
    EXPECT_EQ(view.devpath, c.devpath);
    // ASSERT, because back() below must not run on an empty list.
    ASSERT_EQ(view.properties.items.size(), c.count);
    EXPECT_EQ(view.properties.Get(c.key), c.value);
    EXPECT_EQ(view.properties.items.back(), PropertyView(c.lastKey, c.lastValue));

    // The loop logs the kernel text form: for a kernel message that is the message itself, and
    // for any message it must read back as the same event.
    const std::string text = UEvent::From(view).KernelText();
    // The file name's prefix selects this check. A libudev capture has a binary header that the
    // text form does not reproduce, so it is compared after parsing only.
    if (std::string_view(c.file).starts_with("kernel")) {
      EXPECT_EQ(text, message);
    }
    UEventView again;
    ASSERT_TRUE(ParseUEvent(text, again).Ok());
    EXPECT_EQ(again.action, view.action);
    EXPECT_EQ(again.devpath, view.devpath);
    EXPECT_EQ(again.properties.items, view.properties.items);
  }
}

TEST(ParseUEventTest, AcceptsUnusualButValidMessages) {
  // The fixed part is 10 bytes (add@/d, NUL, X=, NUL), so the value gets 65526 and the whole
  // message is exactly 65536 bytes, the largest size accepted.
  const std::string bigValue(kMaxUEventSize - "add@/d\0X=\0"s.size(), 'v');
  std::string manyItems;
  // Builds K0 to K1023, 1024 items of about 7 KB in total, so the property count is at its limit
  // while the size is far below its own.
  for (size_t i = 0; i < kMaxUEventProperties; ++i) manyItems += "K" + std::to_string(i) + "=v"s + '\0';
  struct Case {
    const char* name;
    std::string message;
    const char* action;
    const char* devpath;
    const char* key;
    std::string value;
  };
  // The s suffix keeps the embedded NULs; a plain literal would end at the first one. In the
  // upper-case row the action is reported as "add" while the ACTION property keeps "ADD".
  const Case cases[] = {
      {"upper-case udev ACTION", udevRaw("ACTION=ADD\0DEVPATH=/d\0"s), "add", "/d", "ACTION", "ADD"},
      {"value holding =", udevRaw("ACTION=bind\0DEVPATH=/d\0ID_X=a=b\0"s), "bind", "/d", "ID_X", "a=b"},
      {"empty value", "unbind@/d\0ID_SERIAL=\0"s, "unbind", "/d", "ID_SERIAL", ""},
      {"device path holding @", "move@/d@x\0"s, "move", "/d@x", "", ""},
      {"message of the largest size", "add@/d\0X="s + bigValue + '\0', "add", "/d", "X", bigValue},
      {"largest property count", "offline@/d\0"s + manyItems, "offline", "/d", "K1023", "v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UEventView view;
    ASSERT_TRUE(ParseUEvent(c.message, view).Ok());
    EXPECT_EQ(view.action, c.action);
    EXPECT_EQ(view.devpath, c.devpath);
    // An empty key marks a row that has no property to check.
    if (*c.key) {
      std::string_view value;
      // Find reports presence apart from the value, so ID_SERIAL must be there even though its
      // value is empty.
      ASSERT_TRUE(view.properties.Find(c.key, value));
      EXPECT_EQ(value, c.value);
    }
  }
}

TEST(ParseUEventTest, RejectsMalformedMessages) {
  const std::string good = qvtest::LibudevUEvent(kUsbDisk);
  // Changes one header field of an otherwise valid message, so a rejection can be traced to that
  // field. The offsets are 8 for the magic, 12 for the header size, 16 for the properties offset
  // and 20 for their length.
  auto withField = [&](size_t offset, uint32_t value) {
    std::string m = good;
    patch32(m, offset, value);
    return m;
  };
  std::string hostOrderMagic = good;
  const uint32_t magic = 0xFEEDCAFE;
  // Stored without htonl. On a little-endian machine the bytes are FE CA ED FE, which the parser
  // reads as 0xFECAEDFE.
  std::memcpy(hostOrderMagic.data() + 8, &magic, sizeof magic);
  std::string tooMany = "add@/d\0"s;
  // The <= makes 1025 items, one over the limit. At 4 bytes an item the message stays near 4 KB,
  // so the size check does not reject it first.
  for (size_t i = 0; i <= kMaxUEventProperties; ++i) tooMany += "A=b"s + '\0';

  struct Case {
    const char* name;
    std::string message;
    const char* reason;  // expected within the returned reason
  };
  // The wrong magic 0x12345678 is written in host order and read in network order, hence
  // 0x78563412 in the reason on a little-endian machine. The action with a suffix guards against
  // matching by prefix. The huge message has 65546 bytes: 9 before the value, 65536 in it and the
  // last NUL.
  const Case cases[] = {
      {"empty", "", "empty message"},
      {"truncated libudev header", good.substr(0, 30), "truncated libudev header (30 bytes)"},
      {"wrong magic", withField(8, 0x12345678), "wrong libudev magic 0x78563412"},
      {"magic in host order", hostOrderMagic, "wrong libudev magic"},
      {"properties offset past the end", withField(16, static_cast<uint32_t>(good.size() + 1)), "out of range"},
      {"properties offset inside the header", withField(16, 8), "out of range"},
      {"header size too small", withField(12, 8), "out of range"},
      {"properties length past the end", withField(20, static_cast<uint32_t>(good.size())), "out of range"},
      // Wraps to a small end in 32 bits: must not pass as in range.
      {"properties length wrapping", withField(20, 0xFFFFFFF0u), "out of range"},
      {"udev last property unterminated", udevRaw("ACTION=add\0DEVPATH=/d\0ID_TYPE=disk"s),
       "property \"ID_TYPE=disk\" has no NUL terminator"},
      {"kernel last property unterminated", "add@/d\0ID_TYPE=disk"s, "has no NUL terminator"},
      {"kernel header unterminated", "add@/devices/x", "header \"add@/devices/x\" has no NUL terminator"},
      {"kernel header without @", "add/devices/x\0A=b\0"s, "has no \"@\""},
      {"kernel unknown action", "attack@/d\0A=b\0"s, "unknown action \"attack\""},
      {"kernel action with a suffix", "added@/d\0"s, "unknown action"},
      {"kernel empty device path", "add@\0A=b\0"s, "empty device path"},
      {"udev unknown action", udevRaw("ACTION=frobnicate\0DEVPATH=/d\0"s), "unknown action \"frobnicate\""},
      {"udev missing ACTION", udevRaw("DEVPATH=/d\0SUBSYSTEM=block\0"s), "missing ACTION"},
      {"udev missing DEVPATH", udevRaw("ACTION=add\0SUBSYSTEM=block\0"s), "missing DEVPATH"},
      {"udev property without =", udevRaw("ACTION=add\0DEVPATH=/d\0NOEQUALS\0"s), "malformed property \"NOEQUALS\""},
      {"kernel property without =", "add@/d\0NOEQUALS\0"s, "malformed property \"NOEQUALS\""},
      {"property without name", "add@/d\0=value\0"s, "malformed property \"=value\""},
      {"empty item", "add@/d\0A=b\0\0"s, "malformed property \"\""},
      {"control bytes are escaped", "add@/d\0\x1b[2J\0"s, "malformed property \"\\x1b[2J\""},
      {"huge message", "add@/d\0X="s + std::string(kMaxUEventSize, 'v') + '\0', "bytes exceeds 65536"},
      {"too many properties", tooMany, "more than 1024 properties"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UEventView view;
    const qvutils::errors::Error reason = ParseUEvent(c.message, view);
    ASSERT_FALSE(reason.Ok());
    // A substring is compared, so a row can name just the telling part of the reason.
    EXPECT_NE(reason.Message.find(c.reason), std::string::npos) << reason.Message;
  }
}

// The larger message comes first: its 29 properties leave room for the 10 of the second. An
// unchanged data pointer then shows that the second parse did not reallocate.
TEST(ParseUEventTest, ReusesPropertyStorage) {
  const std::string big = readFixture("udev-add-net-enp0s3.bin");
  const std::string small = readFixture("kernel-add-block-loop0.bin");
  UEventView view;
  ASSERT_TRUE(ParseUEvent(big, view).Ok());
  const PropertyView* storage = view.properties.items.data();
  ASSERT_TRUE(ParseUEvent(small, view).Ok());
  EXPECT_EQ(view.properties.items.data(), storage);
  EXPECT_EQ(view.properties.items.size(), 10u);
}

// The item's failure text, or a description of what arrived instead.
std::string failureText(const std::optional<SourceItem>& item) {
  // Also what a test sees once the watchdog has closed the channel, so a timeout shows up as such
  // in the failure message.
  if (!item) return "<channel closed>";
  if (!item->Ok()) return item->error().Message;
  return "<event " + item->value().devpath + ">";
}

// The pointer refers into item and must be fetched again after item is assigned. It is null for a
// failure and for a closed channel.
const UEvent* eventOf(const std::optional<SourceItem>& item) { return item && item->Ok() ? &item->value() : nullptr; }

TEST(UEventSourceTest, WithoutSocketReportsOneReceiveFailure) {
  UEventSource source;
  CompiledMatcher matcher;
  Channel<SourceItem> sink;
  // Monitor succeeds without an open socket; the failure arrives through the channel, from the
  // reader task.
  ASSERT_TRUE(source.Monitor(sink, matcher).Ok());
  EXPECT_EQ(failureText(sink.Receive()), "Unable to read uevent, err: the netlink socket is not open");
  // Joins the reader, which holds references to sink and matcher, before those are destroyed.
  source.Quit();
  sink.Close();
  EXPECT_EQ(sink.Receive(), std::nullopt);
}

// Closes the channel after a while unless disarmed, so a missing item fails the test instead of
// hanging it.
class Watchdog {
 public:
  explicit Watchdog(Channel<SourceItem>& ch)
      : m_thread([this, &ch] {
          std::unique_lock lock(m_mutex);
          // The predicate covers both early cases: a spurious wakeup does not close the channel,
          // and a destructor that ran before this wait began ends it at once. The 20 seconds are
          // for the whole test, not for one item.
          if (!m_done.wait_for(lock, std::chrono::seconds(20), [this] { return m_disarmed; })) ch.Close();
        }) {}
  ~Watchdog() {
    {
      // The flag is set under the mutex so the change cannot fall between the thread's check and
      // its wait. The notification would then be lost and the join would last until the timeout.
      std::lock_guard lock(m_mutex);
      m_disarmed = true;
    }
    m_done.notify_all();
    m_thread.join();
  }

 private:
  std::mutex m_mutex;  // guards m_disarmed
  std::condition_variable m_done;
  bool m_disarmed = false;
  // Declared last, so the mutex, the condition and the flag exist before the thread uses them.
  std::thread m_thread;
};

// Runs body on a thread of its own in a new network namespace (a thread's network namespace is
// its own), so its sockets see only this test's messages and the rest of the binary stays in the
// host's namespace. Returns why that is impossible here, empty when body ran.
std::string runInPrivateNetns(const std::function<void()>& body) {
  if (geteuid() != 0) return "needs root for a private network namespace";
  std::string why;
  std::thread([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    // A failed ASSERT inside body returns from body only. gtest records the failure, and why stays
    // empty, so the caller does not take it for a missing namespace.
    body();
  }).join();
  return why;
}

// Seven messages are sent and six items come back: the partition event matches neither rule and
// leaves no trace, while the three bad messages are each reported in their place.
TEST(UEventSourceTest, DeliversOnlyMatchingEventsOfRootSenders) {
  const std::string why = runInPrivateNetns([] {
    RuleSet rules;
    rules.rules.push_back(Rule{"^add$", {{"ID_TYPE", "^disk$"}}});
    rules.rules.push_back(Rule{"change", {{"SUBSYSTEM", "^mem$"}}});
    qvutils::errors::Result<CompiledMatcher> compiled = Compile(rules);
    ASSERT_TRUE(compiled.Ok()) << compiled.error().Message;

    UEventSource source;
    ASSERT_TRUE(source.Open().Ok());
    Channel<SourceItem> sink;
    ASSERT_TRUE(source.Monitor(sink, *compiled).Ok());
    Watchdog watchdog(sink);

    auto replaced = [](qvtest::UEventProperties props, const std::string& name, const std::string& value) {
      // props is a copy, so kUsbDisk stays as it is. A name that is not in the list changes
      // nothing.
      for (auto& [k, v] : props)
        if (k == name) v = value;
      return props;
    };
    const qvtest::UEventProperties partition = replaced(kUsbDisk, "ID_TYPE", "partition");
    const qvtest::UEventProperties viaKernelForm = replaced(kUsbDisk, "DEVPATH", "/devices/usb1/1-2");
    std::string wrongMagic = qvtest::LibudevUEvent(kUsbDisk);
    // Byte 8 is the magic's most significant byte, as the magic is in network order, so 0xFEEDCAFE
    // becomes the 0x00edcafe expected below.
    wrongMagic[8] = 0;
    // 9 bytes before the value, 70000 in it and a final NUL make the 70010 bytes expected below,
    // more than the reader's buffer holds.
    const std::string tooLarge = "add@/d\0X="s + std::string(70000, 'v') + '\0';
    // Everything is queued before the reader's first item is taken, so the order of what arrives
    // shows what was dropped silently (the non-matching event) and what was reported.
    for (const std::string& message : {qvtest::LibudevUEvent(partition), qvtest::LibudevUEvent(kUsbDisk)})
      ASSERT_EQ(qvtest::SendUEvent(message), "");
    // The same message as the accepted one before it, so the sender's uid alone decides. A process
    // with root's capabilities may state another uid in the credentials it sends.
    ASSERT_EQ(qvtest::SendUEvent(qvtest::LibudevUEvent(kUsbDisk), ucred{getpid(), 1000, 1000}), "");
    // The reader picks the form by the message's prefix, not by its sender, so a root process may
    // send the kernel form too.
    ASSERT_EQ(qvtest::SendUEvent(qvtest::KernelUEvent(viaKernelForm)), "");
    ASSERT_EQ(qvtest::SendUEvent(wrongMagic), "");
    ASSERT_EQ(qvtest::SendUEvent(tooLarge), "");
    ASSERT_EQ(qvtest::SendUEvent(readFixture("udev-add-other.bin")), "");

    std::optional<SourceItem> item = sink.Receive();
    const UEvent* event = eventOf(item);
    ASSERT_NE(event, nullptr) << failureText(item);
    EXPECT_EQ(event->action, "add");
    EXPECT_EQ(event->devpath, "/devices/usb1/1-1");
    EXPECT_EQ(event->Get("ID_TYPE"), "disk");
    EXPECT_EQ(event->Get("ID_MODEL_ID"), "5567");

    item = sink.Receive();
    // rfind from position 0 tests for a prefix; the pid that follows differs from run to run.
    EXPECT_EQ(failureText(item).rfind("Dropped uevent, err: sender uid 1000 (pid ", 0), 0u) << failureText(item);

    item = sink.Receive();
    event = eventOf(item);
    ASSERT_NE(event, nullptr) << failureText(item);
    EXPECT_EQ(event->devpath, "/devices/usb1/1-2");
    EXPECT_EQ(event->KernelText(), qvtest::KernelUEvent(viaKernelForm));

    EXPECT_EQ(failureText(sink.Receive()), "Unable to parse uevent, err: wrong libudev magic 0x00edcafe");
    EXPECT_EQ(failureText(sink.Receive()),
              "Dropped uevent, err: message of 70010 bytes is larger than the 65536-byte buffer");

    item = sink.Receive();
    event = eventOf(item);
    ASSERT_NE(event, nullptr) << failureText(item);
    EXPECT_EQ(event->action, "change");
    EXPECT_EQ(event->devpath, "/devices/virtual/mem/null");

    // The reader now waits in poll; Quit must wake it.
    auto quit = std::async(std::launch::async, [&] { source.Quit(); });
    // A future from std::async waits in its destructor. It is destroyed before the watchdog, sink
    // and source, so the reader has been joined by then.
    EXPECT_EQ(quit.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "Quit did not end the reader";
  });
  if (!why.empty()) {
    const char* ci = std::getenv("CI");
    // FAIL returns from the test, so the skip below is not reached in CI. An empty CI variable
    // counts as unset.
    if (ci != nullptr && *ci != '\0') FAIL() << "the netlink test must run in CI: " << why;
    GTEST_SKIP() << why;
  }
}

TEST(UEventSourceTest, GoesOnAfterAReceiveBufferOverrun) {
  const std::string why = runInPrivateNetns([] {
    RuleSet rules;
    rules.rules.push_back(Rule{"^add$", {{"ID_TYPE", "^disk$"}}});
    qvutils::errors::Result<CompiledMatcher> compiled = Compile(rules);
    ASSERT_TRUE(compiled.Ok()) << compiled.error().Message;

    UEventSource source;
    // The kernel doubles the requested size for its own bookkeeping, to 8192 bytes. The properties
    // of one message take about 100 bytes, so 200 messages carry some 20000 bytes and cannot fit.
    ASSERT_TRUE(source.Open(/*receiveBufferBytes=*/4096).Ok());
    Channel<SourceItem> sink;
    ASSERT_TRUE(source.Monitor(sink, *compiled).Ok());
    Watchdog watchdog(sink);

    // Nobody takes the reader's first event yet: the burst behind it overruns the small buffer.
    auto disk = [](const std::string& devpath) {
      qvtest::UEventProperties props = kUsbDisk;
      props[1].second = devpath;
      return qvtest::LibudevUEvent(props);
    };
    constexpr int kBurst = 200;
    for (int i = 0; i < kBurst; ++i) ASSERT_EQ(qvtest::SendUEvent(disk("/devices/usb1/1-" + std::to_string(i))), "");

    // The kernel drops everything for the socket until its queue is empty again, so after the
    // report a marker is sent every 100 ms until one arrives.
    std::atomic<bool> markerSeen{false};
    std::thread marker;
    int events = 0, overruns = 0;
    std::string unexpected;
    for (;;) {
      std::optional<SourceItem> item = sink.Receive();
      if (!item) break;  // the watchdog: the marker never came
      if (const UEvent* event = eventOf(item)) {
        // The marker's arrival shows that the reader went on receiving after the overrun. It is
        // not counted in events.
        if (event->devpath == "/devices/usb9/9-1") break;
        ++events;
        continue;
      }
      const std::string text = failureText(item);
      // The && keeps overruns from counting other failures. A second overrun raises it to 2 and
      // lands in unexpected, and no second marker thread is started over the running one.
      if (text == "Lost uevents (receive buffer overrun), err: No buffer space available" && overruns++ == 0) {
        // Started from inside the private namespace, which a new thread inherits, so its messages
        // reach the socket under test.
        marker = std::thread([&] {
          while (!markerSeen.load()) {
            EXPECT_EQ(qvtest::SendUEvent(disk("/devices/usb9/9-1")), "");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        });
      } else {
        unexpected += text + "\n";
      }
    }
    // Set on either way out of the loop, because the marker thread runs until it sees the flag and
    // the join would otherwise hang. Without an overrun there is no thread to join.
    markerSeen = true;
    if (marker.joinable()) marker.join();
    EXPECT_EQ(overruns, 1);
    EXPECT_GT(events, 0);
    // Together with the check above, this shows that part of the burst arrived and part did not.
    EXPECT_LT(events, kBurst) << "some events were lost";
    EXPECT_EQ(unexpected, "");
    sink.Close();  // the reader may wait in Send with a later marker
    // Joins the reader while sink still exists: sink is declared after source and so is destroyed
    // before it.
    source.Quit();
  });
  // why is set only when the namespace could not be had, so a failure inside the body is not
  // turned into a skip.
  if (!why.empty()) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && *ci != '\0') FAIL() << "the netlink test must run in CI: " << why;
    GTEST_SKIP() << why;
  }
}

}  // namespace
}  // namespace qvusbagent
