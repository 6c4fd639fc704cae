// The add-on end to end as an administrator deploys it, on its built-in defaults, in a sandbox
// that leaves this machine untouched: the management-server emulator program listens in the
// sandbox's network; a simulated agent directory holds the agent's settings and server details;
// the package tarball is unpacked with tar and usbsetup runs from the unpack directory on a
// Debian machine without systemd, so the SysV init script starts the daemon. Simulated USB
// sticks are plugged in (their device entries, then udev's events) and de-authorized, a keyboard
// stays usable, a media disk mounted before the start is caught by the daemon's sweep, the
// server hears "block", and unblock removes it all and reports "unblock". Every step prints one
// line with what it verified; a failed step prints what was expected and seen with the logs.
//
// With --root the same story runs over another Debian release's root file system (a copy-on-write
// overlay of it): the tarball is unpacked and its programs run with that system's files and
// libraries, while the emulator and the uevent sender, programs of this build, run on the host's
// files in the sandbox's network. --no-sweep leaves out the wait for the daemon's first sweep.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/system/agenttree.h"
#include "tests/system/commstree.h"
#include "tests/system/sandbox.h"
#include "tests/system/serverprogram.h"
#include "tests/system/unpackdir.h"
#include "tools/demo/account.h"

using namespace qvtest;
using qvdemo::Account;
using qvdemo::Seconds;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Where the installed add-on lives in the simulated agent directory.
const std::string kUsbDir = kDir + "/data/usb/";
const std::string kDaemon = kUsbDir + "qvusbagent";
const std::string kDaemonLog = kDir + "/logs/qvagentusb0.log";
const std::string kServiceSettings = "/etc/halvornagent/qvagentsettings.json";
const std::string kInitScript = "/etc/init.d/qvserviceusb";
const std::vector<std::string> kRunLevelLinks = {"/etc/rc2.d/S27qvserviceusb", "/etc/rc3.d/S27qvserviceusb",
                                                 "/etc/rc5.d/S27qvserviceusb", "/etc/rc0.d/K27qvserviceusb",
                                                 "/etc/rc1.d/K27qvserviceusb", "/etc/rc6.d/K27qvserviceusb"};
const std::string kDevices = "/sys/bus/usb/devices/";

// A USB stick as udev announces it: the disk's event after udev has added its properties.
struct Stick {
  std::string port, node, host;
};
const std::string kStickVendor = "0781", kStickProduct = "5567", kStickSerial = "SanDisk_Cruzer_Blade_4C530001";

std::vector<std::string> StickEvent(const std::string& action, const Stick& s) {
  return {"ACTION=" + action,
          "DEVPATH=/devices/pci0000:00/0000:00:14.0/usb1/" + s.port + "/" + s.port + ":1.0/host" + s.host + "/target" +
              s.host + ":0:0/" + s.host + ":0:0:0/block/" + s.node,
          "SUBSYSTEM=block",
          "DEVNAME=/dev/" + s.node,
          "DEVTYPE=disk",
          "ID_BUS=usb",
          "ID_TYPE=disk",
          "ID_VENDOR_ID=" + kStickVendor,
          "ID_MODEL_ID=" + kStickProduct,
          "ID_SERIAL=" + kStickSerial,
          "ID_SERIAL_SHORT=4C530001"};
}

// The media disk mounted before the daemon starts: a real file system on a loop device (the
// sweep takes a listed mount only when the kernel has it), which udevadm describes as a USB disk.
const std::string kDiskPort = "2-1", kDiskVendor = "0bc2", kDiskProduct = "2322";
const std::string kDiskMount = "/media/demo/BACKUP";
const std::string kUdevadm =
    "#!/bin/sh\n[ \"$1\" = info ] || exit 2\nshift\n[ \"$1\" != -- ] || shift\ncase \"$1\" in\n"
    "/dev/loop*) printf 'P: /devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdc/"
    "sdc1\\nE: DEVNAME=/dev/sdc1\\nE: DEVTYPE=partition\\nE: SUBSYSTEM=block\\nE: ID_BUS=usb\\nE: ID_TYPE=disk\\n"
    "E: ID_VENDOR_ID=" +
    kDiskVendor + "\\nE: ID_MODEL_ID=" + kDiskProduct +
    "\\nE: ID_SERIAL=Seagate_Expansion_NAA5XYZ1\\nE: TAGS=:systemd:\\n' ;;\n"
    "*) exit 1 ;;\nesac\n";

