// The four programs of the add-on's package asked for their usage or their version: each answers
// on standard output with status 0 before it looks at the system. The sandbox would show anything
// more: an installed add-on (daemon, policy, unit, init entry and links) in a fake agent tree, a
// running daemon, a recording systemctl, and the server emulator, which records any report.
#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/system/agenttree.h"
#include "tests/system/commstree.h"
#include "tests/system/sandbox.h"
#include "tests/system/serverprogram.h"
#include "tests/system/unpackdir.h"

namespace qvtest {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kUsbDir = kDir + "/data/usb/";
const std::string kUnit = "/etc/systemd/system/qvserviceusb.service";
const std::string kInit = "/etc/init.d/qvserviceusb";

// The lines that one listing has and the other lacks: "- " before, "+ " after.
std::string changes(const std::string& before, const std::string& after) {
  const std::vector<std::string> a = Lines(before), b = Lines(after);
  const std::set<std::string> inA(a.begin(), a.end()), inB(b.begin(), b.end());
  std::string out;
  for (const std::string& line : a)
    if (!inB.count(line)) out += "- " + line + "\n";
  for (const std::string& line : b)
    if (!inA.count(line)) out += "+ " + line + "\n";
  return out;
}

class About : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SANDBOX();
    PrepareCommsTree(sb, QVUSBREPORT_BIN);
    // The service programs find the same agent through their own settings file.
    WriteAgentSettings(sb, "/etc/halvornagent/qvagentsettings.json", kDir);
    server = std::make_unique<ServerProgram>(
        sb,
        ServerProgramOptions{QV_EMULATOR_PROGRAM, kAddresses, kCertificateNames, kInstallTime, kToken, kResourceId});
    const auto [value1, value2] = server->AuthValues();
    WriteServerInfo(sb, CommsServerInfo(server->Port(), value1, value2));
    ad::SystemDetails details = CommsSystemDetails();
    details.M_qvAgentResourceId = kResourceId;
    WriteSystemDetails(sb, details);
    sb.WriteFile(kServerRoot, server->CaCertificate());

