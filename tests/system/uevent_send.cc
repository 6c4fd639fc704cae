// Sends one uevent message to netlink group 2 of the current network namespace, as udev would,
// so tests can drive the daemon's event source. Needs root (CAP_NET_ADMIN) to send to the group.
//
//   uevent_send [--form udev|kernel] [--uid N] [--gid N] NAME=VALUE...
//   uevent_send --raw FILE [--uid N] [--gid N]
//
// --form chooses the libudev form (default) or the kernel form "ACTION@DEVPATH\0...", whose header
// is taken from the ACTION and DEVPATH properties; properties go out in the order given, and
// leaving out ACTION or DEVPATH makes a malformed message on purpose. --raw sends a file's bytes
// as they are (a captured message). --uid/--gid forge the sender's credentials.
#include <unistd.h>

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "uevent_sender.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: uevent_send [--form udev|kernel] [--uid N] [--gid N] NAME=VALUE...\n"
               "       uevent_send --raw FILE [--uid N] [--gid N]\n"
               "       uevent_send --batch FILE   (one udev-form message a line: NAME=VALUE separated by blanks)\n"
               "       --print-time prints the wall-clock time of the (last) send in microseconds\n");
  return 2;
}

int64_t nowMicros() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

bool parseId(const char* text, unsigned& out) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || v > 0xFFFFFFFFul) return false;
  out = static_cast<unsigned>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string form = "udev";
  std::optional<std::string> rawFile, batchFile;
  bool printTime = false;
  std::optional<unsigned> uid, gid;
  qvtest::UEventProperties props;

  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--form" && hasValue) {
      form = argv[++i];
      if (form != "udev" && form != "kernel") return usage();
    } else if (arg == "--raw" && hasValue) {
      rawFile = argv[++i];
    } else if (arg == "--batch" && hasValue) {
      batchFile = argv[++i];
    } else if (arg == "--print-time") {
      printTime = true;
    } else if ((arg == "--uid" || arg == "--gid") && hasValue) {
      unsigned v;
      if (!parseId(argv[++i], v)) return usage();
      (arg == "--uid" ? uid : gid) = v;
    } else if (const size_t eq = arg.find('='); eq != std::string_view::npos && eq > 0 && arg[0] != '-') {
      props.emplace_back(std::string(arg.substr(0, eq)), std::string(arg.substr(eq + 1)));
    } else {
      return usage();
    }
  }
  if (batchFile) {
    if (rawFile || !props.empty()) return usage();
    std::ifstream in(*batchFile);
    if (!in) {
      std::fprintf(stderr, "uevent_send: cannot read %s\n", batchFile->c_str());
      return 1;
    }
    std::string line;
    size_t sent = 0;
    while (std::getline(in, line)) {
      qvtest::UEventProperties batchProps;
      size_t start = 0;
      while (start < line.size()) {
        size_t end = line.find(' ', start);
        if (end == std::string::npos) end = line.size();
        const std::string item = line.substr(start, end - start);
        if (const size_t eq = item.find('='); eq != std::string::npos && eq > 0)
          batchProps.emplace_back(item.substr(0, eq), item.substr(eq + 1));
        start = end + 1;
      }
      if (batchProps.empty()) continue;
      const std::string err = qvtest::SendUEvent(qvtest::LibudevUEvent(batchProps));
      if (!err.empty()) {
        std::fprintf(stderr, "uevent_send: message %zu: %s\n", sent + 1, err.c_str());
        return 1;
      }
      ++sent;
    }
    if (printTime) std::printf("%lld\n", static_cast<long long>(nowMicros()));
    return 0;
  }
  if (rawFile.has_value() == !props.empty()) return usage();

  std::string message;
  if (rawFile) {
    std::ifstream in(*rawFile, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "uevent_send: cannot read %s\n", rawFile->c_str());
      return 1;
    }
    message.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else {
    message = form == "kernel" ? qvtest::KernelUEvent(props) : qvtest::LibudevUEvent(props);
  }

  std::optional<ucred> creds;
  if (uid || gid) creds = ucred{getpid(), uid.value_or(getuid()), gid.value_or(getgid())};
  const int64_t sentAt = nowMicros();  // before the socket is even made: a conservative start
  const std::string err = qvtest::SendUEvent(message, creds);
  if (!err.empty()) {
    std::fprintf(stderr, "uevent_send: %s\n", err.c_str());
    return 1;
  }
  if (printTime) std::printf("%lld\n", static_cast<long long>(sentAt));
  return 0;
}