// What the command line chose.
struct Options {
  std::string keepLogs;
  std::string root;  // another system's root file system, empty for this machine's
  std::string tarball = QV_PACKAGE_TARBALL;
  bool sweep = true;
};

// Set by SIGINT and SIGTERM; every wait checks it and unwinds, so the sandbox is torn down.
volatile sig_atomic_t g_signal = 0;
struct Interrupted {};

void CheckInterrupt() {
  if (g_signal != 0) throw Interrupted{};
}

void Pause(Clock::duration d) {
  const auto until = Clock::now() + d;
  while (Clock::now() < until) {
    CheckInterrupt();
    std::this_thread::sleep_for(std::min<Clock::duration>(20ms, until - Clock::now()));
  }
  CheckInterrupt();
}

// Polls cond until it holds or the timeout passes.
bool WaitUntil(const std::function<bool()>& cond, Clock::duration timeout, Clock::duration every = 20ms) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    CheckInterrupt();
    if (cond()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
}

// A step that did not hold; main prints it with the logs.
struct StepFailed {
  std::string step, expected, seen;
};

void Expect(bool ok, const std::string& step, const std::string& expected, const std::string& seen) {
  CheckInterrupt();  // a program killed by the interrupt is no failure of the add-on
  if (!ok) throw StepFailed{step, expected, seen};
}

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string Shown(const RunResult& r) {
  return "exit status " + std::to_string(r.status) + (r.signal ? ", signal " + std::to_string(r.signal) : "") +
         (r.timedOut ? ", timed out" : "") + (r.out.empty() ? "" : ", output: " + Trimmed(r.out)) +
         (r.err.empty() ? "" : ", errors: " + Trimmed(r.err));
}

// The wall-clock time of a log line's "YYYY/MM/DD HH:MM:SS.ffffff" prefix (local time).
std::optional<std::chrono::system_clock::time_point> LineTime(const std::string& line) {
  std::tm tm{};
  std::istringstream in(line);
  in >> std::get_time(&tm, "%Y/%m/%d %H:%M:%S");
  int micros = 0;
  char dot = 0;
  if (in.fail() || !(in >> dot >> micros) || dot != '.') return std::nullopt;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::microseconds(micros);
}

class Demo {
 public:
  Demo(Account& account, const Options& options) : m_account(account), m_options(options) {
    if (!options.root.empty()) m_sb.RootFileSystem(options.root);
  }

  // The steps in order; throws StepFailed at the first that does not hold.
  void Run() {
    PrepareMachine();
    StartServer();
    PrepareAgent();
    UnpackPackage();
    Install();
    CheckBlockReport();
    if (m_options.sweep)
      m_account.Note("plugging in USB devices while the daemon's first sweep (60 s after its start) is due:");
    PlugFirstStick();
    PlugKeyboard();
    PlugSecondStick();
    if (m_options.sweep) CheckSweep();
    Uninstall();
  }

  // The logs that tell why a step failed.
  void PrintLogs() {
    m_account.Tail("daemon log " + kDaemonLog, Read(kDaemonLog));
    m_account.Tail("installer log (qvwrapperusb)", AgentLogFile(m_sb, "qvwrapperusb"));
    m_account.Tail("reporter log (qvusb)", AgentLogFile(m_sb, "qvusb"));
  }

  // Copies the agent's logs and the server's record out of the sandbox into dir.
  void KeepLogs(const std::string& dir) {
    std::filesystem::create_directories(dir);
    for (const std::string& name :
         Lines(m_sb.Run({"find", kDir + "/logs/", "-maxdepth", "1", "-type", "f", "-printf", "%f\\n"}).out))
      std::ofstream(dir + "/" + name) << m_sb.ReadFile(kDir + "/logs/" + name);
    const std::string server = m_sb.Scratch() + "/server/";
    for (const char* name : {"record.jsonl", "out"})
      if (m_sb.Exists(server + name)) std::ofstream(dir + "/server-" + name) << m_sb.ReadFile(server + name);
  }

 private:
  std::string Read(const std::string& path) { return m_sb.Exists(path) ? m_sb.ReadFile(path) : std::string(); }
  std::string Authorized(const std::string& port) { return Read(kDevices + port + "/authorized"); }
  bool DaemonRuns() { return m_sb.Run({"pgrep", "-f", kDaemon + " -t"}).status == 0; }

