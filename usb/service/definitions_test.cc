/*
 * Checks the generated unit and init script by their exact text, by running the script under bash,
 * and by the daemon commands that must be refused. Most tests derive a UsbPaths from an agent
 * directory and then point the staging paths into a temporary directory, so the text keeps the
 * derived daemon command while the write lands in the temporary tree.
 * updateVavidevedPathInServiceFile then writes one definition, and the test reads back the file,
 * its mode or the captured log.
 */
#include "usb/service/definitions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <regex.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <clocale>
#include <sstream>
#include <thread>

#include "hostutil/command.h"
#include "qvutils/testing/test_support.h"

namespace usbservice {
namespace {

using qvutils::testing::FileText;
using qvutils::testing::LogCapture;
using qvutils::testing::ModeOf;
using qvutils::testing::TempDir;
using qvutils::testing::WriteFile;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Need not exist on the test machine: it only feeds UsbPathsFor, which makes the daemon command
// /usr/local/halvornagent/data/usb/qvusbagent from it.
const std::string kAgent = "/usr/local/halvornagent";

TEST(ServiceDefinitions, UnitIsWrittenByteForByte) {
  TempDir dir;
  UsbPaths usb = UsbPathsFor(kAgent);
  usb.UnitStaging = dir / "qvserviceusb.service";
  ASSERT_EQ(updateVavidevedPathInServiceFile(true, usb), qvutils::errors::NoError);
  // The comparison covers the end of the file too: a newline after default.target would fail it.
  EXPECT_EQ(FileText(usb.UnitStaging),
            "[Unit]\n"
            "Description=Service for Velkmoor TARSEL Agent\n"
            "After=network.target\n"
            "StartLimitIntervalSec=60\n"
            "StartLimitBurst=5\n"
            "\n"
            "[Service]\n"
            "KillMode=process\n"
            "ExecStart=/usr/local/halvornagent/data/usb/qvusbagent -t &\n"
            "ExecStop=/usr/local/halvornagent/data/usb/qvusbagent -p\n"
            "Restart=on-failure\n"
            "RestartSec=5\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n"
            "WantedBy=default.target");
}

TEST(ServiceDefinitions, InitScriptIsWrittenByteForByte) {
  TempDir dir;
  UsbPaths usb = UsbPathsFor(kAgent);
  usb.ScriptStaging = dir / "VaVidevedUsbHandlerScript.sh";
  ASSERT_EQ(updateVavidevedPathInServiceFile(false, usb), qvutils::errors::NoError);
  // The raw literal ends at the first closing parenthesis followed directly by a double quote. The
  // pgrep line has the two in the opposite order, so it does not end the text early.
  EXPECT_EQ(FileText(usb.ScriptStaging), R"(#!/bin/bash

### BEGIN INIT INFO
# Provides:          qvusb
# Required-Start:    $remote_fs $syslog
# Required-Stop:     $remote_fs $syslog
# Default-Start:     2 3 5
# Default-Stop:      0 1 6
# Short-Description: Handler Script for qvservice
# Description:       This is used to handle the qvusb as a root level daemon.
### END INIT INFO

# Function to start the service at the background
#
start_service_at_background() {
  /usr/local/halvornagent/data/usb/qvusbagent -t &
}

# Function to stop the service
#
stop_service() {
  /usr/local/halvornagent/data/usb/qvusbagent -p
}

# Function to check the status of the qvusb
#
service_status() {
  pid=$(pgrep -f "/usr/local/halvornagent/data/usb/qvusbagent -t")

  if [[ -z $pid ]]; then
    echo "Stopped"
    exit 3
  else
    echo "Running : $pid"
  fi
}

case "$1" in

start)
  start_service_at_background
  ;;
stop)
  stop_service
  ;;
status)
  service_status
  ;;
restart | force-reload)
  stop_service
  start_service_at_background
  ;;
*)
  echo "Usage: /etc/init.d/qvserviceusb {start|stop|status|restart|force-reload}" >&2
  exit 3
  ;;

esac)");
}

// Reads the template itself, since the header does not depend on the agent directory. A header
// line counts only between the two INIT INFO markers.
TEST(ServiceDefinitions, HeaderValuesStartInColumn22) {
  std::istringstream in(kInitScriptTemplate);
  int fields = 0;
  bool inHeader = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "### BEGIN INIT INFO")
      inHeader = true;
    else if (line == "### END INIT INFO")
      inHeader = false;
    else if (inHeader) {
      ++fields;
      size_t colon = line.find(':');
      ASSERT_NE(colon, std::string::npos) << line;
      // Index 21 is column 22. In the Provides line the colon is at index 10 and ten blanks
      // follow, so the value starts at 21; Short-Description has its colon at 19 and needs just
      // one blank.
      EXPECT_EQ(line.find_first_not_of(' ', colon + 1), 21u) << line;
    }
  }
  // Without the count the test would pass with nothing checked if a marker line changed and no
  // field was found.
  EXPECT_EQ(fields, 7);
}

