/*
 * Lists present devices with two threads joined by an unbuffered channel: a walker reads the
 * "uevent" files below the root, adds the subsystem and filters, while the calling thread prints
 * what it receives. Walk and matcher failures travel through the same channel as the devices.
 * Closing the channel ends the printing loop, whether the walker finished or a termination signal
 * arrived.
 */
#include "usb/agent/info.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "qvutils/base/textform.h"
#include "usb/agent/signals.h"
#include "usb/agent/state.h"

namespace qvusbagent {

namespace fs = std::filesystem;

namespace {

qvutils::errors::Error walkFailure(const std::string& root, const std::error_code& ec) {
  return {"Unable to walk " + root + ": " + ec.message(), -1};
}

bool readProperties(const fs::path& ueventFile, std::map<std::string, std::string>& props) {
  std::ifstream in(ueventFile);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    // Only the first = splits, so "A=b=c" gives A the value "b=c"; a repeated name keeps its last
    // value.
    size_t eq = line.find('=');
    if (eq == std::string::npos) break;
    props[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return true;
}

}  // namespace

void WalkPresentDevices(const std::string& root, const CompiledMatcher* matcher, Channel<PresentItem>& sink,
                        const std::atomic<bool>& quit) {
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  if (ec) {
    sink.Send(walkFailure(root, ec));
    sink.Close();
    return;
  }
  for (; !ec && it != end && !quit.load(); it.increment(ec)) {
    if (it->path().filename() != "uevent" || !it->is_regular_file(ec)) continue;
    PresentDevice device;
    device.directory = it->path().parent_path().string();
    if (!readProperties(it->path(), device.properties)) continue;  // e.g. not readable
    char target[4096];
    ssize_t n = ::readlink((device.directory + "/subsystem").c_str(), target, sizeof target - 1);
    // readlink adds no terminating NUL, so n bounds the text; a target of "../../../bus/usb" gives
    // "usb".
    if (n > 0) device.properties["SUBSYSTEM"] = fs::path(std::string(target, static_cast<size_t>(n))).filename();
    if (matcher) {
      PropertiesView view;
      for (const auto& [k, v] : device.properties) view.items.emplace_back(k, v);
      if (!matcher->MatchEnv(view)) continue;
    }
    if (!sink.Send(std::move(device))) break;
  }
  // A failed increment ends the loop with ec set; after quit the failure no longer matters.
  if (ec && !quit.load()) sink.Send(walkFailure(root, ec));
  sink.Close();
}

void info(const RuleSet& rules, const std::string& root) {
  Log().Println("Get existing devices...");
  // Never freed, because the signal task is not joined here and may use them after info returns.
  static Channel<PresentItem>* devices = new Channel<PresentItem>;
  static std::atomic<bool>* quit = new std::atomic<bool>(false);
  static const qvutils::errors::Result<CompiledMatcher> compiled = Compile(rules);

  std::thread walker;
  if (compiled) {
    walker = std::thread([root] { WalkPresentDevices(root, &*compiled, *devices, *quit); });
  } else {
    // No device can be listed without a matcher.
    walker = std::thread([] {
      devices->Send(qvutils::errors::Error{"Wrong matcher, err: " + compiled.error().Message, -1});
      devices->Close();
    });
  }
  StartSignalTask("Exiting info mode...", [] {
    // The flag stops the walk at its next step; Close then wakes a walker waiting in Send, which
    // would otherwise block the join.
    quit->store(true);
    devices->Close();
  });

  while (std::optional<PresentItem> item = devices->Receive()) {
    if (!item->Ok()) {
      WriteStderrLine("ERROR: " + item->error().Message);
    } else {
      const PresentDevice& d = item->value();
      WriteStderrLine(qvutils::Sprintf("Detect device at %s with env %v\n", d.directory, d.properties));
    }
  }
  walker.join();
  WriteStderrLine("Finished processing existing devices");
}

}  // namespace qvusbagent