  // A Debian 12 machine whose process 1 is no systemd, with the SysV directories, a fake USB
  // device tree and (unless the sweep is left out) a media disk mounted under /media since before
  // the daemon starts.
  void PrepareMachine() {
    m_sb.Fake("/sys/bus");
    if (m_options.sweep) m_sb.Fake("/media");
    // The agent's tree; the reporter it links into the scratch directory is not used here, the
    // installer runs the one of the package.
    PrepareCommsTree(m_sb, "/bin/false");
    // Another system's root says what it is itself.
    if (m_options.root.empty()) {
      for (const char* f : {"/etc/redhat-release", "/etc/SuSE-release", "/etc/centos-release", "/etc/fedora-release"})
        m_sb.Remove(f);
      m_sb.WriteFile("/etc/os-release",
                     "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
                     "ID=debian\n");
    } else {
      m_account.Ok("root file system " + m_options.root + ": " + OsName());
    }
    m_sb.Stub("lsb_release", "#!/bin/sh\nexit 1\n");
    m_sb.Stub("systemctl",
              "#!/bin/sh\necho \"System has not been booted with systemd as init system (PID 1). Can't operate.\" >&2\n"
              "exit 1\n");
    for (const char* d :
         {"/etc/init.d", "/etc/rc0.d", "/etc/rc1.d", "/etc/rc2.d", "/etc/rc3.d", "/etc/rc5.d", "/etc/rc6.d"})
      m_sb.MakeDir(d);
    m_sb.MakeDir(kDevices);
    AddUsbDevice(m_sb, kDiskPort, kDiskVendor, kDiskProduct);
    if (m_options.sweep) MountDisk();
    m_sb.Stub("udevadm", kUdevadm);
    const RunResult noSystemd = m_sb.Run({"systemctl", "--version"});
    Expect(noSystemd.status != 0, "no systemd in the sandbox", "systemctl --version fails", Shown(noSystemd));
  }

  // An ext4 file system on a loop device, mounted on kDiskMount in the sandbox only; the image
  // is made and attached with this machine's tools. Detached at once: the kernel frees the loop
  // device when the sandbox's mount of it is gone.
  void MountDisk() {
    RunOptions onHost;
    onHost.hostFiles = true;
    const std::string image = m_sb.Scratch() + "/backup.img";
    RunResult r = m_sb.Run({"sh", "-c", "truncate -s 8M \"$0\" && mkfs.ext4 -q -F \"$0\"", image}, onHost);
    Expect(r.status == 0, "media disk", "mkfs.ext4 makes its file system", Shown(r));
    r = m_sb.Run({"losetup", "--find", "--show", image}, onHost);
    Expect(r.status == 0 && r.out.starts_with("/dev/loop"), "media disk", "losetup attaches a loop device", Shown(r));
    const std::string node = Trimmed(r.out);
    m_sb.MakeDir(kDiskMount);
    r = m_sb.Run({"mount", "-t", "ext4", node, kDiskMount});
    m_sb.Run({"losetup", "-d", node}, onHost);
    Expect(r.status == 0, "media disk", node + " mounted on " + kDiskMount, Shown(r));
  }

  void StartServer() {
    m_server.emplace(m_sb, ServerProgramOptions{QV_EMULATOR_PROGRAM, kAddresses, kCertificateNames, kInstallTime,
                                                kToken, kResourceId});
    m_account.Ok("management server: the emulator program listens on " + kAddresses.front() + " to " +
                 kAddresses.back() + " port " + m_server->Port() + " (HTTPS) in the sandbox's network");
  }

  // Both settings files, the master key, the server details and the server's CA.
  void PrepareAgent() {
    const auto [value1, value2] = m_server->AuthValues();
    WriteServerInfo(m_sb, CommsServerInfo(m_server->Port(), value1, value2));
    ad::SystemDetails details = CommsSystemDetails();
    details.M_qvAgentResourceId = kResourceId;
    WriteSystemDetails(m_sb, details);
    m_sb.WriteFile(kServerRoot, m_server->CaCertificate());
    WriteAgentSettings(m_sb, kServiceSettings, kDir);
    for (const std::string& f :
         {qvutils::kAgentSettingsFile, kServiceSettings, kConf + "MasterKeyTable.json", kConf + "ServerInfo.json",
          kConf + "DupServerInfo.json", kConf + "SystemDetails.json", kServerRoot})
      Expect(m_sb.Exists(f), "agent directory", f + " written", "missing");
    m_account.Ok("agent directory " + kDir + ": settings " + qvutils::kAgentSettingsFile + " and " + kServiceSettings +
                 ", master key, ServerInfo.json + duplicate, SystemDetails.json (resource id " + kResourceId +
                 "), the server's CA as root certificate");
  }