// The generated script against a stand-in daemon that idles with -t and stops the others with -p.
TEST(ServiceDefinitions, InitScriptRunsTheDaemon) {
  TempDir agent;
  UsbPaths usb = UsbPathsFor(agent.Path());
  // The temporary directory becomes part of the command, so a temporary path with a blank in it,
  // for example, has to stop the test here.
  ASSERT_TRUE(IsUsableDaemonCommand(usb.DaemonCommand)) << usb.DaemonCommand;
  WriteFile(usb.DaemonCommand,
            "#!/bin/sh\n"
            "case \"$1\" in\n"
            "-t) exec 1>&- 2>&-; while :; do sleep 1; done ;;\n"
            "-p) pkill -f \"" +
                usb.DaemonCommand +
                " -t\" ;;\n"
                "esac\n",
            0755);
  ASSERT_EQ(updateVavidevedPathInServiceFile(false, usb), qvutils::errors::NoError);
  // "status" prints while it fails: the logged run keeps both.
  auto script = [&](const std::string& arg) { return hostutil::RunProgram("bash", {usb.ScriptStaging, arg}); };
  // Start returns while the daemon is still coming up in the background, and pkill only sends a
  // signal, so the status is polled. There are up to 500 tries with 10 ms between them, at least 5
  // seconds in all. On a timeout the last output is returned, and the caller's check reports it.
  auto waitForStatus = [&](const std::string& prefix) {
    std::string status;
    for (int i = 0; i < 500; ++i) {
      status = hostutil::OutputOf(script("status"));
      if (status.starts_with(prefix)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status;
  };

  // "status" exits 3 while the daemon does not run (the runner's "3" with code -2) and 0 while it
  // runs, as monitoring that reads the exit status of "service ... status" expects.
  const qvutils::errors::Error stopped{"3", -2};
  const auto status = script("status");
  EXPECT_EQ(hostutil::OutputOf(status), "Stopped");
  EXPECT_EQ(qvutils::StatusOf(status), stopped);
  EXPECT_EQ(qvutils::StatusOf(script("start")), qvutils::errors::NoError);
  std::string running = waitForStatus("Running : ");
  // Must stop the test on a mismatch: the prefix is 10 characters long, so substr(10) would throw
  // on the 7 characters of "Stopped".
  ASSERT_THAT(running, StartsWith("Running : "));
  EXPECT_EQ(qvutils::StatusOf(script("status")), qvutils::errors::NoError);
  // stoi stops at the first character that is not a digit, so if pgrep lists several processes the
  // first one is taken.
  int pid = std::stoi(running.substr(10));
  EXPECT_EQ(qvutils::StatusOf(script("stop")), qvutils::errors::NoError);
  EXPECT_EQ(waitForStatus("Stopped"), "Stopped");
  EXPECT_EQ(qvutils::StatusOf(script("status")), stopped);
  kill(pid, SIGKILL);  // only matters when stop failed

  // An unknown argument reaches the usage arm, which exits with 3 just as a stopped status does.
  EXPECT_EQ(qvutils::StatusOf(script("bogus")).Message, "3");
}

// The command must read the same unquoted in bash and in a unit's ExecStart, and the status arm
// hands it to "pgrep -f" as an extended regular expression: it has to match itself there too.
TEST(ServiceDefinitions, UnusableDaemonCommandIsRefused) {
  struct Case {
    std::string agent;
    bool usable;
  };
  // The last literal is split because a hex escape takes in every hex digit that follows, and the
  // "a" of "agent" is one. In \x84gent the "g" ends the escape by itself.
  const Case cases[] = {
      {"/usr/local/halvornagent", true},
      {"/opt/vendor_agent-2.1/x@y:z,w", true},
      {"/opt/\xc3\x84gent", true},  // "Ägent"
      {"relative/agent", false},
      {"/opt/My Agent", false},
      {"/opt/a;reboot", false},
      {"/opt/$(id)", false},
      {"/opt/a`id`", false},
      {"/opt/100%", false},
      {"/opt/a\"b", false},
      {"/opt/a'b", false},
      {"/opt/a\\b", false},
      {"/opt/a\nb", false},
      {"/opt/a*", false},
      // Regular-expression specials: pgrep would never find the running daemon.
      {"/opt/c++/agent", false},
      {"/opt/agent(2)", false},
      {"/opt/a|b", false},
      {"/opt/agent?", false},
      {"/opt/agent{1}", false},
      {"/opt/^agent", false},
      {"/opt/agent$", false},
      {"/opt/[agent]", false},
      // A byte that is not UTF-8: systemd drops such a line.
      {"/opt/\xff"
       "agent",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    TempDir dir;
    UsbPaths usb = UsbPathsFor(c.agent);
    // Both staging paths lie in a directory that exists, so the errors below come from the refusal
    // and not from a failed open, which returns the same error. The log line tells the two apart.
    usb.UnitStaging = dir / "unit";
    usb.ScriptStaging = dir / "script";
    EXPECT_EQ(IsUsableDaemonCommand(usb.DaemonCommand), c.usable);
    // Accepted commands are only classified here; the checks below concern refusals, which must
    // leave no file behind.
    if (c.usable) continue;
    LogCapture log;
    EXPECT_EQ(updateVavidevedPathInServiceFile(true, usb), qvutils::errors::UpdateServicePath);
    EXPECT_EQ(updateVavidevedPathInServiceFile(false, usb), qvutils::errors::UpdateServicePath);
    EXPECT_FALSE(std::filesystem::exists(usb.UnitStaging));
    EXPECT_FALSE(std::filesystem::exists(usb.ScriptStaging));
    EXPECT_THAT(log.Text(), HasSubstr("[Daemon path cannot be used in a service definition : " + usb.DaemonCommand));
  }
}

// Whatever single byte a directory name holds: if the command is accepted, the status arm's
// pattern matches the running daemon's command line, as pgrep compiles it (POSIX extended, in
// the C locale and in a UTF-8 one).
TEST(ServiceDefinitions, AcceptedCommandMatchesItselfAsPgrepPattern) {
  const char* locales[] = {"C", "C.UTF-8"};
  for (const char* locale : locales) {
    SCOPED_TRACE(locale);
    // Stops if the locale is not installed; otherwise the second round would silently repeat the
    // first.
    ASSERT_NE(setlocale(LC_ALL, locale), nullptr);
    // Starts at 1 because a zero byte would end c_str() early and cut the pattern to "/opt/a".
    for (int byte = 1; byte < 256; ++byte) {
      const std::string command = "/opt/a" + std::string(1, static_cast<char>(byte)) + "b/qvusbagent";
      // Refused bytes need no match. With "+", for instance, the pattern /opt/a+b would match
      // "/opt/aab" but not the path itself.
      if (!IsUsableDaemonCommand(command)) continue;
      SCOPED_TRACE(byte);
      const std::string line = command + " -t";
      regex_t re;
      ASSERT_EQ(regcomp(&re, line.c_str(), REG_EXTENDED | REG_NOSUB), 0);
      // The same string serves as pattern and as text, and 0 means that it matched.
      EXPECT_EQ(regexec(&re, line.c_str(), 0, nullptr, 0), 0);
      regfree(&re);
    }
  }
  // The locale belongs to the whole process, so it is put back for the tests that run after this
  // one.
  setlocale(LC_ALL, "C");
}

TEST(ServiceDefinitions, WriteFailureIsError110) {
  LogCapture log;
  TempDir dir;
  UsbPaths usb = UsbPathsFor(kAgent);
  // The directory "missing" is never created, so opening the temporary file beside the target
  // fails.
  usb.UnitStaging = dir / "missing/qvserviceusb.service";
  usb.ScriptStaging = dir / "missing/VaVidevedUsbHandlerScript.sh";
  EXPECT_EQ(updateVavidevedPathInServiceFile(true, usb), qvutils::errors::UpdateServicePath);
  EXPECT_EQ(updateVavidevedPathInServiceFile(false, usb), qvutils::errors::UpdateServicePath);
  std::string text = log.Text();
  // The new content goes to a file beside the old one first, which cannot be made there.
  EXPECT_THAT(text, HasSubstr("[Unable to write to the Service Unit File At : " + usb.UnitStaging + " {open " +
                              usb.UnitStaging + "_temp: No such file or directory -1}]"));
  EXPECT_THAT(text, HasSubstr("[Unable to write to the Service Hamdler File At : " + usb.ScriptStaging + " {"));
}

TEST(ServiceDefinitions, RewriteKeepsTheScriptExecutableAndOwnerWritableOnly) {
  TempDir dir;
  UsbPaths usb = UsbPathsFor(kAgent);
  usb.ScriptStaging = dir / "VaVidevedUsbHandlerScript.sh";
  // Starts from a script that everyone may write to, to show that a rewrite sets the mode anew
  // instead of keeping the old file's bits.
  WriteFile(usb.ScriptStaging, "old", 0777);
  ASSERT_EQ(updateVavidevedPathInServiceFile(false, usb), qvutils::errors::NoError);
  EXPECT_EQ(ModeOf(usb.ScriptStaging), 0755u);
  EXPECT_THAT(FileText(usb.ScriptStaging), StartsWith("#!/bin/bash\n"));
}

}  // namespace
}  // namespace usbservice
