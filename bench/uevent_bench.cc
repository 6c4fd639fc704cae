// Parse-and-match throughput of the daemon's event path: every message the kernel or udev
// multicasts is parsed and tested against the policy; only accepted ones go further.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/system/uevent_sender.h"
#include "usb/agent/policy.h"
#include "usb/agent/uevent.h"

namespace {

using qvtest::LibudevUEvent;
using qvtest::UEventProperties;

// Binary mode and istreambuf_iterator keep the bytes as they are, including whitespace and the NUL
// bytes that separate the fields of a uevent message. A file that cannot be opened throws, and
// nothing here catches it, so the run ends instead of measuring a shorter mix.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Decodes and compiles usb.json so that the packaged rules are measured, and turns a failure of
// either step into an exception. QV_PACKAGING_DIR must be a string literal, as it is joined to the
// file name at compile time.
qvusbagent::CompiledMatcher shippedPolicy() {
  qvusbagent::RuleSet rules;
  if (auto err = qvusbagent::DecodeRuleSet(readFile(QV_PACKAGING_DIR "/usb.json"), rules); !err.Ok())
    throw std::runtime_error(err.Message);
  auto compiled = qvusbagent::Compile(rules);
  if (!compiled) throw std::runtime_error(compiled.error().Message);
  // *compiled is not a plain local name, so returning it without std::move would ask for a copy.
  return std::move(*compiled);
}

// Puts four fixed properties first, then more in its given order, then two closing ones: the bind
// event below brings three of its own and ends up with 4 + 3 + 2 = 9. Duplicates are not checked,
// so a key repeated in more would appear twice.
UEventProperties udevEvent(std::string action, std::string devpath, std::string subsystem, UEventProperties more) {
  UEventProperties p = {{"UDEV_DATABASE_VERSION", "1"},
                        {"ACTION", std::move(action)},
                        {"DEVPATH", std::move(devpath)},
                        {"SUBSYSTEM", std::move(subsystem)}};
  p.insert(p.end(), more.begin(), more.end());
  p.push_back({"SEQNUM", "4711"});
  p.push_back({"USEC_INITIALIZED", "9871352250"});
  return p;
}

// What a busy desktop sees: genuine captures and the other events of plugging things in.
std::vector<std::string> nonMatchingMix() {
  std::vector<std::string> mix;
  for (const char* f : {"udev-add-block-disk-vda.bin", "udev-add-net-enp0s3.bin", "udev-add-other.bin",
                        "kernel-add-block-disk-vda.bin", "kernel-add-block-loop0.bin"})
    mix.push_back(readFile(std::string(QV_AGENT_TESTDATA "/") + f));
  const std::string usb = "/devices/pci0000:00/0000:00:14.0/usb1/1-2";
  mix.push_back(LibudevUEvent(udevEvent("add", usb, "usb",
                                        {{"DEVTYPE", "usb_device"},
                                         {"ID_VENDOR_ID", "046d"},
                                         {"ID_MODEL_ID", "c31c"},
                                         {"ID_MODEL", "USB_Keyboard"},
                                         {"ID_BUS", "usb"},
                                         {"DRIVER", "usb"}})));
  mix.push_back(LibudevUEvent(udevEvent("bind", usb + "/1-2:1.0", "usb",
                                        {{"DEVTYPE", "usb_interface"}, {"DRIVER", "usbhid"}, {"INTERFACE", "3/1/1"}})));
  mix.push_back(LibudevUEvent(udevEvent("add", usb + "/1-2:1.0/0003:046D:C31C.0001/input/input7/event4", "input",
                                        {{"DEVNAME", "/dev/input/event4"},
                                         {"ID_INPUT", "1"},
                                         {"ID_INPUT_KEYBOARD", "1"},
                                         {"ID_BUS", "usb"},
                                         {"ID_VENDOR_ID", "046d"},
                                         {"ID_MODEL_ID", "c31c"}})));
  mix.push_back(
      LibudevUEvent(udevEvent("change", "/devices/LNXSYSTM:00/LNXSYBUS:00/PNP0C0A:00/power_supply/BAT0", "power_supply",
                              {{"POWER_SUPPLY_CAPACITY", "87"}, {"POWER_SUPPLY_STATUS", "Discharging"}})));
  // Has the path, bus, type and ids of usbDiskAdd but ACTION remove, so a match on those shared
  // properties alone would fail this benchmark.
  mix.push_back(LibudevUEvent(udevEvent(
      "remove", "/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb", "block",
      {{"DEVTYPE", "disk"},
       {"ID_BUS", "usb"},
       {"ID_TYPE", "disk"},
       {"ID_VENDOR_ID", "0781"},
       {"ID_MODEL_ID", "5567"}})));
  // Also an added disk, but on the ata bus: being a new disk must not be enough to match.
  mix.push_back(LibudevUEvent(
      udevEvent("add", "/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda", "block",
                {{"DEVTYPE", "disk"},
                 {"ID_BUS", "ata"},
                 {"ID_TYPE", "disk"},
                 {"ID_MODEL", "Samsung_SSD_860"},
                 {"ID_SERIAL", "S3Z9NB0K123456"}})));
  return mix;
}

std::string usbDiskAdd() {
  return LibudevUEvent(
      udevEvent("add", "/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb", "block",
                {{"DEVNAME", "/dev/sdb"},
                 {"DEVTYPE", "disk"},
                 {"ID_BUS", "usb"},
                 {"ID_TYPE", "disk"},
                 {"ID_VENDOR_ID", "0781"},
                 {"ID_MODEL_ID", "5567"},
                 {"ID_SERIAL", "SanDisk_Cruzer_Blade_4C530001"}}));
}

void run(benchmark::State& state, const std::vector<std::string>& messages, bool expectMatch) {
  // Compiled ahead of the loop because the library times the loop alone; reading and compiling the
  // rules stay out of the figures.
  const qvusbagent::CompiledMatcher matcher = shippedPolicy();
  qvusbagent::UEventView view;
  int64_t matched = 0;
  for (auto _ : state) {
    for (const auto& m : messages) {
      // A message that does not parse adds nothing to matched, so in the matching run it leaves
      // the total short and the check below reports it.
      if (!qvusbagent::ParseUEvent(m, view).Ok()) continue;
      matched += matcher.Match(view.action, view.properties);
    }
  }
  const int64_t events = static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(messages.size());
  // With 1000 iterations the eleven messages of the mix give 11000 events and need matched to be
  // 0, while the single disk message gives 1000 and needs 1000. Any other total marks the run as
  // an error.
  if (expectMatch ? matched != events : matched != 0) state.SkipWithError("unexpected match result");
  // Counting messages, not passes over the list, keeps the rates of the two benchmarks comparable
  // although their lists differ in length.
  state.SetItemsProcessed(events);
}

void BM_ParseAndMatch_NonMatching(benchmark::State& state) { run(state, nonMatchingMix(), false); }
void BM_ParseAndMatch_UsbDiskAdd(benchmark::State& state) { run(state, {usbDiskAdd()}, true); }

BENCHMARK(BM_ParseAndMatch_NonMatching);
BENCHMARK(BM_ParseAndMatch_UsbDiskAdd);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