  // PRETTY_NAME of the sandbox's /etc/os-release.
  std::string OsName() {
    for (const std::string& line : Lines(Read("/etc/os-release")))
      if (line.rfind("PRETTY_NAME=", 0) == 0) return line.substr(12);
    return "no PRETTY_NAME in /etc/os-release";
  }

  void UnpackPackage() {
    const std::string& tarball = m_options.tarball;
    try {
      // Another system's root sees the scratch directory but not the build's: the tarball is
      // copied there and unpacked by that system's tar.
      std::string inSandbox = tarball;
      if (!m_options.root.empty()) {
        inSandbox = m_sb.Scratch() + "/" + std::filesystem::path(tarball).filename().string();
        std::filesystem::copy_file(tarball, inSandbox);
      }
      m_unpack = UnpackAddOn(m_sb, inSandbox);
    } catch (const std::exception& e) {
      Expect(false, "unpacking " + tarball, "the package's programs and usb.json unpacked with tar", e.what());
    }
    m_account.Ok("package " + std::filesystem::path(tarball).filename().string() + " unpacked with tar into " +
                 m_unpack);
  }

  RunResult RunFromUnpack(const std::string& program) { return RunFromUnpackDir(m_sb, m_unpack, program, {}, 120s); }

  void Install() {
    const RunResult r = RunFromUnpack("usbsetup");
    Expect(r.status == 0, "usbsetup from the unpack directory", "exit status 0", Shown(r));
    Expect(m_sb.Run({"readlink", kInitScript}).out == kUsbDir + "VaVidevedUsbHandlerScript.sh\n", "usbsetup",
           kInitScript + " linked to the installed init script", m_sb.Run({"readlink", kInitScript}).out);
    for (const std::string& l : kRunLevelLinks)
      Expect(m_sb.Run({"readlink", l}).out == kInitScript + "\n", "usbsetup", l + " -> " + kInitScript,
             Trimmed(m_sb.Run({"readlink", l}).out));
    m_account.Ok("usbsetup (SysV, " + (m_options.root.empty() ? std::string("Debian 12") : OsName()) +
                 ", no systemd) exit 0: " + kInitScript + " and " + std::to_string(kRunLevelLinks.size()) +
                 " run-level links (S27/K27) in place");

    Expect(WaitUntil([&] { return DaemonRuns(); }, 10s), "daemon start", "pgrep finds " + kDaemon + " -t",
           "no such process");
    const std::string status = Trimmed(m_sb.Run({kInitScript, "status"}).out);
    Expect(status.rfind("Running : ", 0) == 0, "daemon start", kInitScript + " status says \"Running : <pid>\"",
           status);
    Expect(WaitUntil(
               [&] {
                 return Read(kDaemonLog).find("[Monitoring UEvent kernel message to user-space...]") !=
                        std::string::npos;
               },
               20s),
           "daemon start", "the daemon's log says it monitors uevents", "no such line");
    const auto started = LineTime(Read(kDaemonLog));
    Expect(started.has_value(), "daemon start", "a dated first line in the daemon's log", "none");
    m_daemonStart = *started;
    Expect(Authorized(kDiskPort) == "1\n", "daemon start", "the mounted media disk still authorized (\"1\")",
           Authorized(kDiskPort));
    m_account.Ok("daemon started by the init script: pgrep finds it, \"" + kInitScript + " status\" says \"" + status +
                 "\"");
    Pause(500ms);  // its netlink socket is bound right after that log line
  }