    unpack = UnpackAddOn(sb, QV_PACKAGE_TARBALL);
    // An installed add-on, which usbsetup would replace and unblock remove.
    sb.WriteFile(kUsbDir + "qvusbagent", "#!/bin/sh\nexit 0\n", 0755);
    sb.WriteFile(kUsbDir + "usb.json", "{\"Rules\":[]}");
    sb.MakeDir("/etc/systemd/system");
    sb.WriteFile(kUnit, "[Unit]\n");
    sb.MakeDir("/etc/init.d");
    sb.WriteFile(kInit, "#!/bin/sh\n", 0755);
    sb.MakeDir("/etc/rc2.d");
    sb.Symlink("../init.d/qvserviceusb", "/etc/rc2.d/S27qvserviceusb");
    sb.Stub("systemctl", "#!/bin/sh\necho \"$*\" >> " + sb.Scratch() + "/systemctl.calls\nexit 0\n");
    // A running daemon: sleep run as "qvusbagent", through a link of that name.
    sb.Symlink("/bin/sleep", sb.Scratch() + "/old/qvusbagent");
    daemon = sb.Spawn({sb.Scratch() + "/old/qvusbagent", "600"});
  }

  // Every entry below the agent tree, /etc and the unpack directory: type, mode, size, time of
  // the last change, link target.
  std::string snapshot() {
    const RunResult r = sb.Run({"find", kDir, "/etc", unpack, "-printf", "%p %y %m %s %T@ %C@ %l\n"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  Sandbox sb;
  std::unique_ptr<ServerProgram> server;
  std::string unpack;
  Process daemon;
};

TEST_F(About, HelpAndVersionAnswerAndChangeNothing) {
  struct Case {
    std::string program;
    std::string word;  // an argument the program acts on, or logs and goes on
    bool transport;    // links OpenSSL and libcurl
  };
  const Case programs[] = {
      {"qvusbagent", "-t", false},
      {"usbsetup", "extra", false},
      {"unblock", "extra", false},
      {"qvusbreport", "block", true},
  };
  const std::string before = snapshot();
  for (const Case& p : programs) {
    for (const std::string option : {"-h", "--help", "--version"}) {
      // Also after the word: the option is answered wherever it stands.
      const std::vector<std::string> commandLines[] = {{option}, {p.word, option}};
      for (const std::vector<std::string>& args : commandLines) {
        SCOPED_TRACE(p.program + " " + args[0] + (args.size() > 1 ? " " + args[1] : ""));
        const RunResult r = RunFromUnpackDir(sb, unpack, p.program, args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // The text; a fatal failure here ends only this check, not the checks of the system below.
        [&] {
          if (option == "--version") {
            const std::vector<std::string> out = Lines(r.out);
            ASSERT_GE(out.size(), 3u) << r.out;
            EXPECT_EQ(out[0], p.program + " " QV_PROJECT_VERSION);
            std::vector<std::string> names;
            for (size_t i = 1; i < out.size(); ++i) {
              const size_t blank = out[i].find(' ');
              ASSERT_NE(blank, std::string::npos) << out[i];
              ASSERT_LT(blank + 1, out[i].size()) << out[i];
              names.push_back(out[i].substr(0, blank));
            }
            EXPECT_THAT(names, ::testing::Contains("RE2"));
            EXPECT_THAT(names, ::testing::Contains("nlohmann-json"));
            // Only what the program carries is named.
            for (const char* name : {"OpenSSL", "libcurl"}) {
              EXPECT_EQ(std::count(names.begin(), names.end(), name), p.transport ? 1 : 0) << name;
            }
          } else {
            EXPECT_THAT(r.out, StartsWith("Usage: "));
            EXPECT_THAT(r.out, HasSubstr(p.program + " "));
            EXPECT_THAT(r.out, HasSubstr("--version"));
            EXPECT_THAT(r.out, HasSubstr("See " + p.program + "(8)"));
            EXPECT_THAT(r.out, EndsWith("\n"));
          }
        }();
        // Nothing written, removed, registered, ended or reported.
        EXPECT_EQ(changes(before, snapshot()), "");
        EXPECT_FALSE(sb.Exists(sb.Scratch() + "/systemctl.calls"));
        EXPECT_TRUE(daemon.Running());
        EXPECT_TRUE(server->Requests().empty());
      }
    }
  }

  // The same sandbox sees a run that does act: unblock without an option.
  const RunResult removal = RunFromUnpackDir(sb, unpack, "unblock", {}, std::chrono::seconds(90));
  EXPECT_EQ(removal.status, 0) << removal.out << removal.err;
  EXPECT_NE(changes(before, snapshot()), "");
  EXPECT_FALSE(sb.Exists(kUnit));
  EXPECT_TRUE(sb.Exists(sb.Scratch() + "/systemctl.calls"));
  EXPECT_NE(daemon.Wait(std::chrono::seconds(10)).signal, 0);
  EXPECT_EQ(server->Requests("usbreport", "POST").size(), 1u);

  // Its log and the report's name the program and the version first, before their usual lines.
  struct Log {
    std::string text;
    std::string program;
    std::string next;
  };
  const Log logs[] = {
      {sb.ReadFile(kDir + "/logs/qvwrapperusb0.log"), "unblock", "Started logging"},
      {AgentLogFile(sb, "qvusb0"), "qvusbreport", "Entered Main"},
  };
  for (const Log& log : logs) {
    SCOPED_TRACE(log.program);
    // The program's own lines, without the logger's markers (and the report's JSON body, whose
    // lines are continuations).
    std::vector<std::string> written;
    for (const std::string& line : Lines(log.text)) {
      const size_t info = line.find(" | INFO | ");
      if (info != std::string::npos) written.push_back(line.substr(info + 10));
    }
    ASSERT_GE(written.size(), 2u) << log.text;
    EXPECT_EQ(written[0], "[" + log.program + " " QV_PROJECT_VERSION "]");
    EXPECT_EQ(written[1], "[" + log.next + "]");
  }
}

}  // namespace
}  // namespace qvtest
