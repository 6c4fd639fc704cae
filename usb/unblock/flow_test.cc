// The uninstaller's run after the daemons are ended: how the deregistration's outcome decides
// the exit status and what follows, and the bound on the report program's run.
#include "usb/unblock/flow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "qvutils/testing/test_support.h"
#include "usb/service/record.h"

namespace unblock {
namespace {

namespace errors = qvutils::errors;
using qvutils::testing::FileText;
using qvutils::testing::LogCapture;
using qvutils::testing::TempDir;
using qvutils::testing::WriteFile;
using ::testing::Contains;
using ::testing::Not;

// Runs the test from dir, where RemoveService looks for "qvusbreport".
class InDirectory {
 public:
  explicit InDirectory(const std::string& dir) : m_old(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InDirectory() { std::filesystem::current_path(m_old); }

 private:
  std::filesystem::path m_old;
};

// Whether the process has ended: gone, or a zombie its new parent has not reaped yet.
bool Ended(const std::string& pid) {
  if (kill(std::stoi(pid), 0) != 0) return true;
  const std::string stat = FileText("/proc/" + pid + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
}

// A fault that the deregistration's guard stops leaves an empty record with code 0; that must end
// the run as a failure, before anything is removed or reported, as a failure code does.
TEST(UninstallerFlow, StoppedFaultInDeregistrationIsAFailure) {
  TempDir unpack;
  const std::string reported = unpack / "reported";
  WriteFile(unpack / "qvusbreport", "#!/bin/sh\necho \"$*\" >> " + reported + "\n", 0755);
  InDirectory here(unpack.Path());
  struct Case {
    const char* name;
    std::function<usbservice::Error()> deRegister;
    int status;
    std::vector<std::string> logged, notLogged;
  };
  const Case cases[] = {
      {"fault stopped by the guard",
       [] { return usbservice::guarded([](usbservice::Error&) { throw std::runtime_error("injected"); }); },
       kDeRegisterFaultStatus,
       {"De-Registration of Usb Service stopped by an unexpected fault : {Unknown error caused panic -4}",
        "Unable to De-Register Usb Service"},
       {"Successfully De-Registered Usb Service", "Removing the usb file in agent Usb data folder"}},
      {"failure code",
       [] { return errors::DeregisterServiceStartup; },
       errors::DeregisterServiceStartup.Code,
       {"Unable to De-Register Usb Service"},
       {"Successfully De-Registered Usb Service", "Removing the usb file in agent Usb data folder"}},
      {"success",
       [] { return errors::NoError; },
       0,
       {"Successfully De-Registered Usb Service", "Running comand : qvusbreport", "Usb report exit status : 0"},
       {"Unable to De-Register Usb Service"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(reported);
    LogCapture log;
    EXPECT_EQ(RemoveService({c.deRegister}), c.status);
    const auto lines = log.Lines();
    for (const auto& l : c.logged) EXPECT_THAT(lines, Contains(l));
    for (const auto& l : c.notLogged) EXPECT_THAT(lines, Not(Contains(l)));
    EXPECT_EQ(std::filesystem::exists(reported), c.status == 0);
  }
}

// A report program that never ends, with a child of its own that holds its output, is ended with
// that child once the bound has passed, and the run goes on to its normal end.
TEST(UninstallerFlow, HungReportProgramIsEndedAfterTheBound) {
  TempDir unpack;
  WriteFile(unpack / "qvusbreport",
            "#!/bin/sh\ntrap '' TERM\necho $$ > " + unpack / "report.pid" + "\nsleep 600 &\necho $! > " +
                unpack / "child.pid" + "\nwhile :; do wait; done\n",
            0755);
  InDirectory here(unpack.Path());
  LogCapture log;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(RemoveService({[] { return errors::NoError; }, std::chrono::seconds(1)}), 0);
  // The bound and the grace between SIGTERM and SIGKILL, with room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  const auto lines = log.Lines();
  EXPECT_THAT(lines, Contains("Usb report did not end within 1 seconds. Ended it and going on"));
  EXPECT_THAT(lines, Contains("Usb report exit status : -1"));
  for (const char* file : {"report.pid", "child.pid"}) {
    SCOPED_TRACE(file);
    const std::string pid = FileText(unpack / file);
    ASSERT_FALSE(pid.empty());
    std::string trimmed = pid.substr(0, pid.find('\n'));
    bool ended = false;
    for (int i = 0; i < 500 && !(ended = Ended(trimmed)); ++i) usleep(10000);
    EXPECT_TRUE(ended) << trimmed;
    if (!ended) kill(std::stoi(trimmed), SIGKILL);
  }
}

}  // namespace
}  // namespace unblock