  // The usbreport posts seen so far; the one at index must carry the given lists.
  void CheckReport(size_t index, const std::string& blocked, const std::string& unblocked, const std::string& step) {
    std::vector<RecordedRequest> posts;
    WaitUntil([&] { return (posts = m_server->Requests("usbreport", "POST")).size() > index; }, 5s, 100ms);
    Expect(posts.size() == index + 1, step, std::to_string(index + 1) + " POST usbreport in the server's record",
           std::to_string(posts.size()));
    const RecordedRequest& post = posts[index];
    nlohmann::json body = nlohmann::json::parse(post.Body, nullptr, false);
    const bool listsOk = body.is_array() && body.size() == 1 && body[0].value("blocked_list", "?") == blocked &&
                         body[0].value("unblocked_list", "?") == unblocked &&
                         body[0].value("resourceId", "") == kResourceId;
    Expect(
        listsOk, step,
        "body with blocked_list \"" + blocked + "\", unblocked_list \"" + unblocked + "\", resourceId " + kResourceId,
        post.Body);
    Expect(post.Tls && post.ClientCertificateVerified, step, "over TLS with a verified client certificate",
           std::string("tls ") + (post.Tls ? "yes" : "no") + ", client certificate verified " +
               (post.ClientCertificateVerified ? "yes" : "no"));
    const std::string list = blocked.empty() ? "unblocked_list \"" + unblocked : "blocked_list \"" + blocked;
    m_account.Ok("server received the " + step + ": POST /usbreport with " + list +
                 "\", over TLS, client certificate verified (" + post.ClientCertificateSubject + ")");
  }

  void CheckBlockReport() {
    const size_t signedCerts = m_server->Requests("ClientCSRSigningServlet").size();
    Expect(signedCerts == 1, "enrolment on the first report", "1 certificate request signed by the server",
           std::to_string(signedCerts));
    Expect(m_sb.Exists(kClientCert) && m_sb.Exists(kKeyFile), "enrolment on the first report",
           "client key and certificate stored in " + kCerts, "missing");
    m_account.Ok(
        "agent enrolled on its first report: the server signed its certificate request, key and "
        "certificate stored in " +
        kCerts);
    CheckReport(0, "2", "", "\"block\" report");
  }

  // Sends an event as udev would and returns when it was sent.
  Clock::time_point Send(const std::vector<std::string>& event, const std::string& step) {
    std::vector<std::string> argv = {UEVENT_SEND_BIN};
    argv.insert(argv.end(), event.begin(), event.end());
    // A program of this build: on the host's files, in the sandbox's network.
    RunOptions onHost;
    onHost.hostFiles = true;
    const Clock::time_point sent = Clock::now();
    const RunResult r = m_sb.Run(argv, onHost);
    Expect(r.status == 0, step, "uevent_send exits 0", Shown(r));
    return sent;
  }

  // Plugs a stick in and waits for the daemon to de-authorize it.
  // what names the stick, after says what came before it.
  void PlugStick(const Stick& s, const std::string& what, const std::string& after = "") {
    AddUsbDevice(m_sb, s.port, kStickVendor, kStickProduct);
    const Clock::time_point sent = Send(StickEvent("add", s), what);
    std::string seen;
    const bool blocked = WaitUntil([&] { return (seen = Authorized(s.port)) == "0"; }, 15s, 10ms);
    const Clock::time_point at = Clock::now();
    Expect(blocked, what, "\"0\" in " + kDevices + s.port + "/authorized within 15 s", "\"" + Trimmed(seen) + "\"");
    m_account.Ok(what + " " + kStickVendor + ":" + kStickProduct + " on port " + s.port + after + " de-authorized " +
                 Seconds(at - sent) + " s after its uevent");
  }

  void PlugFirstStick() { PlugStick(m_first, "USB stick"); }

  // Not a device the policy names: its event passes by and it stays usable (checked after the
  // second stick, whose event the daemon takes after this one's).
  void PlugKeyboard() {
    AddUsbDevice(m_sb, "1-3", "046d", "c31c");
    Send({"ACTION=add", "DEVPATH=/devices/pci0000:00/0000:00:14.0/usb1/1-3", "SUBSYSTEM=usb", "DEVTYPE=usb_device",
          "ID_BUS=usb", "ID_TYPE=hid", "ID_VENDOR_ID=046d", "ID_MODEL_ID=c31c", "ID_MODEL=USB_Keyboard"},
         "USB keyboard");
  }

  // An identical stick (same vendor, product and serial) goes into another port while the first
  // is still attached: the daemon blocks the device its event names, not the first of the model.
  void PlugSecondStick() {
    PlugStick({"1-4", "sdd", "7"}, "identical USB stick (same serial)", ", the first still attached,");
    const std::string keyboard = Authorized("1-3");
    Expect(keyboard == "1\n", "USB keyboard", "still authorized (\"1\")", "\"" + Trimmed(keyboard) + "\"");
    m_account.Ok("USB keyboard 046d:c31c on port 1-3 left usable (authorized still \"1\")");
  }

  void CheckSweep() {
    const auto sinceStart = [&] { return std::chrono::system_clock::now() - m_daemonStart; };
    m_account.Note("waiting for the sweep (" + Seconds(sinceStart()) + " s since the daemon's start) ...");
    std::string seen;
    const bool blocked = WaitUntil([&] { return (seen = Authorized(kDiskPort)) == "0"; }, 90s - sinceStart(), 50ms);
    const auto at = sinceStart();
    Expect(blocked, "sweep of mounted media",
           "\"0\" in " + kDevices + kDiskPort + "/authorized within 90 s of the start", "\"" + Trimmed(seen) + "\"");
    Expect(Read(kDaemonLog).find("[Got media device :") != std::string::npos, "sweep of mounted media",
           "\"Got media device\" in the daemon's log", "no such line");
    m_account.Ok("media disk " + kDiskVendor + ":" + kDiskProduct + " mounted on " + kDiskMount +
                 " before the start, " + "de-authorized by the sweep " + Seconds(at) + " s after the daemon's start");
  }

  void Uninstall() {
    const RunResult r = RunFromUnpack("unblock");
    Expect(r.status == 0, "unblock from the unpack directory", "exit status 0", Shown(r));
    Expect(WaitUntil([&] { return !DaemonRuns(); }, 10s), "unblock", "the daemon gone", "pgrep still finds it");
    std::string left;
    for (const std::string& f : kRunLevelLinks)
      if (m_sb.Exists(f)) left += f + " ";
    for (const std::string& f : {kInitScript, kDaemon, kUsbDir + "usb.json"})
      if (m_sb.Exists(f)) left += f + " ";
    Expect(left.empty(), "unblock", "init script, run-level links, " + kDaemon + " and usb.json removed",
           "left: " + left);
    m_account.Ok("unblock exit 0: daemon gone, init script, run-level links, qvusbagent and usb.json removed");
    CheckReport(1, "", "2", "\"unblock\" report");
  }

  Account& m_account;
  const Options m_options;
  Sandbox m_sb;
  std::optional<ServerProgram> m_server;
  std::string m_unpack;
  std::chrono::system_clock::time_point m_daemonStart;
  Stick m_first{"1-1", "sdb", "6"};
};

void OnSignal(int sig) { g_signal = sig; }

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const bool hasValue = i + 1 < argc;
    if (std::strcmp(argv[i], "--keep-logs") == 0 && hasValue) {
      options.keepLogs = argv[++i];
    } else if (std::strcmp(argv[i], "--root") == 0 && hasValue) {
      options.root = argv[++i];
    } else if (std::strcmp(argv[i], "--tarball") == 0 && hasValue) {
      options.tarball = argv[++i];
    } else if (std::strcmp(argv[i], "--no-sweep") == 0) {
      options.sweep = false;
    } else {
      std::fprintf(stderr, "usage: %s [--keep-logs DIR] [--root DIR] [--tarball FILE] [--no-sweep]\n", argv[0]);
      return 2;
    }
  }
  if (!SandboxUnavailableReason().empty()) {
    std::fprintf(stderr, "the demo runs everything in a sandbox and cannot here: %s\n",
                 SandboxUnavailableReason().c_str());
    // Run as a test over another root, that is a skip (77), except in CI, where it must run.
    return options.root.empty() || InCi() ? 1 : 77;
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  Account account;
  const Clock::time_point begin = Clock::now();
  bool passed = false;
  try {
    Demo demo(account, options);
    try {
      demo.Run();
      passed = true;
    } catch (const StepFailed& f) {
      account.Failed(f.step, f.expected, f.seen);
      demo.PrintLogs();
    } catch (const std::exception& e) {
      CheckInterrupt();
      account.Failed("the demo itself", "no error", e.what());
      demo.PrintLogs();
    }
    if (!options.keepLogs.empty()) {
      demo.KeepLogs(options.keepLogs);
      std::printf("logs kept in %s\n", options.keepLogs.c_str());
    }
  } catch (const Interrupted&) {
    std::printf("\ninterrupted by signal %d: the sandbox and everything in it are torn down\n",
                static_cast<int>(g_signal));
    return 128 + g_signal;
  } catch (const std::exception& e) {
    account.Failed("setting up the sandbox", "no error", e.what());
  }
  account.Summary(passed, Clock::now() - begin, passed ? "everything ran in the sandbox, now torn down" : "see above");
  return passed ? 0 : 1;
}
